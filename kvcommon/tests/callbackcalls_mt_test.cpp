// The rule of callback calls: a removal returns once no other thread is inside a call of what it
// removed, except where that wait would close a cycle of waits, which it refuses.
#include "kvcommon/callbackcalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.h"

using karvex::CallOutcome;
using karvex::CallRegistry;
using karvex::CallRegistryBase;

namespace {

struct Handler {
  int id = 0;
};

/// The deadline of every wait below: it only catches a hang, however loaded the machine.
constexpr std::chrono::seconds kHangDeadline{60};

/// A one-shot event; waiting for it has a deadline that only catches a hang.
class Event {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    m_cv.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kHangDeadline, [&] { return m_set; });
  }
  bool isSet() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_set;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_set = false;
};

/// Waits until state holds; false after a deadline that only catches a hang.
bool waitUntil(const std::function<bool()>& state) {
  for (const auto limit = std::chrono::steady_clock::now() + kHangDeadline; !state();) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// Runs a call of h through r on its own thread until released; notes when the call has ended.
class CallOnAThread {
 public:
  CallOnAThread(CallRegistryBase& r, const Handler& h)
      : m_thread([&r, &h, this] {
          CallRegistryBase::Call call(r, &h);
          entered = static_cast<bool>(call);
          inside.set();
          release.wait();
          ended = true;
        }) {
    inside.wait();
  }
  ~CallOnAThread() { join(); }
  std::thread::id threadId() const { return m_thread.get_id(); }
  /// Lets the call end and waits for its thread.
  void join() {
    release.set();
    if (m_thread.joinable()) m_thread.join();
  }
  Event inside, release;
  std::atomic<bool> entered{false}, ended{false};

 private:
  std::thread m_thread;
};

}  // namespace

/// Counts the runs of a release and notes the thread of the last one and whether a given call had
/// ended by then.
struct ReleaseLog {
  std::atomic<int> runs{0};
  std::thread::id thread;
  bool afterCall = false;
  const std::atomic<bool>* callEnded = nullptr;  // set before that call may end
  CallRegistryBase::Release release() {
    return [this] {
      thread = std::this_thread::get_id();
      afterCall = callEnded && callEnded->load();
      ++runs;
    };
  }
};

// Every way of taking a handler away waits for its call on another thread (and only that call
// keeps it waiting), unless the handler was added as held: then it returns at once and the release
// runs exactly once, on the thread whose call ends last, after that call.
TEST(CallbackCalls, TakingAHandlerAwayWaitsForItsCallsOnOtherThreadsUnlessItIsHeld) {
  struct Case {
    const char* what;
    std::function<CallOutcome(CallRegistry<Handler>&, Handler&, Handler&)> takeAway;
  } cases[] = {
      {"remove", [](CallRegistry<Handler>& r, Handler& h, Handler&) { return r.remove(&h); }},
      {"clear", [](CallRegistry<Handler>& r, Handler&, Handler&) { return r.clear(); }},
      {"replace", [](CallRegistry<Handler>& r, Handler&, Handler& other) { return r.replace(&other); }},
      {"remove from each",
       [](CallRegistry<Handler>& r, Handler& h, Handler&) {
         CallRegistryBase empty;
         return CallRegistryBase::removeFromEach({&empty, &r}, &h);
       }},
  };
  for (const Case& c : cases)
    for (bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (held ? ", held" : ""));
      CallRegistry<Handler> r;
      Handler h, other;
      ReleaseLog log;
      r.add(&h, held ? log.release() : nullptr);
      std::thread::id caller;
      {
        CallOnAThread call(r, h);
        ASSERT_TRUE(call.entered);
        log.callEnded = &call.ended;
        std::atomic<bool> returned{false};
        std::atomic<bool> callEndedFirst{false};
        int releasedAtReturn = -1;
        std::thread remover([&] {
          EXPECT_EQ(c.takeAway(r, h, other), CallOutcome::Done);
          callEndedFirst = call.ended.load();
          releasedAtReturn = log.runs;
          returned = true;
        });
        if (held) {
          // Returns while the call still runs: the registration keeps the handler for it.
          EXPECT_TRUE(waitUntil([&] { return returned.load(); }));
        } else {
          EXPECT_TRUE(waitUntil([&] { return r.waitersForTesting(&h) == 1; }));
          EXPECT_FALSE(returned);
        }
        caller = call.threadId();
        call.join();
        remover.join();
        EXPECT_EQ(callEndedFirst.load(), !held);
        EXPECT_EQ(releasedAtReturn, 0);
      }
      EXPECT_EQ(log.runs.load(), held ? 1 : 0);
      if (held) {
        EXPECT_EQ(log.thread, caller) << "the release ran on another thread than the last call's";
        EXPECT_TRUE(log.afterCall);
      }
      EXPECT_FALSE(r.contains(&h));
      CallRegistryBase::Call after(r, &h);
      EXPECT_FALSE(after) << "a call began after the removal";
    }
}

// A handler that one removal took away and still waits for, removed again (or cleared) on another
// thread: the second removal has nothing to unregister, but it too returns only once the call has
// ended.
TEST(CallbackCalls, RemovingAHandlerAnotherRemovalTookAwayWaitsForItsCallsToo) {
  using TakeAway = std::function<CallOutcome(CallRegistry<Handler>&, Handler&)>;
  const TakeAway remove = [](CallRegistry<Handler>& r, Handler& h) { return r.remove(&h); };
  const TakeAway clear = [](CallRegistry<Handler>& r, Handler&) { return r.clear(); };
  const TakeAway removeFromEach = [](CallRegistry<Handler>& r, Handler& h) {
    return CallRegistryBase::removeFromEach({&r}, &h);
  };
  Handler replacement;
  const TakeAway replace = [&](CallRegistry<Handler>& r, Handler&) { return r.replace(&replacement); };
  const struct {
    const char* what;
    TakeAway first, second;
    CallOutcome secondOutcome;
  } cases[] = {{"remove, then remove", remove, remove, CallOutcome::NotRegistered},
               {"clear, then remove", clear, remove, CallOutcome::NotRegistered},
               {"remove, then remove from each", remove, removeFromEach, CallOutcome::NotRegistered},
               {"remove, then clear", remove, clear, CallOutcome::Done},
               {"remove, then replace", remove, replace, CallOutcome::Done}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CallRegistry<Handler> r;
    Handler h;
    r.add(&h);
    CallOnAThread call(r, h);
    ASSERT_TRUE(call.entered);
    std::atomic<bool> firstReturned{false}, secondReturned{false}, secondAfterCall{false};
    std::thread first([&] {
      EXPECT_EQ(c.first(r, h), CallOutcome::Done);
      firstReturned = true;
    });
    ASSERT_TRUE(waitUntil([&] { return !r.contains(&h); }));
    std::thread second([&] {
      EXPECT_EQ(c.second(r, h), c.secondOutcome);
      secondAfterCall = call.ended.load();
      secondReturned = true;
    });
    EXPECT_TRUE(waitUntil([&] { return r.waitersForTesting(&h) == 2; }));
    EXPECT_FALSE(secondReturned.load());
    EXPECT_FALSE(firstReturned.load());
    call.join();
    first.join();
    second.join();
    EXPECT_TRUE(secondAfterCall.load()) << "the second removal returned while the call still ran";
  }
}

// Two threads inside calls of one handler both remove it from their calls: the first takes it away
// and waits for the second's call; the second, with nothing registered to take away, is not refused
// (a refusal means the handler stays registered) but goes on without waiting for the first.
TEST(CallbackCalls, HandlersCallsRemovingItFromTwoThreadsAreNotRefused) {
  CallRegistry<Handler> r;
  Handler h;
  r.add(&h);
  Event bothInside, firstRemoving;
  std::atomic<int> inside{0};
  std::atomic<bool> firstReturned{false};
  CallOutcome firstOutcome = CallOutcome::Refused, secondOutcome = CallOutcome::Refused;
  auto enter = [&] {
    if (++inside == 2) bothInside.set();
    EXPECT_TRUE(bothInside.wait());
  };
  std::thread first([&] {
    CallRegistryBase::Call call(r, &h);
    ASSERT_TRUE(call);
    enter();
    firstRemoving.set();
    firstOutcome = r.remove(&h);  // waits for the second thread's call
    firstReturned = true;
  });
  std::thread second([&] {
    CallRegistryBase::Call call(r, &h);
    ASSERT_TRUE(call);
    enter();
    EXPECT_TRUE(firstRemoving.wait());
    EXPECT_TRUE(waitUntil([&] { return !r.contains(&h); }));
    secondOutcome = r.remove(&h);
    EXPECT_FALSE(firstReturned.load()) << "the first removal returned while this call ran";
  });
  first.join();
  second.join();
  EXPECT_EQ(firstOutcome, CallOutcome::Done);
  EXPECT_EQ(secondOutcome, CallOutcome::NotRegistered);
  EXPECT_FALSE(r.contains(&h));
}

// A registry named more than once in a removal over several counts once: the removal is done and
// a held registration's release runs once.
TEST(CallbackCalls, ARegistryNamedTwiceInARemovalOverSeveralCountsOnce) {
  for (bool clear : {false, true})
    for (bool held : {false, true}) {
      SCOPED_TRACE(std::string(clear ? "clear each" : "remove from each") + (held ? ", held" : ""));
      CallRegistry<Handler> r, other;
      Handler h;
      ReleaseLog log;
      r.add(&h, held ? log.release() : nullptr);
      other.add(&h);
      const std::vector<CallRegistryBase*> registries{&r, &other, &r};
      EXPECT_EQ(clear ? CallRegistryBase::clearEach(registries) : CallRegistryBase::removeFromEach(registries, &h),
                CallOutcome::Done);
      EXPECT_FALSE(r.contains(&h));
      EXPECT_FALSE(other.contains(&h));
      EXPECT_EQ(log.runs.load(), held ? 1 : 0);
    }
}

/// A replacement that is refused: another thread, inside a call of the only other key, waits for
/// the caller's own call of a key of a second registry.
CallOutcome refusedReplace(CallRegistry<Handler>& r, Handler& h, CallRegistryBase::Release release) {
  CallRegistry<Handler> second;
  Handler x, y;
  r.add(&x);
  second.add(&y);
  CallOutcome outcome;
  std::thread waiter;
  {
    CallRegistryBase::Call mine(second, &y);
    Event inside;
    waiter = std::thread([&] {
      CallRegistryBase::Call call(r, &x);
      inside.set();
      EXPECT_EQ(second.remove(&y), CallOutcome::Done);
    });
    EXPECT_TRUE(inside.wait());
    // Unregistered first, under the lock that the wait for `mine` lets go.
    EXPECT_TRUE(waitUntil([&] { return !second.contains(&y); }));
    outcome = r.replace(&h, std::move(release));
    EXPECT_TRUE(r.contains(&x));
  }
  waiter.join();
  return outcome;
}

// A release runs exactly once, on the thread that ends a registration no call is in flight for,
// whatever ends it; an add or replace that registers nothing runs its release before it returns,
// and the registration already there keeps its own.
TEST(CallbackCalls, EveryReleaseRunsExactlyOnce) {
  using Release = CallRegistryBase::Release;
  using Registry = std::unique_ptr<CallRegistry<Handler>>;
  struct Case {
    const char* what;
    std::function<void(Registry&, Handler&, Release given, Release first)> act;
  } cases[] = {
      {"removed", [](Registry& r, Handler& h, Release given, Release) {
         r->add(&h, given);
         EXPECT_EQ(r->remove(&h), CallOutcome::Done);
       }},
      {"cleared", [](Registry& r, Handler& h, Release given, Release) {
         r->add(&h, given);
         EXPECT_EQ(r->clear(), CallOutcome::Done);
       }},
      {"replaced by another", [](Registry& r, Handler& h, Release given, Release) {
         Handler other;
         r->add(&h, given);
         EXPECT_EQ(r->replace(&other), CallOutcome::Done);
       }},
      {"registry destroyed", [](Registry& r, Handler& h, Release given, Release) {
         r->add(&h, given);
         r.reset();
       }},
      {"added again", [](Registry& r, Handler& h, Release given, Release first) {
         EXPECT_TRUE(r->add(&h, first));
         EXPECT_FALSE(r->add(&h, given));
       }},
      {"replacing with itself", [](Registry& r, Handler& h, Release given, Release first) {
         r->add(&h, first);
         EXPECT_EQ(r->replace(&h, given), CallOutcome::Done);
       }},
      {"replacement refused", [](Registry& r, Handler& h, Release given, Release) {
         EXPECT_EQ(refusedReplace(*r, h, given), CallOutcome::Refused);
         EXPECT_FALSE(r->contains(&h));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry r = std::make_unique<CallRegistry<Handler>>();
    Handler h;
    ReleaseLog given, first;
    c.act(r, h, given.release(), first.release());
    EXPECT_EQ(given.runs.load(), 1);
    EXPECT_EQ(given.thread, std::this_thread::get_id());
    EXPECT_EQ(first.runs.load(), 0) << "the registration there took the new release's place";
    r.reset();
    EXPECT_EQ(given.runs.load(), 1);
  }
}

// A removal that waits for an unheld handler's call while the last call of a held one ends: the
// held one's release runs once, on its own thread, and the removal goes on unharmed.
TEST(CallbackCalls, AHeldCallEndingWhileARemovalWaitsForAnotherReleasesOnce) {
  CallRegistry<Handler> r;
  Handler unheld, held;
  ReleaseLog log;
  r.add(&unheld);
  r.add(&held, log.release());
  auto waited = std::make_unique<CallOnAThread>(r, unheld);
  auto ending = std::make_unique<CallOnAThread>(r, held);
  std::thread clearer([&] { EXPECT_EQ(r.clear(), CallOutcome::Done); });
  // Once both are unregistered the clear waits for the unheld call (it holds the lock until then).
  EXPECT_TRUE(waitUntil([&] { return r.size() == 0; }));
  const std::thread::id endingThread = ending->threadId();
  ending.reset();
  EXPECT_EQ(log.runs.load(), 1);
  EXPECT_EQ(log.thread, endingThread);
  waited.reset();
  clearer.join();
  EXPECT_EQ(log.runs.load(), 1);
}

// From inside a call the caller's own calls are not waited for; one that is not registered is
// not found; a thread inside calls of two registries at once is seen in both.
TEST(CallbackCalls, OwnCallsAreExcludedAndAThreadMayBeInsideSeveralRegistries) {
  CallRegistry<Handler> outer, inner;
  Handler a, b;
  outer.add(&a);
  inner.add(&b);
  EXPECT_EQ(outer.remove(&b), CallOutcome::NotRegistered);
  Event innerEnded, outerRemoved;
  std::thread t([&] {
    CallRegistryBase::Call o(outer, &a);
    {
      CallRegistryBase::Call i(inner, &b);
      EXPECT_TRUE(inner.inCall(&b));
      EXPECT_TRUE(outer.inCall(&a));
    }
    EXPECT_FALSE(inner.inCall(&b));
    EXPECT_EQ(inner.remove(&b), CallOutcome::Done);  // not inside it any more, no one else is
    innerEnded.set();
    outerRemoved.wait();
  });
  ASSERT_TRUE(innerEnded.wait());
  // Another thread removing the outer handler waits for the outer call.
  std::atomic<bool> returned{false};
  std::thread remover([&] {
    EXPECT_EQ(outer.remove(&a), CallOutcome::Done);
    returned = true;
  });
  EXPECT_TRUE(waitUntil([&] { return outer.waitersForTesting(&a) == 1; }));
  EXPECT_FALSE(returned);
  outerRemoved.set();
  t.join();
  remover.join();
  EXPECT_TRUE(returned);

  // A handler removing itself from inside its own call returns at once.
  outer.add(&a);
  {
    CallRegistryBase::Call o(outer, &a);
    EXPECT_EQ(outer.remove(&a), CallOutcome::Done);
    EXPECT_TRUE(outer.inCall(&a));
  }
  EXPECT_FALSE(outer.inCall(&a));
}

// Waits that would form a cycle, directly or through a further thread and registry: whichever
// removal would close it is refused at once and changes nothing; the others go on once it returns.
TEST(CallbackCalls, TheRemovalThatWouldCloseACycleOfWaitsIsRefused) {
  for (size_t length : {2u, 3u}) {
    SCOPED_TRACE(std::to_string(length) + " threads");
    std::vector<CallRegistry<Handler>> registries(length);
    std::vector<Handler> handlers(length);
    for (size_t i = 0; i < length; ++i) registries[i].add(&handlers[i]);
    std::mutex mutex;
    std::condition_variable cv;
    size_t inside = 0;
    std::vector<CallOutcome> outcomes(length, CallOutcome::NotRegistered);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < length; ++i)
      threads.emplace_back([&, i] {
        const size_t next = (i + 1) % length;
        CallRegistryBase::Call call(registries[i], &handlers[i]);
        {
          std::unique_lock<std::mutex> lock(mutex);
          ++inside;
          cv.notify_all();
          cv.wait(lock, [&] { return inside == length; });
        }
        outcomes[i] = registries[next].remove(&handlers[next]);
      });
    for (std::thread& t : threads) t.join();
    size_t refused = 0;
    for (size_t i = 0; i < length; ++i) {
      const size_t next = (i + 1) % length;
      if (outcomes[i] == CallOutcome::Refused) {
        ++refused;
        EXPECT_TRUE(registries[next].contains(&handlers[next]));
      } else {
        EXPECT_EQ(outcomes[i], CallOutcome::Done);
        EXPECT_FALSE(registries[next].contains(&handlers[next]));
      }
    }
    EXPECT_EQ(refused, 1u);
  }
}

// An object the library frees itself: its calls (and the work reserved for it) keep it, and the
// last of them to end disposes of it; reserved work counts as a call in flight.
TEST(CallbackCalls, ARetiredKeyIsDisposedOfByItsLastCall) {
  CallRegistryBase objects;
  Handler object;
  objects.add(&object);
  EXPECT_FALSE(objects.hasCallsInFlight(&object));
  CallRegistryBase::Reservation queued = objects.reserve(&object);
  ASSERT_TRUE(queued);
  EXPECT_TRUE(objects.hasCallsInFlight(&object));
  std::atomic<int> disposed{0};
  std::thread::id disposer;
  Event inside, retired;
  std::thread worker([&] {
    CallRegistryBase::Call call(std::move(queued));
    EXPECT_TRUE(call);
    EXPECT_TRUE(objects.inCall(&object));
    inside.set();
    retired.wait();
  });
  ASSERT_TRUE(inside.wait());
  EXPECT_TRUE(objects.retire(&object, [&] {
    ++disposed;
    disposer = std::this_thread::get_id();
  }));
  EXPECT_EQ(disposed.load(), 0);
  EXPECT_FALSE(objects.reserve(&object)) << "no work is queued for a retired object";
  const std::thread::id workerId = worker.get_id();
  retired.set();
  worker.join();
  EXPECT_EQ(disposed.load(), 1);
  EXPECT_EQ(disposer, workerId);
  // Without calls in flight, retiring disposes at once.
  objects.add(&object);
  EXPECT_TRUE(objects.retire(&object, [&] { ++disposed; }));
  EXPECT_EQ(disposed.load(), 2);
  EXPECT_FALSE(objects.retire(&object, [&] { ++disposed; }));
}

// A walk over the handlers: each in registration order, a handler removed meanwhile is skipped and
// one added meanwhile is visited; waiting for a key's calls leaves it registered.
TEST(CallbackCalls, AWalkSeesChangesMadeDuringItAndWaitingLeavesTheKeyRegistered) {
  CallRegistry<Handler> r;
  Handler h[4];
  for (int i = 0; i < 4; ++i) h[i].id = i;
  r.add(&h[0]);
  r.add(&h[1]);
  r.add(&h[2]);
  EXPECT_FALSE(r.add(&h[1]));
  std::vector<int> visited;
  r.forEach([&](Handler* x) {
    visited.push_back(x->id);
    if (x->id == 0) {
      EXPECT_EQ(r.remove(&h[1]), CallOutcome::Done);
      r.add(&h[3]);
    }
  });
  EXPECT_EQ(visited, (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(r.size(), 3u);

  CallOnAThread call(r, h[2]);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_EQ(r.waitForCalls(&h[2]), CallOutcome::Done);
    returned = true;
  });
  EXPECT_TRUE(waitUntil([&] { return r.waitersForTesting(&h[2]) == 1; }));
  EXPECT_FALSE(returned);
  call.release.set();
  waiter.join();
  EXPECT_TRUE(r.contains(&h[2]));
}

// Every thread that ends some work waits for it: waiting for the calls of a key that another
// thread's removal took away still waits for the call in flight. Clearing without waiting waits
// for no call, and a held key's release still runs after its last call.
TEST(CallbackCalls, WaitingCoversAKeyTakenAwayAndClearingWithoutWaitingWaitsForNone) {
  CallRegistry<Handler> r;
  Handler h, held;
  r.add(&h);
  {
    CallOnAThread call(r, h);
    std::thread remover([&] {
      EXPECT_EQ(r.remove(&h), CallOutcome::Done);
      EXPECT_TRUE(call.ended);
    });
    EXPECT_TRUE(waitUntil([&] { return !r.contains(&h); }));
    std::thread waiter([&] {
      EXPECT_EQ(r.waitForCalls(&h), CallOutcome::NotRegistered);
      EXPECT_TRUE(call.ended) << "returned while a call of the key taken away was in flight";
    });
    EXPECT_TRUE(waitUntil([&] { return r.waitersForTesting(&h) == 2; }));
    call.join();
    remover.join();
    waiter.join();
  }
  EXPECT_EQ(r.waitForCalls(&h), CallOutcome::NotRegistered);

  std::atomic<int> released{0};
  r.add(&h);
  r.add(&held, [&] { ++released; });
  CallOnAThread unheldCall(r, h), heldCall(r, held);
  r.clearWithoutWaiting();
  EXPECT_FALSE(unheldCall.ended);
  EXPECT_FALSE(heldCall.ended);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(released.load(), 0);
  heldCall.join();
  EXPECT_EQ(released.load(), 1);
  unheldCall.join();
}

// A reservation its maker holds, not handed on, is that thread's own: a wait of that thread for it
// would wait for itself, and a wait of another thread for it, while the maker waits for that one,
// would close a cycle. Both are refused and change nothing. Handed on, it is waited for.
TEST(CallbackCalls, WaitingForAReservationItsMakerHoldsIsRefusedAsACycle) {
  Handler replacement;
  const struct {
    const char* what;
    std::function<CallOutcome(CallRegistry<Handler>&, Handler&)> wait;
    CallOutcome once;  // after the reservation ended
  } cases[] = {
      {"remove", [](CallRegistry<Handler>& r, Handler& h) { return r.remove(&h); }, CallOutcome::Done},
      {"clear", [](CallRegistry<Handler>& r, Handler&) { return r.clear(); }, CallOutcome::Done},
      {"replace", [&](CallRegistry<Handler>& r, Handler&) { return r.replace(&replacement); }, CallOutcome::Done},
      {"wait for calls", [](CallRegistry<Handler>& r, Handler& h) { return r.waitForCalls(&h); }, CallOutcome::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CallRegistry<Handler> r;
    Handler h;
    r.add(&h);
    {
      CallRegistryBase::Reservation mine = r.reserve(&h);
      EXPECT_EQ(c.wait(r, h), CallOutcome::Refused);
      EXPECT_TRUE(r.contains(&h));
      CallRegistryBase::Call call(std::move(mine));  // entered by its maker: a call as any other
      EXPECT_TRUE(call);
    }
    EXPECT_EQ(c.wait(r, h), c.once);
  }

  // Through another thread: this one waits for the calls of j, which the other is inside, while it
  // holds a reservation of h; the other's removal of h would close the cycle.
  CallRegistry<Handler> r;
  Handler h, j;
  r.add(&h);
  r.add(&j);
  {
    CallRegistryBase::Reservation mine = r.reserve(&h);
    CallOutcome removed = CallOutcome::Done;
    Event insideJ;
    std::thread other([&] {
      CallRegistryBase::Call call(r, &j);
      insideJ.set();
      EXPECT_TRUE(waitUntil([&] { return r.waitersForTesting(&j) == 1; }));
      removed = r.remove(&h);
    });
    ASSERT_TRUE(insideJ.wait());
    EXPECT_EQ(r.waitForCalls(&j), CallOutcome::Done);
    other.join();
    EXPECT_EQ(removed, CallOutcome::Refused);
    EXPECT_TRUE(r.contains(&h));
  }

  // Handed on to a thread that enters it later: its maker's wait waits for it.
  CallRegistryBase::Reservation queued = r.reserve(&h);
  queued.handOn();
  std::atomic<bool> ended{false};
  std::thread worker([&, reserved = std::move(queued)]() mutable {
    EXPECT_TRUE(waitUntil([&] { return r.waitersForTesting(&h) == 1; }));
    CallRegistryBase::Call call(std::move(reserved));
    ended = true;  // the call ends just after
  });
  EXPECT_EQ(r.waitForCalls(&h), CallOutcome::Done);
  EXPECT_TRUE(ended);
  worker.join();
}

// However a reservation is moved, it stays its maker's own until handed on: each wait of the maker
// for it is refused while it is kept so, and done once it ended. Retiring waits for nothing: the
// disposal comes with the reservation's end.
TEST(CallbackCalls, AMovedReservationStaysItsMakersOwnUntilHandedOn) {
  using Reservation = CallRegistryBase::Reservation;
  using Act = std::function<void()>;
  Handler other, replacement;
  const struct {
    const char* what;
    // Keeps made in the maker's stack in its own way while act runs; it ends on return.
    std::function<void(CallRegistry<Handler>&, Reservation&, const Act&)> keep;
  } ways[] = {
      {"move-constructed", [](CallRegistry<Handler>&, Reservation& made, const Act& act) {
         Reservation moved = std::move(made);
         act();
       }},
      {"passed by value", [](CallRegistry<Handler>&, Reservation& made, const Act& act) {
         [&](Reservation) { act(); }(std::move(made));
       }},
      {"move-assigned", [](CallRegistry<Handler>&, Reservation& made, const Act& act) {
         Reservation moved;
         moved = std::move(made);
         act();
       }},
      {"move-assigned over another key's", [&](CallRegistry<Handler>& r, Reservation& made, const Act& act) {
         Reservation moved = r.reserve(&other);
         ASSERT_TRUE(r.hasCallsInFlight(&other));
         moved = std::move(made);
         EXPECT_FALSE(r.hasCallsInFlight(&other)) << "the reservation moved over did not end";
         act();
       }},
      {"moved onto itself", [](CallRegistry<Handler>&, Reservation& made, const Act& act) {
         Reservation& same = made;
         made = std::move(same);
         EXPECT_TRUE(made);
         act();
         made = Reservation();
       }},
      {"emplaced in an optional", [](CallRegistry<Handler>&, Reservation& made, const Act& act) {
         std::optional<Reservation> kept;
         kept.emplace(std::move(made));
         act();
       }},
      {"moved to another thread", [](CallRegistry<Handler>&, Reservation& made, const Act& act) {
         Event acted;
         std::thread holder([&acted, mine = std::move(made)] { acted.wait(); });
         act();
         acted.set();
         holder.join();
       }},
  };
  const struct {
    const char* what;
    std::function<CallOutcome(CallRegistry<Handler>&, Handler&)> wait;
  } waits[] = {
      {"remove", [](CallRegistry<Handler>& r, Handler& h) { return r.remove(&h); }},
      {"clear", [](CallRegistry<Handler>& r, Handler&) { return r.clear(); }},
      {"replace", [&](CallRegistry<Handler>& r, Handler&) { return r.replace(&replacement); }},
      {"wait for calls", [](CallRegistry<Handler>& r, Handler& h) { return r.waitForCalls(&h); }},
  };
  for (const auto& way : ways) {
    for (const auto& w : waits) {
      SCOPED_TRACE(std::string(way.what) + ", " + w.what);
      CallRegistry<Handler> r;
      Handler h;
      r.add(&h);
      r.add(&other);
      {
        Reservation made = r.reserve(&h);
        way.keep(r, made, [&] {
          EXPECT_EQ(w.wait(r, h), CallOutcome::Refused);
          EXPECT_TRUE(r.contains(&h));
        });
        EXPECT_FALSE(r.hasCallsInFlight(&h));
      }
      EXPECT_EQ(w.wait(r, h), CallOutcome::Done);
    }
    SCOPED_TRACE(std::string(way.what) + ", retire");
    CallRegistry<Handler> r;
    Handler h;
    r.add(&h);
    r.add(&other);
    int disposed = 0;
    Reservation made = r.reserve(&h);
    way.keep(r, made, [&] {
      EXPECT_TRUE(r.retire(&h, [&] { ++disposed; }));
      EXPECT_EQ(disposed, 0);
    });
    EXPECT_EQ(disposed, 1);
  }
}

// A thread whose thread-locals are gone (a thread_local's destructor as the thread ends, a static
// object's destructor once exit() has destroyed the main thread's) calls and waits as any other:
// each case in a child process, so that a crash there is a failure of its own.
TEST(CallbackCalls, AThreadWhoseThreadLocalsAreGoneCallsAndWaitsAsAnyOther) {
  for (const char* mode : {"thread-exit", "process-exit"})
    EXPECT_EQ(childprocess::run(KV_CALLS_TEARDOWN_CHILD, mode), "exit code 0") << mode;
}
