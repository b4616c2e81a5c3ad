/*
 * Runs a repeating step on its own thread: start launches threadMain, which calls onStart, then
 * iterate until a stop is requested, then onExit. The loop checks for a stop between steps and
 * while waiting, so a long iterate delays whoever joins. m_lock serialises start and stop;
 * m_waitMutex ties the stop flag to the condition that cuts a wait short.
 */
#include "kvcommon/standardthread.h"

#include <chrono>
#include <exception>

#include "kvtypes/kvtime.h"

namespace karvex {

namespace {
std::atomic<int> g_failingStarts{0};

bool takeFailingStart() {
  int n = g_failingStarts.load();
  // A failed exchange reloads n, so with 1 left, two racing starts get one true and one false.
  while (n > 0)
    if (g_failingStarts.compare_exchange_weak(n, n - 1)) return true;
  return false;
}
}  // namespace

void StandardThread::failNextStarts(int count) { g_failingStarts.store(count); }

StandardThread::StandardThread()
    : m_stopRequested(false), m_yieldWhenIdle(true), m_running(false), m_threadId(std::thread::id()) {}

StandardThread::~StandardThread() {
  // Too late for a subclass whose hooks the loop still calls: it must stop in its own destructor,
  // as PooledThread does.
  stop();
  // A thread object destroyed by its own thread cannot join itself.
  if (m_thread.joinable()) m_thread.detach();
}

bool StandardThread::start(const char* name) {
  if (onOwnThread()) return false;
  ReentrantLockGuard guard(m_lock);
  if (m_running.load()) return false;
  if (m_thread.joinable()) m_thread.join();  // a previous loop that ended on its own
  m_threadId.store(std::thread::id());
  m_name = name ? name : "";
  {
    std::lock_guard<std::mutex> wait(m_waitMutex);
    m_stopRequested.store(false);
  }
  if (takeFailingStart()) return false;
  // Set before the launch, or a loop that ends at once would have its false overwritten.
  m_running.store(true);
  try {
    m_thread = std::thread(&StandardThread::threadMain, this);
  } catch (const std::exception&) {  // no thread (std::system_error) or no memory for its state
    m_running.store(false);
    return false;
  }
  return true;
}

void StandardThread::threadMain() {
  m_threadId.store(std::this_thread::get_id());
  if (!m_name.empty()) kvNameThisThread(m_name.c_str());
  onStart();
  while (!m_stopRequested.load()) {
    const int wait = iterate();
    if (wait > 0) {
      std::unique_lock<std::mutex> lock(m_waitMutex);
      m_stopCondition.wait_for(lock, std::chrono::milliseconds(wait), [this] { return m_stopRequested.load(); });
    } else if (m_yieldWhenIdle.load() && !m_stopRequested.load()) {
      std::this_thread::yield();
    }
  }
  onExit();
  m_running.store(false);
}

bool StandardThread::requestStop() {
  {
    // Without this mutex the notify could fall between the waiter's check and its sleep, and be
    // lost.
    std::lock_guard<std::mutex> wait(m_waitMutex);
    m_stopRequested.store(true);
  }
  m_stopCondition.notify_all();
  return true;
}

void StandardThread::stop() {
  if (onOwnThread()) {
    // The loop notices the request after the current step; waiting here would never end.
    const bool locked = m_lock.tryLock();
    // Proceeds even without the lock, whose holder may be joining this thread.
    requestStop();
    if (locked) m_lock.unlock();
    return;
  }
  ReentrantLockGuard guard(m_lock);
  if (!m_thread.joinable()) return;
  requestStop();
  m_thread.join();
  m_threadId.store(std::thread::id());
}

}  // namespace karvex
