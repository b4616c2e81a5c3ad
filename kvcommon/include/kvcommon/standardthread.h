// A thread object that calls one overridable step in a loop until it is told to stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "kvcommon/reentrantlock.h"

namespace karvex {

class StandardThread {
 public:
  StandardThread();
  StandardThread(const StandardThread&) = delete;
  StandardThread& operator=(const StandardThread&) = delete;
  /// Stops the thread. Derived classes whose steps use their own members call stop() in their
  /// own destructor, before those members go.
  virtual ~StandardThread();

  /// Starts the loop on a new thread named name (when given). False when the thread is still
  /// running or cannot be created.
  bool start(const char* name = nullptr);
  /// Ends the loop. From another thread it waits for the thread to finish; from the thread itself
  /// it only asks, and the loop ends after the current step.
  void stop();
  /// Asks the loop to end soon and wakes it from its wait between steps.
  virtual bool requestStop();
  bool isStopRequested() const { return m_stopRequested.load(); }
  /// True from a successful start until the loop has ended.
  bool isRunning() const { return m_running.load(); }
  void setYieldWhenIdle(bool yield) { m_yieldWhenIdle.store(yield); }
  const std::string& name() const { return m_name; }

  /// Test hook: the next count calls of start() fail as if the system refused a new thread.
  static void failNextStarts(int count);

 protected:
  /// Called once on the new thread before the first step.
  virtual void onStart() {}
  /// Called once on the thread after the last step.
  virtual void onExit() {}
  /// One step; returns the milliseconds to wait before the next one.
  virtual int iterate() { return 0; }

 private:
  void threadMain();
  bool onOwnThread() const { return m_threadId.load() == std::this_thread::get_id(); }

  std::thread m_thread;
  ReentrantLock m_lock;  // serialises start and stop
  std::atomic<bool> m_stopRequested;
  std::atomic<bool> m_yieldWhenIdle;
  std::atomic<bool> m_running;
  std::atomic<std::thread::id> m_threadId;
  std::mutex m_waitMutex;  // pairs with m_stopCondition for the wait between steps
  std::condition_variable m_stopCondition;
  std::string m_name;
};

}  // namespace karvex
