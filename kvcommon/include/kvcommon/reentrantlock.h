// A lock that its holder may take again, a guard for it and a condition bound to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace karvex {

/// Recursive lock that records its owner and how often the owner holds it.
class ReentrantLock {
 public:
  ReentrantLock() : m_owner(std::thread::id()), m_count(0) {}
  ReentrantLock(const ReentrantLock&) = delete;
  ReentrantLock& operator=(const ReentrantLock&) = delete;

  void lock() {
    m_mutex.lock();
    noteAcquired();
  }
  bool tryLock() {
    if (!m_mutex.try_lock()) return false;
    noteAcquired();
    return true;
  }
  void unlock() {
    if (m_count.fetch_sub(1, std::memory_order_relaxed) == 1)
      m_owner.store(std::thread::id(), std::memory_order_relaxed);
    m_mutex.unlock();
  }
  /// Standard spellings, so standard adapters (guards, condition_variable_any) accept the lock.
  bool try_lock() { return tryLock(); }

  bool isHeldByCurrentThread() const {
    return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  /// How often the owner holds the lock (0 when free); exact only for the owner.
  int lockCount() const { return m_count.load(std::memory_order_relaxed); }

 private:
  void noteAcquired() {
    m_count.fetch_add(1, std::memory_order_relaxed);
    m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }

  std::recursive_mutex m_mutex;
  std::atomic<std::thread::id> m_owner;
  std::atomic<int> m_count;
};

/// Holds a ReentrantLock from construction until unlock() or destruction.
class ReentrantLockGuard {
 public:
  explicit ReentrantLockGuard(ReentrantLock& lock) : m_lock(&lock), m_held(false) { relock(); }
  ReentrantLockGuard(const ReentrantLockGuard&) = delete;
  ReentrantLockGuard& operator=(const ReentrantLockGuard&) = delete;
  ~ReentrantLockGuard() { unlock(); }

  /// Releases the lock once; nothing when it is not held.
  void unlock() {
    if (m_held.exchange(false)) m_lock->unlock();
  }
  /// Takes the lock again after unlock(); nothing when it is held.
  void relock() {
    if (!m_held.load()) {
      m_lock->lock();
      m_held.store(true);
    }
  }
  bool isHeld() const { return m_held.load(); }

 private:
  ReentrantLock* m_lock;
  std::atomic<bool> m_held;
};

/// Condition bound to one ReentrantLock. wait() must be called with the lock held exactly once:
/// the lock is released while sleeping and held again on return.
class ConditionVariable {
 public:
  explicit ConditionVariable(ReentrantLock& lock) : m_lock(&lock) {}
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;

  void wakeOne() { m_condition.notify_one(); }
  void wakeAll() { m_condition.notify_all(); }
  /// Sleeps until woken (wake-ups may be spurious: callers re-check their predicate).
  bool wait() {
    m_condition.wait(*m_lock);
    return true;
  }

 private:
  ReentrantLock* m_lock;
  std::condition_variable_any m_condition;
};

}  // namespace karvex
