// A read/write lock whose holders may re-enter it: a writer may also read and write again, a
// reader that is the only reader may write, and a reader asking again never waits (even while a
// writer waits, which would otherwise deadlock). New readers wait while a writer waits.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class ReentrantReadWriteLock {
 public:
  ReentrantReadWriteLock();
  ReentrantReadWriteLock(const ReentrantReadWriteLock&) = delete;
  ReentrantReadWriteLock& operator=(const ReentrantReadWriteLock&) = delete;

  void lockRead();
  /// False when the caller held no read lock.
  bool unlockRead();
  void lockWrite();
  /// False when the caller is not the writer.
  bool unlockWrite();

  /// Whether the calling thread holds a read lock.
  bool readByCaller() const;
  /// For tests and diagnostics.
  int waitingWriters() const;
  int readerCount() const;

 private:
  bool soleReaderLocked(std::thread::id self) const;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_writeCount;
  std::thread::id m_writer;
  int m_waitingWriters;
  std::vector<std::thread::id> m_readers;  // once per read lock held
};

/// Holds the read lock of a ReentrantReadWriteLock for a scope.
class ReadLockGuard {
 public:
  explicit ReadLockGuard(ReentrantReadWriteLock& lock) : m_lock(lock) { m_lock.lockRead(); }
  ~ReadLockGuard() { m_lock.unlockRead(); }
  ReadLockGuard(const ReadLockGuard&) = delete;
  ReadLockGuard& operator=(const ReadLockGuard&) = delete;

 private:
  ReentrantReadWriteLock& m_lock;
};

/// Holds the write lock of a ReentrantReadWriteLock for a scope.
class WriteLockGuard {
 public:
  explicit WriteLockGuard(ReentrantReadWriteLock& lock) : m_lock(lock) { m_lock.lockWrite(); }
  ~WriteLockGuard() { m_lock.unlockWrite(); }
  WriteLockGuard(const WriteLockGuard&) = delete;
  WriteLockGuard& operator=(const WriteLockGuard&) = delete;

 private:
  ReentrantReadWriteLock& m_lock;
};
