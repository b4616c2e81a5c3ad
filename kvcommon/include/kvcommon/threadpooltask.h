// Work for the thread pool: a task that runs one step at a time, and the pool's entry for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class ThreadPool;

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

/// The pool's entry for one task; held by shared pointers from the pool's queue, the entry it waits
/// for and the worker running it. Kept small (one allocation, no lock object): one is made for every
/// task. The pool's table of known tasks holds plain pointers, and gives out shared ones only when
/// asked for a task by id.
class PooledTask : public std::enable_shared_from_this<PooledTask> {
 public:
  PooledTask(ThreadPoolTask* task, int id);
  PooledTask(const PooledTask&) = delete;
  PooledTask& operator=(const PooledTask&) = delete;
  ~PooledTask();

  ThreadPoolTask* task() const { return m_task.get(); }
  int id() const { return m_id; }
  /// Entries parked until this one completes; changed only under the pool's lock.
  std::vector<std::shared_ptr<PooledTask>>& dependants();
  bool hasDependants() const { return m_dependants && !m_dependants->empty(); }

  /// Sets done once and wakes every waiter.
  void markDone();
  bool isDone() const { return (m_done.load(std::memory_order_acquire) & kDone) != 0; }
  /// Returns when done is set.
  void waitUntilDone();
  /// Whether a waiter has begun waitUntilDone (tests).
  bool isWaitedOn() const { return (m_done.load(std::memory_order_acquire) & kWaited) != 0; }

 private:
  friend class ::ThreadPool;  // gives the id under its lock, after the entry was made outside it

  std::unique_ptr<ThreadPoolTask> m_task;
  int m_id;
  bool m_parked = false;  // in another entry's dependants; under the pool's lock
  // While the entry waits in the pool's inbox of new tasks: the next older one, and the inbox's
  // own reference to this entry.
  PooledTask* m_inboxNext = nullptr;
  std::shared_ptr<PooledTask> m_inboxSelf;
  // The done flag is its own wait condition: a waiter marks it waited and sleeps on it until it
  // changes; setting it done wakes the waiters only when it was marked.
  static constexpr uint32_t kDone = 1, kWaited = 2;
  std::atomic<uint32_t> m_done;
  std::unique_ptr<std::vector<std::shared_ptr<PooledTask>>> m_dependants;  // made when first needed
};

}  // namespace karvex
