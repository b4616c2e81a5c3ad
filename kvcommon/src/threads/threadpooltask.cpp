#include "kvcommon/threadpooltask.h"

namespace karvex {

ThreadPoolTask::~ThreadPoolTask() = default;

PooledTask::PooledTask(ThreadPoolTask* task, int id) : m_task(task), m_id(id), m_done(false), m_condition(m_lock) {}

PooledTask::~PooledTask() = default;

void PooledTask::markDone() {
  ReentrantLockGuard guard(m_lock);
  if (m_done) return;
  m_done = true;
  guard.unlock();
  m_condition.wakeAll();
}

bool PooledTask::isDone() {
  ReentrantLockGuard guard(m_lock);
  return m_done;
}

void PooledTask::waitUntilDone() {
  ReentrantLockGuard guard(m_lock);
  while (!m_done) m_condition.wait();
}

}  // namespace karvex
