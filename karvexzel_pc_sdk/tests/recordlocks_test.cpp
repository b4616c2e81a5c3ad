// The record locks of the extension module, without Python: exclusion, shared reads, calls that lock
// several records crosswise, explicit destruction waiting for the calls that wait with a pointer, and
// the host lock given up while a thread waits. Run under the thread sanitizer too.
#include "ombrixzel_pc_sdk/recordlocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kvlocks::CallLocks;
using kvlocks::Mode;

// Locks the records a call asked for, as the module's wrappers do.
struct Call {
  explicit Call(std::initializer_list<kvlocks::Request> records) : asked(ask(records)) {}
  static bool ask(std::initializer_list<kvlocks::Request> records) {
    for (const kvlocks::Request& r : records) kvlocks::request(r.record, r.mode);
    return true;
  }
  bool asked;
  CallLocks locks;  // made after the requests
  Call(const Call&) = delete;
};

int waitersOn(const void* record) {
  kvlocks::Stripe& s = kvlocks::stripe(kvlocks::stripeOf(record));
  const std::lock_guard<std::mutex> lock(s.m_mutex);
  return s.m_waiters;
}

// Waits up to a second for flag; false when it never came.
bool eventually(const std::atomic<bool>& flag) {
  for (int i = 0; i < 1000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return flag.load();
}

// Two records on stripes of their own: neighbours in memory may share one.
std::pair<int*, int*> onTwoStripes() {
  static int pool[64];
  for (int& x : pool)
    if (kvlocks::stripeOf(&x) != kvlocks::stripeOf(&pool[0])) return {&pool[0], &x};
  return {nullptr, nullptr};
}

// A thread inside a call that holds one record until it is let go.
class Holder {
 public:
  Holder(const void* record, Mode mode)
      : m_thread([this, record, mode] {
          const Call call{{record, mode}};
          m_in = true;
          while (!m_letGo) std::this_thread::yield();
        }) {}
  ~Holder() { letGo(); }
  Holder(const Holder&) = delete;
  /// True once the record is held (within a second).
  bool holds() const { return eventually(m_in); }
  void letGo() {
    m_letGo = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::atomic<bool> m_in{false}, m_letGo{false};
  std::thread m_thread;  // last: it starts once the flags exist
};

TEST(RecordLocks, WritersOfOneRecordNeverOverlap) {
  int record = 0;
  long counter = 0;  // guarded by the record's lock only: the thread sanitizer checks that
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        const Call call{{&record, Mode::Write}};
        ++counter;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 4 * 20000);
}

TEST(RecordLocks, ReadersShareARecordAndAWriterWaitsForThem) {
  int record = 0;
  std::atomic<bool> secondIn{false}, writerIn{false};
  Holder first(&record, Mode::Read);
  ASSERT_TRUE(first.holds());
  std::thread second([&] {
    const Call call{{&record, Mode::Read}};  // while the first reader holds it
    secondIn = true;
  });
  EXPECT_TRUE(eventually(secondIn));
  std::thread writer([&] {
    const Call call{{&record, Mode::Write}};
    writerIn = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(writerIn.load());  // the first reader still holds the record
  first.letGo();
  EXPECT_TRUE(eventually(writerIn));
  second.join();
  writer.join();
}

TEST(RecordLocks, CallsThatLockTwoRecordsCrosswiseFinish) {
  // a += b on one thread while b += a runs on another: locked in one order, they never wait for
  // each other. Records that share a stripe are locked once.
  int a = 0, b = 0;
  char bytes[4096];
  const void* sameStripe = nullptr;
  for (char& c : bytes)
    if (&c != static_cast<void*>(&a) && kvlocks::stripeOf(&c) == kvlocks::stripeOf(&a)) sameStripe = &c;
  ASSERT_NE(sameStripe, nullptr);
  long shared = 0;
  auto work = [&](const void* target, const void* source) {
    for (int i = 0; i < 20000; ++i) {
      const Call call{{target, Mode::Write}, {source, Mode::Read}, {sameStripe, Mode::Read}};
      ++shared;
    }
  };
  std::thread one(work, &a, &b), other(work, &b, &a);
  one.join();
  other.join();
  EXPECT_EQ(shared, 2 * 20000);
}

TEST(RecordLocks, DestroyWaitsForTheCallsWaitingWithAPointer) {
  // A call that already waits for the record holds a pointer to it: the destruction comes after it.
  int record = 0;
  std::vector<int> order;
  Holder holder(&record, Mode::Write);
  ASSERT_TRUE(holder.holds());
  std::thread reader([&] {
    const Call call{{&record, Mode::Read}};  // waits for the holder, pinned
    order.push_back(1);
  });
  while (waitersOn(&record) == 0) std::this_thread::yield();
  std::thread destroyer([&] {
    const Call call{{&record, Mode::Destroy}};
    order.push_back(2);
  });
  while (waitersOn(&record) < 2) std::this_thread::yield();
  holder.letGo();
  reader.join();
  destroyer.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RecordLocks, ANestedCallTakesItsOwnThreadsStripeAgain) {
  int record = 0;
  const Call outer{{&record, Mode::Read}};
  const Call inner{{&record, Mode::Write}};  // the same thread: no wait for itself
  SUCCEED();
}

TEST(RecordLocks, ANestedCallThatWouldWaitForeverGivesUp) {
  // The outer call holds one record; the nested one needs another that a second thread holds (and
  // that thread may wait for the first record): it fails after a while instead of hanging.
  const auto [mine, theirs] = onTwoStripes();
  Holder other(theirs, Mode::Write);
  ASSERT_TRUE(other.holds());
  {
    const Call outer{{mine, Mode::Write}};
    EXPECT_THROW((Call{{theirs, Mode::Read}}), std::runtime_error);
    EXPECT_EQ(kvlocks::thisThread().stripes, 1);
  }
  other.letGo();
  const Call again{{theirs, Mode::Write}};  // nothing left behind
  EXPECT_EQ(kvlocks::thisThread().stripes, 1);
}

TEST(RecordLocks, AWaitingThreadGivesUpTheHostLock) {
  static std::atomic<int> released{0}, retaken{0};
  static thread_local bool holding = true;
  kvlocks::hostLock() = {[] { return holding; },
                         [] {
                           ++released;
                           holding = false;
                           return static_cast<void*>(&holding);
                         },
                         [](void* token) {
                           ++retaken;
                           *static_cast<bool*>(token) = true;
                         }};
  int record = 0;
  Holder holder(&record, Mode::Write);
  ASSERT_TRUE(holder.holds());
  std::thread waiter([&] {
    { const Call uncontended{{&released, Mode::Read}}; }
    EXPECT_EQ(released.load(), 0);  // the fast path keeps the host lock
    const Call call{{&record, Mode::Read}};
    EXPECT_TRUE(holding);
  });
  while (released.load() == 0) std::this_thread::yield();
  holder.letGo();
  waiter.join();
  EXPECT_EQ(released.load(), 1);
  EXPECT_EQ(retaken.load(), 1);
  kvlocks::hostLock() = {};
}

// A host that ends the thread as it takes its lock back (an interpreter shutting down unwinds it):
// the stripes the call had taken are free again for everybody else.
TEST(RecordLocks, AThreadEndedWhileRetakingTheHostLockLeavesNoStripeTaken) {
  struct Ended {};
  static thread_local bool holding = true;
  kvlocks::hostLock() = {[] { return holding; },
                         [] {
                           holding = false;
                           return static_cast<void*>(&holding);
                         },
                         [](void*) { throw Ended{}; }};
  const auto [record, other] = onTwoStripes();
  std::atomic<bool> ended{false};
  Holder holder(record, Mode::Write);
  ASSERT_TRUE(holder.holds());
  std::thread waiter([&] {
    try {
      const Call call{{other, Mode::Write}, {record, Mode::Write}};
    } catch (const Ended&) {
      ended = true;
    }
    EXPECT_EQ(kvlocks::thisThread().stripes, 0);
  });
  while (waitersOn(record) == 0) std::this_thread::yield();
  holder.letGo();
  waiter.join();
  kvlocks::hostLock() = {};
  EXPECT_TRUE(ended);
  for (const int* r : {record, other}) {
    kvlocks::Stripe& s = kvlocks::stripe(kvlocks::stripeOf(r));
    ASSERT_TRUE(s.tryTake(Mode::Write));
    s.give(Mode::Write);
  }
}

}  // namespace
