// The SDK's rule for fork(): a child forked at any moment finds every lock of the SDK free and
// what each guards as no thread was changing it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zelsim {

/// Enrols one lock the SDK's threads take, with the condition waited on under it and the thread
/// kept under it, if any. Before a fork (pthread_atfork) every enrolled lock is taken, so the child
/// inherits none held; the parent and the child then let them go. The other threads exist only in
/// the parent: in the child the condition is made anew (its waiters are gone) and the thread is
/// forgotten, so that closing what the child inherited joins nobody.
/// Declared after the members it names (made after them, gone before them). No enrolled lock is
/// taken while another is held, nor held while a guard is made or destroyed.
class ForkGuard {
 public:
  explicit ForkGuard(std::mutex& mutex, std::condition_variable* condition = nullptr,
                     std::thread* thread = nullptr);
  ~ForkGuard();
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;

 private:
  friend struct ForkGuards;
  std::mutex& m_mutex;
  std::condition_variable* m_condition;
  std::thread* m_thread;
};

}  // namespace zelsim
