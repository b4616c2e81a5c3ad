/*
 * Lets several threads read or one thread write, and lets a thread repeat a lock it already holds.
 * One mutex guards the reader list, which has an entry per read lock held, together with the
 * writer's id and the counts; blocked threads recheck their condition after each successful
 * unlock. A waiting writer holds back new readers. Every lock needs an unlock of the same kind on
 * the same thread.
 */
#include "fluxgrid/reentrantreadwritelock.h"

#include <algorithm>

ReentrantReadWriteLock::ReentrantReadWriteLock() : m_writeCount(0), m_writer(), m_waitingWriters(0) {
  m_readers.reserve(32);
}

void ReentrantReadWriteLock::lockRead() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(m_mutex);
  m_changed.wait(guard, [&] {
    if ((m_writer == std::thread::id() && m_waitingWriters == 0) || m_writer == self) return true;
    // A thread already reading goes on even past a waiting writer: that writer waits for it.
    return std::find(m_readers.begin(), m_readers.end(), self) != m_readers.end();
  });
  m_readers.push_back(self);
}

bool ReentrantReadWriteLock::unlockRead() {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The newest entry of this thread goes first. The base of a reverse iterator lies one past its
    // element, hence the next.
    auto it = std::find(m_readers.rbegin(), m_readers.rend(), self);
    if (it == m_readers.rend()) return false;
    m_readers.erase(std::next(it).base());
  }
  m_changed.notify_all();
  return true;
}

bool ReentrantReadWriteLock::soleReaderLocked(std::thread::id self) const {
  // Also true with no readers at all. The caller must hold m_mutex.
  return std::all_of(m_readers.begin(), m_readers.end(), [&](std::thread::id r) { return r == self; });
}

void ReentrantReadWriteLock::lockWrite() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(m_mutex);
  ++m_waitingWriters;
  m_changed.wait(guard, [&] {
    // A sole reader may go on to write. Two readers that both try this wait for each other, so
    // callers must not let it happen.
    return m_writer == self || (m_writer == std::thread::id() && soleReaderLocked(self));
  });
  ++m_writeCount;
  --m_waitingWriters;
  m_writer = self;
}

bool ReentrantReadWriteLock::unlockWrite() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_writer != std::this_thread::get_id()) return false;
    // After two lockWrite calls the first unlock leaves 1 and the thread remains the writer.
    if (--m_writeCount == 0) m_writer = std::thread::id();
  }
  m_changed.notify_all();
  return true;
}

bool ReentrantReadWriteLock::readByCaller() const {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> guard(m_mutex);
  return std::find(m_readers.begin(), m_readers.end(), self) != m_readers.end();
}

int ReentrantReadWriteLock::waitingWriters() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_waitingWriters;
}

int ReentrantReadWriteLock::readerCount() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return static_cast<int>(m_readers.size());
}
