// A worker thread of the thread pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kvcommon/standardthread.h"
#include "kvcommon/threadpooltask.h"

class ThreadPool;

namespace karvex {

/// A worker's request to its pool: settle this entry, then hand over the next. A worker that finds
/// the pool lock taken leaves its request here and whoever holds the lock serves it in the same
/// turn, so one turn of the lock hands out several tasks (ThreadPool::settleAndNext). Also the
/// pool's marks of the worker, on the line that serving it reads anyway.
struct alignas(64) HandOffCell {
  enum : uint32_t { Empty, Pending, Served };
  std::atomic<uint32_t> state{Empty};
  // Written by the worker before it marks the request pending; read by the server.
  bool finished = false;
  int id = 0;  // the settled entry's, read here so that serving it need not touch the entry
  int dependsOn = 0;
  // Changed under the pool lock (see ThreadPool::setThreadCount): the worker has left the pool's
  // set and ends once the pool is idle. Read without the lock by the worker's idle wait.
  std::atomic<bool> surplus{false};
  std::shared_ptr<PooledTask> settle;
  // Written by the server before it marks the request served.
  std::shared_ptr<PooledTask> next;
};

class PooledThread : public StandardThread {
 public:
  explicit PooledThread(ThreadPool* pool);
  ~PooledThread() override;

  /// The worker whose loop runs the calling thread; null on any other thread.
  static PooledThread* onThisThread();
  ThreadPool* pool() const { return m_pool; }
  /// Asked on the worker's own thread: whether it is counted as holding a task (see
  /// ThreadPool::m_holding).
  bool holdsTask() const { return m_holding; }
  /// Also wakes the worker from its idle wait.
  bool requestStop() override;
  HandOffCell& handOffCell() { return m_handOff; }
  const HandOffCell& handOffCell() const { return m_handOff; }
  /// In a forked child, where this worker's thread does not exist: takes the entries it held (its
  /// task, and those of its hand-off cell).
  void takeHeldInChild(std::vector<std::shared_ptr<PooledTask>>& held);

 protected:
  /// Math kernels started by tasks stay on this thread (see kernelthreads.h).
  void onStart() override;
  /// Runs steps of pool tasks for as long as the pool hands it some (also after a stop request:
  /// the pool decides when a stopping worker gets none), then waits until work arrives. A surplus
  /// worker holding no task first asks whether it ends (ThreadPool::endIfIdle).
  int iterate() override;
  void onExit() override;

 private:
  void dropSerialBlas();
  void setHolding(bool holding);

  ThreadPool* m_pool;
  std::shared_ptr<PooledTask> m_current;  // touched only by the worker's own thread
  HandOffCell m_handOff;
  bool m_holding = false;  // counted in the pool's m_holding; worker's thread only
  bool m_holdsSerialBlas = false;  // a hold of holdSerialBlas (kernelthreads.h); worker's thread only
};

}  // namespace karvex
