#include "kvcommon/threadpool.h"

#include <mutex>
#include <thread>

#include "kvcommon/kvexception.h"

using karvex::PooledTask;
using karvex::PooledThread;
using karvex::ReentrantLockGuard;

namespace {
const uint32_t kDefaultThreadCount = 12;
}

ThreadPool::ThreadPool() : m_nextTaskId(1), m_stopped(false), m_processInstance(false) {}

ThreadPool::~ThreadPool() {
  suspend(true);
  std::vector<PooledThread*> threads;
  {
    ReentrantLockGuard guard(m_lock);
    threads.swap(m_threads);
  }
  for (PooledThread* t : threads) delete t;

  std::vector<Entry> left;
  {
    ReentrantLockGuard guard(m_lock);
    for (auto* map : {&m_queued, &m_running, &m_parked})
      for (auto& item : *map) left.push_back(item.second);
    left.insert(left.end(), m_queue.begin(), m_queue.end());
    m_queue.clear();
    m_queued.clear();
    m_running.clear();
    m_parked.clear();
    for (const Entry& e : left) e->dependants().clear();  // parked chains may form cycles
  }
  // Tasks that never ran still release whoever waits for them.
  for (const Entry& e : left) e->markDone();
}

ThreadPool* ThreadPool::instance() {
  static std::mutex creation;
  static ThreadPool* pool = nullptr;
  std::lock_guard<std::mutex> guard(creation);
  if (!pool) {
    try {
      std::unique_ptr<ThreadPool> created(new ThreadPool());
      created->setThreadCount(0);
      created->m_processInstance = true;
      pool = created.release();
    } catch (...) {
      return nullptr;
    }
  }
  return pool;
}

int ThreadPool::addTask(karvex::ThreadPoolTask* task, int afterId) {
  std::unique_ptr<karvex::ThreadPoolTask> owned(task);
  if (!task) throw KvException("ThreadPool::addTask no task given");
  ReentrantLockGuard guard(m_lock);
  const int id = m_nextTaskId;
  // Wraps through the negative ids and skips 0, which means "no task".
  m_nextTaskId = id == -1 ? 1 : static_cast<int>(static_cast<unsigned>(id) + 1u);
  Entry entry = std::make_shared<PooledTask>(owned.release(), id);
  Entry blocker = afterId != 0 ? findTaskLocked(afterId) : Entry();
  if (blocker)
    parkLocked(entry, blocker);
  else
    enqueueLocked(entry);
  return id;
}

void ThreadPool::waitForTask(int id) {
  Entry entry = findTask(id);
  if (entry) entry->waitUntilDone();
}

void ThreadPool::setThreadCount(uint32_t count) {
  std::lock_guard<std::mutex> resizing(m_resizeMutex);
  if (count == 0) count = kDefaultThreadCount;
  bool wasStopped;
  uint32_t current;
  {
    ReentrantLockGuard guard(m_lock);
    wasStopped = m_stopped;
    current = static_cast<uint32_t>(m_threads.size());
  }
  suspend(count < current);

  ReentrantLockGuard guard(m_lock);
  while (m_threads.size() > count) {
    PooledThread* surplus = m_threads.back();
    m_threads.pop_back();
    // The worker may need the pool lock to finish what it holds.
    guard.unlock();
    delete surplus;
    guard.relock();
  }
  while (m_threads.size() < count) {
    std::unique_ptr<PooledThread> worker(new PooledThread(this));
    if (!worker->start("Pooled Thread")) {
      // Back to the state before the call, so tasks queued later still run.
      m_stopped = wasStopped;
      throw KvException("Could not start thread for ThreadPool");
    }
    m_threads.push_back(worker.release());
  }
  if (!wasStopped) m_stopped = false;
}

uint32_t ThreadPool::threadCount() {
  ReentrantLockGuard guard(m_lock);
  return static_cast<uint32_t>(m_threads.size());
}

void ThreadPool::suspend(bool waitIdle) {
  std::vector<PooledThread*> threads;
  {
    ReentrantLockGuard guard(m_lock);
    m_stopped = true;
    if (waitIdle) threads = m_threads;
  }
  // The thread set changes only under m_resizeMutex or in the destructor, both of which call here
  // before touching it, so the copied pointers stay valid.
  for (PooledThread* t : threads)
    while (t->isBusy()) std::this_thread::yield();
}

ThreadPool::Entry ThreadPool::findTask(int id) {
  ReentrantLockGuard guard(m_lock);
  return findTaskLocked(id);
}

ThreadPool::Entry ThreadPool::findTaskLocked(int id) {
  for (auto* map : {&m_running, &m_parked, &m_queued}) {
    auto it = map->find(id);
    if (it != map->end()) return it->second;
  }
  for (const Entry& e : m_queue)
    if (e->id() == id) return e;
  return Entry();
}

ThreadPool::Entry ThreadPool::nextTask() {
  ReentrantLockGuard guard(m_lock);
  if (m_stopped || m_queue.empty()) return Entry();
  Entry entry = m_queue.front();
  m_queue.pop_front();
  m_queued.erase(entry->id());
  m_running[entry->id()] = entry;
  return entry;
}

void ThreadPool::completeTask(const Entry& entry) {
  ReentrantLockGuard guard(m_lock);
  m_running.erase(entry->id());
  for (const Entry& d : entry->dependants()) {
    auto it = m_parked.find(d->id());
    if (it == m_parked.end()) continue;
    m_parked.erase(it);
    enqueueLocked(d);
  }
  entry->dependants().clear();
  entry->markDone();
}

void ThreadPool::requeueTask(const Entry& entry) {
  ReentrantLockGuard guard(m_lock);
  m_running.erase(entry->id());
  const int d = entry->task()->dependsOn();
  Entry blocker = d != 0 ? findTaskLocked(d) : Entry();
  if (blocker && blocker != entry)
    parkLocked(entry, blocker);
  else
    enqueueLocked(entry);
}

void ThreadPool::setNextTaskIdForTesting(int id) {
  ReentrantLockGuard guard(m_lock);
  m_nextTaskId = id == 0 ? 1 : id;
}

void ThreadPool::enqueueLocked(const Entry& entry) {
  m_queue.push_back(entry);
  m_queued[entry->id()] = entry;
}

void ThreadPool::parkLocked(const Entry& entry, const Entry& blocker) {
  blocker->dependants().push_back(entry);
  m_parked[entry->id()] = entry;
}
