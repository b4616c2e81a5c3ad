// Several host threads on one manager or sensor, and SDK threads that end inside a handler.
#include <pthread.h>

#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include "childprocess.h"
#include "crossingcalls.h"
#include "zelsdk_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;


size_t connects(Recorder& recorder) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  size_t n = 0;
  for (const StateChange& s : recorder.states) n += s.newState == KDS_Config && s.oldState == KDS_Initial;
  return n;
}

}  // namespace

// The way an interpreter ends a thread that waits for its lock during shutdown: the thread's
// stack unwinds through the delivery, which must neither swallow that (the process aborts) nor
// leave the delivery counted (removing a handler would wait for ever).
TEST_F(SdkTest, SensorThreadEndedInsideAHandlerUnwindsThroughTheDelivery) {
  start("sensors=2;connect-ms=10;advertise-ms=2");
  auto devices = connect(2);
  ASSERT_EQ(devices.size(), 2u);
  const std::string ended = devices[0]->bluetoothAddress().toStdString();
  std::atomic<bool> once{false};
  recorder.set(recorder.onLive, [&](KvZelDevice* d, const KvDataPacket*) {
    if (d->bluetoothAddress().toStdString() == ended && !once.exchange(true)) pthread_exit(nullptr);
  });
  for (KvZelDevice* d : devices) ASSERT_TRUE(d->startMeasurement(KvPayloadMode_CustomMode4));
  ASSERT_TRUE(recorder.waitFor([&] { return once && recorder.packetsOf(devices[1]->bluetoothAddress().toStdString()) >= 5; }));
  recorder.set(recorder.onLive, nullptr);
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_EQ(recorder.packetsOf(ended), 0u);
  }
  KvZelCallback extra;
  manager->addKvZelCallbackHandler(&extra);
  manager->removeKvZelCallbackHandler(&extra);  // returns: no delivery is left counted
  manager->close();
  EXPECT_FALSE(devices[1]->isValid());
}

// Threads that open the same port at once: one connects, the others wait for it and share its
// outcome; the sensor connects once.
TEST_F(SdkTest, ConcurrentOpensOfOnePortConnectOnceAndAllSucceed) {
  start("sensors=1;connect-ms=100;advertise-ms=2");
  const KvPortInfo port = firstPort();
  std::vector<std::future<bool>> opens;
  for (int i = 0; i < 4; ++i)
    opens.push_back(std::async(std::launch::async, [&] {
      KvPortInfo mine(port);
      return manager->openPort(mine);
    }));
  for (auto& f : opens) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "openPort hangs";
    EXPECT_TRUE(f.get());
  }
  EXPECT_EQ(connects(recorder), 1u);
  KvZelDevice* d = manager->device(port.deviceId());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->startMeasurement(KvPayloadMode_CustomMode4));
  EXPECT_TRUE(recorder.waitFor([&] { return !recorder.packets.empty(); }));
}

// Opening from the sensor's own callback while it connects cannot wait for itself: refused.
// Closing from there makes the waiting open give up.
TEST_F(SdkTest, OpenOrCloseFromTheConnectingSensorsOwnCallback) {
  start("sensors=1;connect-ms=20;advertise-ms=2");
  KvPortInfo port = firstPort();
  std::atomic<int> inner{-1};
  std::string innerText;
  recorder.set(recorder.onState, [&](KvZelDevice*, KvDeviceState s) {
    if (s != KDS_Config || inner >= 0) return;
    KvPortInfo same(port);
    inner = manager->openPort(same) ? 1 : 0;
    innerText = manager->lastResultText().toStdString();
  });
  EXPECT_TRUE(manager->openPort(port));
  recorder.set(recorder.onState, nullptr);
  EXPECT_EQ(inner.load(), 0);
  EXPECT_NE(innerText.find("own callback"), std::string::npos) << innerText;

  manager->closePort(port);
  recorder.set(recorder.onState, [&](KvZelDevice*, KvDeviceState s) {
    if (s == KDS_Config) manager->closePort(port);
  });
  EXPECT_FALSE(manager->openPort(port));
  EXPECT_NE(manager->lastResultText().toStdString().find("closed while connecting"), std::string::npos)
      << manager->lastResultText().toStdString();
  recorder.set(recorder.onState, nullptr);
  EXPECT_TRUE(manager->openPort(port));
}

// Opens and closes of one sensor from several threads at once: every call returns, and the
// sensor ends up usable.
TEST_F(SdkTest, OpensAndClosesFromSeveralThreadsAllReturn) {
  start("sensors=1;connect-ms=5;advertise-ms=2");
  const KvPortInfo port = firstPort();
  std::vector<std::future<void>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      KvPortInfo mine(port);
      for (int i = 0; i < 15; ++i) {
        if ((i + t) % 2 == 0)
          manager->openPort(mine);
        else
          manager->closePort(mine);
      }
    }));
  }
  for (auto& w : workers) ASSERT_EQ(w.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "hangs";
  manager->closePort(port);
  KvPortInfo again(port);
  ASSERT_TRUE(manager->openPort(again)) << manager->lastResultText().toStdString();
  ASSERT_NE(manager->device(port.deviceId()), nullptr);
  EXPECT_TRUE(manager->device(port.deviceId())->startMeasurement(KvPayloadMode_CustomMode4));
}

// A second thread that disables detection while the first waits for an advertisement in
// progress returns only once that advertisement was delivered, as the first does.
TEST_F(SdkTest, EveryDisableReturnsAfterTheAdvertisementInProgress) {
  start("sensors=2;connect-ms=5;advertise-ms=2");
  std::atomic<bool> inside{false};
  std::atomic<int64_t> leftAt{0};
  recorder.set(recorder.onAd, [&](const KvPortInfo*) {
    if (inside.exchange(true)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    leftAt = Clock::now().time_since_epoch().count();
  });
  ASSERT_TRUE(manager->enableDeviceDetection());
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto disable = [&] {
    manager->disableDeviceDetection();
    return Clock::now().time_since_epoch().count();
  };
  auto first = std::async(std::launch::async, disable);
  auto second = std::async(std::launch::async, disable);
  const int64_t a = first.get(), b = second.get();
  recorder.set(recorder.onAd, nullptr);
  ASSERT_NE(leftAt.load(), 0);
  EXPECT_GE(a, leftAt.load());
  EXPECT_GE(b, leftAt.load());
}

// A handler removed by another during a delivery is not called by the rest of that delivery.
TEST_F(SdkTest, AHandlerRemovedDuringADeliveryIsSkippedByTheRestOfIt) {
  start("sensors=1;connect-ms=10;advertise-ms=2");
  auto devices = connect(1);
  ASSERT_EQ(devices.size(), 1u);

  struct Counting : KvZelCallback {
    std::atomic<int> calls{0};
    std::function<void()> act;
    void onLiveDataAvailable(KvZelDevice*, const KvDataPacket*) override {
      ++calls;
      if (auto f = std::exchange(act, nullptr)) f();
    }
  };
  Counting remover, removed;
  std::atomic<int> removedCallsAtRemoval{-1};
  remover.act = [&] {
    manager->removeKvZelCallbackHandler(&removed);
    removedCallsAtRemoval = removed.calls.load();
  };
  // Only the sensor's own deliveries, with the remover first.
  devices[0]->addKvZelCallbackHandler(&remover);
  devices[0]->addKvZelCallbackHandler(&removed);
  ASSERT_TRUE(devices[0]->startMeasurement(KvPayloadMode_CustomMode4));
  ASSERT_TRUE(recorder.waitFor([&] { return removedCallsAtRemoval >= 0 && remover.calls > 5; }));
  EXPECT_EQ(removed.calls.load(), removedCallsAtRemoval.load());
  EXPECT_EQ(removedCallsAtRemoval.load(), 0);
  devices[0]->removeKvZelCallbackHandler(&remover);
  manager->close();
}

namespace {

/// Two handlers that meet inside their first live calls (on two sensor threads) and then each
/// remove the other (crossingcalls.h).
struct Remover : KvZelCallback, crossing::Side {
  std::function<int(Remover*)> remove;

  void onLiveDataAvailable(KvZelDevice*, const KvDataPacket*) override {
    firstCall([this] { return remove(static_cast<Remover*>(partner)); }, KRV_OK);
  }
};

}  // namespace

// The promise of a removal: once it returns KRV_OK, the removed handler runs on no other thread, so
// it may be destroyed. Two handlers that remove each other from their calls would each wait for the
// other: one removal is refused (KRV_INVALIDOPERATION, the handler stays registered) and the other
// returns once the refused one's call has ended. So on two sensors of one manager, and across two
// managers.
TEST_F(SdkTest, HandlersRemovingEachOtherFromTheirCallsOneIsRefusedTheOtherWaits) {
  enum Case { OneManager, TwoManagers };
  for (Case c : {OneManager, TwoManagers}) {
    SCOPED_TRACE(c == OneManager ? "two sensors of one manager" : "two managers");
    recorder.clear();
    start("sensors=2;connect-ms=10;advertise-ms=2");
    Recorder otherRecorder;
    std::unique_ptr<KvZelConnectionManager> other;
    std::vector<KvZelDevice*> devices;
    KvZelConnectionManager* owners[2] = {manager.get(), manager.get()};
    if (c == OneManager) {
      devices = connect(2);
    } else {
      devices = connect(1);
      other.reset(KvZelConnectionManager::construct());
      ASSERT_NE(other, nullptr);
      other->addKvZelCallbackHandler(&otherRecorder);
      const std::vector<KvZelDevice*> more = connect(*other, otherRecorder, 1);
      devices.insert(devices.end(), more.begin(), more.end());
      owners[1] = other.get();
    }
    ASSERT_EQ(devices.size(), 2u);
    crossing::Meeting meeting;
    Remover removers[2];
    crossing::pair(meeting, removers[0], removers[1]);
    for (int i = 0; i < 2; ++i) {
      KvZelConnectionManager* partnersOwner = owners[1 - i];
      removers[i].remove = [partnersOwner](Remover* partner) {
        return KvZelConnectionManager_removeKvZelCallbackHandler(partnersOwner, partner, 1);
      };
      if (c == OneManager)
        devices[i]->addKvZelCallbackHandler(&removers[i]);
      else
        owners[i]->addKvZelCallbackHandler(&removers[i]);
    }
    for (KvZelDevice* d : devices) ASSERT_TRUE(d->startMeasurement(KvPayloadMode_CustomMode4));
    EXPECT_TRUE(meeting.bothActedThenLetGo()) << "a removal hangs";
    int done = 0;
    for (Remover& r : removers) {
      if (r.result == KRV_OK) {
        ++done;
        EXPECT_FALSE(r.partnerRunningAtReturn) << "a removal returned while the removed handler still ran";
      } else {
        EXPECT_EQ(r.result.load(), KRV_INVALIDOPERATION);
      }
    }
    EXPECT_EQ(done, 1);
    for (KvZelConnectionManager* m : {manager.get(), other.get()})
      if (m) {
        m->close();
        KvZelConnectionManager_clearKvZelCallbackHandlers(m, 1);
      }
    other.reset();
    TearDown();
  }
}

// A thread inside deliveries of two managers at once: a removal on the outer one, after the inner
// delivery has ended, excludes the caller's own call (it would otherwise wait for itself).
TEST_F(SdkTest, ARemovalAfterANestedDeliveryOfAnotherManagerDoesNotWaitForItsOwnCall) {
  start("sensors=1;connect-ms=10;advertise-ms=2");
  auto devices = connect(1);
  ASSERT_EQ(devices.size(), 1u);
  Recorder otherRecorder;
  std::unique_ptr<KvZelConnectionManager> other(KvZelConnectionManager::construct());
  ASSERT_NE(other, nullptr);
  other->addKvZelCallbackHandler(&otherRecorder);
  const std::vector<KvZelDevice*> inner = connect(*other, otherRecorder, 1);
  ASSERT_EQ(inner.size(), 1u);

  KvZelCallback bystander;
  manager->addKvZelCallbackHandler(&bystander);
  std::atomic<int> removal{-1};
  recorder.set(recorder.onLive, [&](KvZelDevice*, const KvDataPacket*) {
    if (removal != -1) return;
    removal = -2;
    inner[0]->startMeasurement(KvPayloadMode_CustomMode4);  // delivered here, by the other manager
    removal = KvZelConnectionManager_removeKvZelCallbackHandler(manager.get(), &bystander, 1);
  });
  ASSERT_TRUE(devices[0]->startMeasurement(KvPayloadMode_CustomMode4));
  EXPECT_TRUE(recorder.waitFor([&] { return removal >= 0; })) << "the removal waits for its own call";
  recorder.set(recorder.onLive, nullptr);
  EXPECT_EQ(removal.load(), KRV_OK);
  other->close();
  KvZelConnectionManager_clearKvZelCallbackHandlers(other.get(), 1);
}

namespace {

/// A host's reference handed over with a held add: counts its releases and notes the thread of
/// the last one and what had happened by then.
struct HostReference {
  std::mutex mutex;
  std::condition_variable cv;
  int releases = 0;
  std::thread::id thread;
  std::vector<std::string> events;  // "called" by the handler, "released" by the SDK

  static void release(void* context) {
    auto* self = static_cast<HostReference*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->releases;
    self->thread = std::this_thread::get_id();
    self->events.push_back("released");
    self->cv.notify_all();
  }
  void note(const char* event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    cv.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return releases;
  }
  bool waitForRelease() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return releases > 0; });
  }
};

/// A handler whose host object is gone once its reference has been released: a call after that
/// is the use after free the held form exists to prevent.
struct HostHandler : KvZelCallback {
  HostReference* reference = nullptr;
  void onLiveDataAvailable(KvZelDevice*, const KvDataPacket*) override {
    EXPECT_EQ(reference->count(), 0) << "called after its reference was given back";
    reference->note("called");
  }
};

/// Holds the first live delivery to one table after its call has begun, before its entry runs.
struct DeliveryGate {
  std::mutex mutex;
  std::condition_variable cv;
  const KvZelCallbackPlainC* table = nullptr;
  bool inside = false, go = false;
  std::thread::id thread;

  static void hook(const KvZelCallbackPlainC* table, const char* what, void* context) {
    auto* self = static_cast<DeliveryGate*>(context);
    if (table != self->table || std::string(what) != "onLiveDataAvailable") return;
    std::unique_lock<std::mutex> lock(self->mutex);
    if (self->inside) return;
    self->inside = true;
    self->thread = std::this_thread::get_id();
    self->cv.notify_all();
    self->cv.wait(lock, [&] { return self->go; });
  }
  bool waitInside() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside; });
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(mutex);
    go = true;
    cv.notify_all();
  }
};

}  // namespace

// The window of a held registration: a delivery has begun its call through the registration and is
// about to call the table when another thread ends the registration. The ending returns at once,
// the host's reference stays with the registration until that call has returned, and the SDK then
// gives it back on the delivering thread, once; the handler is not called again.
TEST_F(SdkTest, AHeldHandlerEndedWhileADeliveryIsAboutToCallItIsReleasedAfterThatCall) {
  KvZelCallback other;
  struct Case {
    const char* what;
    std::function<int(KvZelConnectionManager*, KvZelDevice*, HostHandler*)> end;
  } cases[] = {
      {"removed from its device",
       [](KvZelConnectionManager*, KvZelDevice* d, HostHandler* h) { return KvZelDevice_removeKvZelCallbackHandler(d, h, 1); }},
      {"its device cleared",
       [](KvZelConnectionManager*, KvZelDevice* d, HostHandler*) { return KvZelDevice_clearKvZelCallbackHandlers(d, 1); }},
      {"replaced on its device",
       [&other](KvZelConnectionManager*, KvZelDevice* d, HostHandler*) {
         const int result = KvZelDevice_addKvZelCallbackHandler(d, &other, 0);
         KvZelDevice_removeKvZelCallbackHandler(d, &other, 1);
         return result;
       }},
      {"removed along the manager's chain",
       [](KvZelConnectionManager* m, KvZelDevice*, HostHandler* h) {
         return KvZelConnectionManager_removeKvZelCallbackHandler(m, h, 1);
       }},
  };
  start("sensors=1;connect-ms=10;advertise-ms=2");
  auto devices = connect(1);
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_TRUE(devices[0]->startMeasurement(KvPayloadMode_CustomMode4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostReference reference;
    HostHandler handler;
    handler.reference = &reference;
    DeliveryGate gate;
    gate.table = &handler;
    KvZelSim_setDeliveryHook(DeliveryGate::hook, &gate);
    ASSERT_EQ(KvZelDevice_addKvZelCallbackHandlerHeld(devices[0], &handler, 1, HostReference::release, &reference),
              KRV_OK);
    ASSERT_TRUE(gate.waitInside());
    auto ending = std::async(std::launch::async, [&] { return c.end(manager.get(), devices[0], &handler); });
    const bool returned = ending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const int releasesWhileInside = reference.count();
    gate.letGo();  // also after a hang, so that the test ends
    EXPECT_TRUE(returned) << "ending a held registration waited for its call";
    EXPECT_EQ(ending.get(), KRV_OK);
    EXPECT_EQ(releasesWhileInside, 0) << "given back while a call was about to use it";
    ASSERT_TRUE(reference.waitForRelease());
    size_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      seen = recorder.packetsOf(devices[0]->bluetoothAddress().toStdString());
    }
    ASSERT_TRUE(recorder.waitFor([&] { return recorder.packetsOf(devices[0]->bluetoothAddress().toStdString()) > seen + 3; }));
    KvZelSim_setDeliveryHook(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(reference.mutex);
    EXPECT_EQ(reference.events, (std::vector<std::string>{"called", "released"}));
    EXPECT_EQ(reference.thread, gate.thread) << "not given back by the call that ended last";
  }
  manager->close();
}

// The rest of the held form's promise: the reference comes back exactly once, on the thread that
// ends a registration no call is in flight for, and before the add returns (or throws) when the
// add registers nothing.
TEST_F(SdkTest, AHeldRegistrationGivesItsReferenceBackExactlyOnce) {
  start("sensors=1;connect-ms=10;advertise-ms=2");
  auto devices = connect(1);
  ASSERT_EQ(devices.size(), 1u);
  KvZelCallback* const none = nullptr;
  HostReference first;  // of a registration already there
  struct Case {
    const char* what;
    int result;
    std::function<int(KvZelConnectionManager*, KvZelDevice*, KvZelCallback*, HostReference&)> act;
  } cases[] = {
      {"removed", KRV_OK, [](KvZelConnectionManager* m, KvZelDevice*, KvZelCallback* h, HostReference& r) {
         EXPECT_EQ(KvZelConnectionManager_addKvZelCallbackHandlerHeld(m, h, 1, HostReference::release, &r), KRV_OK);
         EXPECT_EQ(r.count(), 0);
         return KvZelConnectionManager_removeKvZelCallbackHandler(m, h, 1);
       }},
      {"cleared", KRV_OK, [](KvZelConnectionManager* m, KvZelDevice* d, KvZelCallback* h, HostReference& r) {
         EXPECT_EQ(KvZelDevice_addKvZelCallbackHandlerHeld(d, h, 1, HostReference::release, &r), KRV_OK);
         EXPECT_EQ(r.count(), 0);
         return KvZelConnectionManager_clearKvZelCallbackHandlers(m, 1);  // the devices' too
       }},
      {"added again", KRV_OK, [&first](KvZelConnectionManager* m, KvZelDevice*, KvZelCallback* h, HostReference& r) {
         EXPECT_EQ(KvZelConnectionManager_addKvZelCallbackHandlerHeld(m, h, 1, HostReference::release, &first), KRV_OK);
         const int result = KvZelConnectionManager_addKvZelCallbackHandlerHeld(m, h, 1, HostReference::release, &r);
         EXPECT_EQ(first.count(), 0) << "the registration there lost its own reference";
         KvZelConnectionManager_removeKvZelCallbackHandler(m, h, 1);
         EXPECT_EQ(first.count(), 1);
         return result;
       }},
      {"null handler", KRV_NULLPTR, [none](KvZelConnectionManager* m, KvZelDevice*, KvZelCallback*, HostReference& r) {
         return KvZelConnectionManager_addKvZelCallbackHandlerHeld(m, none, 1, HostReference::release, &r);
       }},
      {"null manager", KRV_NULLPTR, [](KvZelConnectionManager*, KvZelDevice*, KvZelCallback* h, HostReference& r) {
         return KvZelConnectionManager_addKvZelCallbackHandlerHeld(nullptr, h, 1, HostReference::release, &r);
       }},
      {"manager destroyed", KRV_OK, [](KvZelConnectionManager*, KvZelDevice*, KvZelCallback* h, HostReference& r) {
         std::unique_ptr<KvZelConnectionManager> other(KvZelConnectionManager::construct());
         EXPECT_EQ(KvZelConnectionManager_addKvZelCallbackHandlerHeld(other.get(), h, 1, HostReference::release, &r),
                   KRV_OK);
         other.reset();
         return KRV_OK;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostReference reference;
    KvZelCallback handler;
    EXPECT_EQ(c.act(manager.get(), devices[0], &handler, reference), c.result);
    EXPECT_EQ(reference.count(), 1);
    EXPECT_EQ(reference.thread, std::this_thread::get_id());
  }
  // A device that is no longer valid throws, having given the reference back.
  manager->close();
  HostReference reference;
  KvZelCallback handler;
  EXPECT_THROW(KvZelDevice_addKvZelCallbackHandlerHeld(devices[0], &handler, 1, HostReference::release, &reference),
               std::logic_error);
  EXPECT_EQ(reference.count(), 1);
  EXPECT_EQ(KvZelConnectionManager_addKvZelCallbackHandlerHeld(manager.get(), &handler, 1, nullptr, nullptr),
            KRV_NULLPTR);
  EXPECT_EQ(KvZelConnectionManager_removeKvZelCallbackHandler(manager.get(), &handler, 1), KRV_NOTFOUND);
}

// A host that keeps its manager in a global and returns from main while a sensor measures: the
// manager closes the sensor from a static destructor, on a main thread whose thread-locals exit()
// has destroyed already, and the process ends cleanly.
TEST(SdkProcessExit, AManagerLeftToAStaticDestructorClosesItsSensorCleanly) {
  EXPECT_EQ(childprocess::run(KV_ZELSDK_EXIT_CHILD, ""), "exit code 0");
}
