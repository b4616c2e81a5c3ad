/*
 * Checks how the callback manager keeps its list of handlers and delivers events to it, first on
 * one thread, then with handlers that change the list during delivery, and last with several
 * threads at once. Handlers log or count what reaches them, and the tests compare that with the
 * expected calls. Tests in which a locking mistake could hang run under runWithTimeout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fluxgrid/callbackmanagergorv.h"
#include "service_testutil.h"

using servicetest::runWithTimeout;

namespace {

// A host handler that logs what reaches it; optional actions run inside the callback.
struct Handler : KvGorvCallback {
  explicit Handler(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  void onGorvProcessingDone(const KvDeviceId* id, int resultCode) override {
    // An entry reads name:id:code, such as "a:7:3".
    log->push_back(name + ":" + std::to_string(id->m_deviceId) + ":" + std::to_string(resultCode));
    // Runs after the entry is logged, so a handler that removes itself still shows in the log.
    if (action) action();
  }
  void onGorvError(const KvDeviceId* id, KvResultValue code, const KvString* text) override {
    ASSERT_NE(text, nullptr);
    log->push_back(name + ":error:" + std::to_string(id->m_deviceId) + ":" + std::to_string(code) + ":" +
                   text->toStdString());
  }
  // Borrowed from the test and written without a lock, so this handler suits only tests that
  // deliver on one thread.
  std::vector<std::string>* log;
  std::string name;
  std::function<void()> action;
};

KvDeviceId idOf(uint64_t n) {
  KvDeviceId id;
  id.m_deviceId = n;
  return id;
}

}  // namespace

TEST(CallbackManagerGorv, RegistrationOrderDuplicatesAndNullEntries) {
  std::vector<std::string> log;
  CallbackManagerGorv manager;
  Handler a(&log, "a"), b(&log, "b"), c(&log, "c");
  // The handler stays registered and counted, but the delivery has to skip it, so "c" is missing
  // from the first expected log.
  c.m_onGorvProcessingDone = nullptr;  // a host table without this entry
  manager.addCallbackHandler(&a, false);
  manager.addCallbackHandler(&b, false);
  manager.addCallbackHandler(&a, false);
  manager.addCallbackHandler(&c, true);
  manager.addCallbackHandler(nullptr, false);
  // Five adds leave three handlers: the second a and the null are ignored, and a keeps its first
  // place.
  EXPECT_EQ(manager.handlerCount(), 3u);
  const KvDeviceId id = idOf(7);
  manager.onGorvProcessingDone(&id, 3);
  EXPECT_EQ(log, (std::vector<std::string>{"a:7:3", "b:7:3"}));

  log.clear();
  Handler notRegistered(&log, "x");
  EXPECT_TRUE(manager.removeCallbackHandler(&notRegistered, false));  // called no more: done
  EXPECT_FALSE(manager.removeCallbackHandler(nullptr, false));        // refused, as every null argument
  EXPECT_EQ(manager.handlerCount(), 3u);
  manager.removeCallbackHandler(&a, false);
  // Handler c still has its error entry, so it is called here, after b. The 259 in the log is this
  // code.
  manager.onGorvError(&id, KRV_TIMEOUTNODATA, nullptr);  // no text: every handler gets an empty one
  EXPECT_EQ(log, (std::vector<std::string>{"b:error:7:259:", "c:error:7:259:"}));
  manager.clearCallbackHandlers(false);
  log.clear();
  manager.onGorvProcessingDone(&id, 1);
  EXPECT_TRUE(log.empty());
}

TEST(CallbackManagerGorv, HandlersMayRemoveThemselvesAndOthersDuringDelivery) {
  runWithTimeout([] {
    std::vector<std::string> log;
    CallbackManagerGorv manager;
    Handler a(&log, "a"), b(&log, "b"), c(&log, "c"), d(&log, "d");
    for (Handler* h : {&a, &b, &c, &d}) manager.addCallbackHandler(h, false);
    // Delivery is at b when this runs: b's removal must not disturb the walk, and c, still ahead,
    // must be passed over while d is reached.
    b.action = [&] {
      manager.removeCallbackHandler(&b, false);  // itself
      manager.removeCallbackHandler(&c, false);  // one not yet called
    };
    // Adding a again must not move it behind d, which the second delivery's order would show.
    a.action = [&] { manager.addCallbackHandler(&a, false); };  // already there: no change
    const KvDeviceId id = idOf(1);
    manager.onGorvProcessingDone(&id, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"a:1:0", "b:1:0", "d:1:0"}));
    log.clear();
    manager.onGorvProcessingDone(&id, 2);
    EXPECT_EQ(log, (std::vector<std::string>{"a:1:2", "d:1:2"}));
  });
}

TEST(CallbackManagerGorv, ConcurrentDeliveryAndRegistration) {
  runWithTimeout([] {
    // Atomic, because three threads raise events at the same time.
    std::atomic<int> calls{0};
    struct Counter : KvGorvCallback {
      explicit Counter(std::atomic<int>* n) : n(n) {}
      void onGorvScanDone(const KvDeviceIdArray*) override { ++*n; }
      std::atomic<int>* n;
    };
    CallbackManagerGorv manager;
    Counter fixed(&calls), flapping(&calls);
    manager.addCallbackHandler(&fixed, false);
    std::vector<std::thread> raisers;
    for (int t = 0; t < 3; ++t)
      raisers.emplace_back([&] {
        KvDeviceIdArray none;
        for (int i = 0; i < 300; ++i) manager.onGorvScanDone(&none);
      });
    for (int i = 0; i < 300; ++i) {
      // The list changes while the raisers walk it; each round ends with the handler removed, so
      // only fixed is left at the end.
      manager.addCallbackHandler(&flapping, false);
      manager.removeCallbackHandler(&flapping, false);
    }
    for (auto& t : raisers) t.join();
    // The fixed handler alone gets 3 x 300 = 900 calls. How often flapping is caught while
    // registered depends on timing, so there is no upper limit.
    EXPECT_GE(calls.load(), 900);
    EXPECT_EQ(manager.handlerCount(), 1u);
  });
}

TEST(CallbackManagerGorv, HandlersOnTwoThreadsChangeRegistrationsAtOnce) {
  runWithTimeout([] {
    // Holds each delivery until both threads are inside the handler, then changes the list from
    // both.
    struct Meeting : KvGorvCallback {
      std::atomic<int> inside{0};
      std::function<void()> then;
      void onGorvScanDone(const KvDeviceIdArray*) override {
        ++inside;
        while (inside.load() < 2) std::this_thread::yield();  // both threads are inside a callback
        then();
      }
    };
    struct Counter : KvGorvCallback {
      std::atomic<int> calls{0};
      void onGorvScanDone(const KvDeviceIdArray*) override { ++calls; }
    };
    CallbackManagerGorv manager;
    Meeting meeting;
    Counter removed, added;
    // Must come before removed: each thread then finishes the removal before its delivery could
    // get to that handler.
    manager.addCallbackHandler(&meeting, false);
    manager.addCallbackHandler(&removed, false);
    // Each waiting for the other's callback to end before changing the list would wait for ever.
    meeting.then = [&] {
      // Both threads run this pair, so one of them removes a handler already gone and adds one
      // already there; neither may count twice.
      manager.removeCallbackHandler(&removed, false);
      manager.addCallbackHandler(&added, false);
    };
    std::vector<std::thread> raisers;
    for (int t = 0; t < 2; ++t)
      raisers.emplace_back([&] {
        KvDeviceIdArray none;
        manager.onGorvScanDone(&none);
      });
    for (auto& t : raisers) t.join();
    EXPECT_EQ(removed.calls.load(), 0);
    // Left are meeting and added.
    EXPECT_EQ(manager.handlerCount(), 2u);
    KvDeviceIdArray none;
    // Whether the two deliveries under way already reached the new handler is left open, so only
    // the growth by the next event is checked. That event does not wait in meeting, as inside is
    // already 2.
    const int before = added.calls.load();
    manager.onGorvScanDone(&none);
    EXPECT_EQ(added.calls.load(), before + 1);
  });
}
