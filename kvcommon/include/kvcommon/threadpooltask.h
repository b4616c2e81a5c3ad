// Work for the thread pool: a task that runs one step at a time, and the pool's entry for it.
#pragma once

#include <memory>
#include <vector>

#include "kvcommon/reentrantlock.h"

namespace karvex {

class ThreadPoolTask {
 public:
  ThreadPoolTask() = default;
  ThreadPoolTask(const ThreadPoolTask&) = delete;
  ThreadPoolTask& operator=(const ThreadPoolTask&) = delete;
  /// Runs one step; true when the task is finished.
  virtual bool exec() = 0;
  /// Id of a task that must complete before this unfinished task runs again; 0 for none.
  virtual int dependsOn() { return 0; }
  virtual ~ThreadPoolTask();
  /// Called inside the handler when exec() throws (std::current_exception() is available);
  /// the task then counts as finished.
  virtual void onException() {}
};

/// The pool's entry for one task; held by shared pointers from the pool and the worker running it.
class PooledTask {
 public:
  PooledTask(ThreadPoolTask* task, int id);
  PooledTask(const PooledTask&) = delete;
  PooledTask& operator=(const PooledTask&) = delete;
  ~PooledTask();

  ThreadPoolTask* task() const { return m_task.get(); }
  int id() const { return m_id; }
  /// Entries parked until this one completes; changed only under the pool's lock.
  std::vector<std::shared_ptr<PooledTask>>& dependants() { return m_dependants; }

  /// Sets done once and wakes every waiter.
  void markDone();
  bool isDone();
  /// Returns when done is set.
  void waitUntilDone();

 private:
  std::unique_ptr<ThreadPoolTask> m_task;
  int m_id;
  std::vector<std::shared_ptr<PooledTask>> m_dependants;
  bool m_done;
  ReentrantLock m_lock;
  ConditionVariable m_condition;
};

}  // namespace karvex
