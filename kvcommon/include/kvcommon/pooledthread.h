// A worker thread of the thread pool.
#pragma once

#include <atomic>
#include <memory>

#include "kvcommon/standardthread.h"
#include "kvcommon/threadpooltask.h"

class ThreadPool;

namespace karvex {

class PooledThread : public StandardThread {
 public:
  explicit PooledThread(ThreadPool* pool);
  ~PooledThread() override;

  /// True while the worker holds a task; polled by the pool while it suspends.
  bool isBusy() const { return m_busy.load(); }
  /// Also wakes the worker from its idle wait.
  bool requestStop() override;

 protected:
  /// Math kernels started by tasks stay on this thread (see kernelthreads.h).
  void onStart() override;
  /// Runs steps of pool tasks until the queue is empty, then waits until work arrives.
  int iterate() override;
  void onExit() override;

 private:
  ThreadPool* m_pool;
  std::shared_ptr<PooledTask> m_current;  // touched only by the worker's own thread
  std::atomic<bool> m_busy;
};

}  // namespace karvex
