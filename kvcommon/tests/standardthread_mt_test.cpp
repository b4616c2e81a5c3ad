/*
 * Checks the start, step and stop cycle of a thread class, then a lock that its owner may take
 * repeatedly, with its guard and condition variable. CountingThread counts each hook call, so a
 * test can tell exactly how often the loop ran.
 */
#include "kvcommon/standardthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "kvcommon/reentrantlock.h"
#include "pooltasks.h"

namespace {

class CountingThread : public karvex::StandardThread {
 public:
  // Stops here, not in the base class, because the loop calls this class's overrides and counters,
  // which are gone once this destructor ends.
  ~CountingThread() override { stop(); }
  std::atomic<int> starts{0}, exits{0}, steps{0};
  // Steps count from 1, so -1 never matches. This and wait are plain ints, so set them only while
  // the thread is not running.
  int stopAfter = -1;  // the step that stops the thread from inside
  int wait = 0;

 protected:
  void onStart() override { ++starts; }
  void onExit() override { ++exits; }
  int iterate() override {
    if (++steps == stopAfter) stop();
    return wait;
  }
};

}  // namespace

TEST(StandardThread, StopFromItsOwnStepEndsTheLoopWithoutBlocking) {
  CountingThread t;
  t.stopAfter = 3;
  ASSERT_TRUE(t.start("counting"));
  // Polls instead of calling stop, which would hide a loop that does not end by itself.
  ASSERT_TRUE(pooltest::eventually([&] { return !t.isRunning(); }));
  EXPECT_EQ(t.steps.load(), 3);
  EXPECT_EQ(t.starts.load(), 1);
  EXPECT_EQ(t.exits.load(), 1);
  // A thread that ended can be started again.
  t.stopAfter = 5;
  ASSERT_TRUE(t.start());
  t.stop();
  EXPECT_EQ(t.starts.load(), 2);
  EXPECT_EQ(t.exits.load(), 2);
}

TEST(StandardThread, StopWakesTheWaitBetweenSteps) {
  CountingThread t;
  t.wait = INT_MAX;  // weeks: only the stop can end it
  ASSERT_TRUE(t.start());
  while (t.steps.load() == 0) std::this_thread::yield();
  EXPECT_FALSE(t.start());  // still running
  pooltest::mustReturn("stop", [&] { t.stop(); });
  EXPECT_FALSE(t.isRunning());
  // Whether stop came before or during the wait, no second step may follow.
  EXPECT_EQ(t.steps.load(), 1);
}

TEST(ReentrantLock, OwnerMayLockAgainAndOthersWait) {
  karvex::ReentrantLock lock;
  lock.lock();
  lock.lock();
  EXPECT_EQ(lock.lockCount(), 2);
  EXPECT_TRUE(lock.isHeldByCurrentThread());
  bool otherGot = true;
  // Tried from another thread, since the owner's own attempt would succeed.
  std::thread([&] { otherGot = lock.tryLock(); }).join();
  EXPECT_FALSE(otherGot);
  lock.unlock();
  lock.unlock();
  EXPECT_FALSE(lock.isHeldByCurrentThread());
  std::thread([&] {
    otherGot = lock.tryLock();
    if (otherGot) lock.unlock();
  }).join();
  EXPECT_TRUE(otherGot);
}

TEST(ReentrantLock, GuardReleasesOnceAndConditionWakesWaiter) {
  karvex::ReentrantLock lock;
  karvex::ConditionVariable condition(lock);
  bool ready = false;
  std::thread waiter([&] {
    karvex::ReentrantLockGuard guard(lock);
    while (!ready) condition.wait();
    EXPECT_TRUE(lock.isHeldByCurrentThread());
  });
  {
    karvex::ReentrantLockGuard guard(lock);
    // Changed under the lock, so the waiter either sees it or is already waiting when wakeAll
    // comes.
    ready = true;
    guard.unlock();
    guard.unlock();  // second release does nothing
    EXPECT_FALSE(guard.isHeld());
  }
  condition.wakeAll();
  waiter.join();
  EXPECT_EQ(lock.lockCount(), 0);
}
