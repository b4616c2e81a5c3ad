// The process-wide pool of worker threads that runs ThreadPoolTasks by id, with dependencies.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kvcommon/pooledthread.h"
#include "kvcommon/reentrantlock.h"
#include "kvcommon/threadpooltask.h"

class ThreadPool {
 public:
  typedef std::shared_ptr<karvex::PooledTask> Entry;

  /// A pool with no threads; setThreadCount gives it workers.
  ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  /// Suspends, stops every worker and releases tasks that never ran; their waiters return.
  ~ThreadPool();

  /// The process-wide pool with 12 workers, created on first use; null when it cannot be created
  /// (the next call tries again).
  static ThreadPool* instance();
  /// True for the pool that instance() created.
  bool isProcessInstance() const { return m_processInstance; }

  /// Takes ownership of task; it runs after the task afterId completes when the pool still knows
  /// that id. Returns the new task's id (never 0).
  int addTask(karvex::ThreadPoolTask* task, int afterId = 0);
  /// Returns when the task id has completed; at once when the pool does not know the id.
  void waitForTask(int id);
  /// Grows or shrinks the set of workers; 0 means 12. Throws KvException when a worker cannot
  /// be started (the pool then runs with the workers it has).
  void setThreadCount(uint32_t count);
  uint32_t threadCount();
  /// Stops handing out tasks; with waitIdle, returns once no worker holds a task.
  void suspend(bool waitIdle);

  // Used by the workers.
  Entry findTask(int id);
  Entry nextTask();
  void completeTask(const Entry& entry);
  void requeueTask(const Entry& entry);

  /// Test hook: the id the next addTask gives.
  void setNextTaskIdForTesting(int id);

 private:
  Entry findTaskLocked(int id);
  void enqueueLocked(const Entry& entry);
  void parkLocked(const Entry& entry, const Entry& blocker);

  std::vector<karvex::PooledThread*> m_threads;
  std::deque<Entry> m_queue;
  std::unordered_map<int, Entry> m_queued;
  std::unordered_map<int, Entry> m_running;
  std::unordered_map<int, Entry> m_parked;
  karvex::ReentrantLock m_lock;
  int m_nextTaskId;
  bool m_stopped;
  bool m_processInstance;
  std::mutex m_resizeMutex;  // one resize at a time
};
