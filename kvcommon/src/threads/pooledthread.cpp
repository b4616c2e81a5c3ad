#include "kvcommon/pooledthread.h"

#include "kvcommon/kernelthreads.h"
#include "kvcommon/threadpool.h"

namespace karvex {

namespace {
thread_local PooledThread* t_worker = nullptr;  // set for the life of the worker's loop
}  // namespace

PooledThread::PooledThread(ThreadPool* pool) : m_pool(pool) {}

PooledThread* PooledThread::onThisThread() { return t_worker; }


PooledThread::~PooledThread() { stop(); }

bool PooledThread::requestStop() {
  const bool result = StandardThread::requestStop();
  m_pool->wakeIdleWorkers();
  return result;
}

void PooledThread::onStart() {
  t_worker = this;
  markPoolWorkerThread();
  keepOpenMpOnThisThread();
}

int PooledThread::iterate() {
  if (!m_current) {
    // A surplus worker of an idle pool ends here, before it counts itself as holding a task.
    if (m_handOff.surplus.load() && m_pool->endIfIdle(*this)) {
      StandardThread::requestStop();
      return 0;
    }
    setHolding(true);  // before asking: see ThreadPool::m_holding
    m_current = m_pool->nextTask();
    if (!m_current) setHolding(false);
  }
  if (m_current && !m_holdsSerialBlas) {
    // Kept from the first task until the worker sleeps: the short spin after a task keeps it, so
    // that a stream of tasks does not change the process-wide count of OpenBLAS for each.
    holdSerialBlas();
    m_holdsSerialBlas = true;
  }
  while (m_current) {
    bool finished;
    try {
      finished = m_current->task()->exec();
    } catch (...) {
      try {
        m_current->task()->onException();
      } catch (...) {
        // A failing handler must not take the worker down with it.
      }
      finished = true;
    }
    m_current = m_pool->settleAndNext(*this, m_current, finished);
    if (!m_current) setHolding(false);
  }
  // Looked for work and found none: wait for some here instead of polling, then look again.
  if (!isStopRequested() && !m_pool->spinForWork(*this)) {
    // A sleeping worker lets the math kernels have the cores back.
    dropSerialBlas();
    m_pool->sleepForWork(*this);
  }
  return 0;
}

void PooledThread::onExit() {
  // Holds no task: iterate returns only once the pool handed it none.
  setHolding(false);
  dropSerialBlas();
  t_worker = nullptr;
}

void PooledThread::takeHeldInChild(std::vector<std::shared_ptr<PooledTask>>& held) {
  for (std::shared_ptr<PooledTask>* e : {&m_current, &m_handOff.settle, &m_handOff.next})
    if (*e) held.push_back(std::move(*e));
}

void PooledThread::setHolding(bool holding) {
  if (m_holding == holding) return;
  m_holding = holding;
  m_pool->countHolding(holding);
}

void PooledThread::dropSerialBlas() {
  if (!m_holdsSerialBlas) return;
  releaseSerialBlas();
  m_holdsSerialBlas = false;
}

}  // namespace karvex
