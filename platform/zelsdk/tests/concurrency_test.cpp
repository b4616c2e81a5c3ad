// Several host threads on one manager or sensor, and SDK threads that end inside a handler.
#include <pthread.h>

#include <future>
#include <utility>

#include "zelsdk_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

/// The advertised port of the first sensor.
KvPortInfo firstPort(KvZelConnectionManager& manager, Recorder& recorder) {
  EXPECT_TRUE(manager.enableDeviceDetection());
  EXPECT_TRUE(recorder.waitFor([&] { return !recorder.ads.empty(); }));
  manager.disableDeviceDetection();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  return recorder.ads.empty() ? KvPortInfo() : recorder.ads.front();
}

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
  EXPECT_EQ(recorder.packetsOf(ended), 0u);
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
  const KvPortInfo port = firstPort(*manager, recorder);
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
  KvPortInfo port = firstPort(*manager, recorder);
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
  const KvPortInfo port = firstPort(*manager, recorder);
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
/// remove the other. Each notes what its removal returned and whether its partner was still inside
/// a call when the removal returned. A removal that returned KRV_OK holds its own call open until
/// the test lets go, so that a partner wrongly still running stays visible.
struct Remover : KvZelCallback {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0, results = 0;
    bool release = false;
  };
  Meeting* meeting = nullptr;
  Remover* partner = nullptr;
  std::function<int(Remover*)> remove;
  std::atomic<bool> started{false}, running{false}, partnerRunningAtReturn{false};
  std::atomic<int> result{-1};

  void onLiveDataAvailable(KvZelDevice*, const KvDataPacket*) override {
    if (started.exchange(true)) return;
    running = true;
    {
      std::unique_lock<std::mutex> lock(meeting->mutex);
      ++meeting->inside;
      meeting->cv.notify_all();
      meeting->cv.wait_for(lock, std::chrono::seconds(30), [&] { return meeting->inside == 2; });
    }
    const int r = remove(partner);
    partnerRunningAtReturn = partner->running.load();
    std::unique_lock<std::mutex> lock(meeting->mutex);
    result = r;
    ++meeting->results;
    meeting->cv.notify_all();
    if (r == KRV_OK) meeting->cv.wait_for(lock, std::chrono::seconds(30), [&] { return meeting->release; });
    running = false;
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
    Remover::Meeting meeting;
    Remover removers[2];
    for (int i = 0; i < 2; ++i) {
      removers[i].meeting = &meeting;
      removers[i].partner = &removers[1 - i];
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
    {
      std::unique_lock<std::mutex> lock(meeting.mutex);
      EXPECT_TRUE(meeting.cv.wait_for(lock, std::chrono::seconds(30), [&] { return meeting.results == 2; }))
          << "a removal hangs";
      meeting.release = true;
      meeting.cv.notify_all();
    }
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

// A handler added as held is kept alive by its host for each call: removing it from another thread
// returns while its call still runs, where an ordinary handler's removal waits for that call.
TEST_F(SdkTest, RemovingAHeldHandlerDoesNotWaitForItsRunningCall) {
  start("sensors=1;connect-ms=10;advertise-ms=2");
  auto devices = connect(1);
  ASSERT_EQ(devices.size(), 1u);

  struct Blocking : KvZelCallback {
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false, release = false;
    void onLiveDataAvailable(KvZelDevice*, const KvDataPacket*) override {
      std::unique_lock<std::mutex> lock(mutex);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
  } held;
  ASSERT_EQ(KvZelConnectionManager_addKvZelCallbackHandlerHeld(manager.get(), &held, 1), KRV_OK);
  ASSERT_TRUE(devices[0]->startMeasurement(KvPayloadMode_CustomMode4));
  {
    std::unique_lock<std::mutex> lock(held.mutex);
    ASSERT_TRUE(held.cv.wait_for(lock, std::chrono::seconds(30), [&] { return held.inside; }));
  }
  auto removal = std::async(std::launch::async, [&] {
    return KvZelConnectionManager_removeKvZelCallbackHandler(manager.get(), &held, 1);
  });
  // The call is let go only after the removal returned (or on a hang, so that the test ends).
  const bool returned = removal.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    held.release = true;
    held.cv.notify_all();
  }
  EXPECT_TRUE(returned) << "the removal waited for the held handler's call";
  EXPECT_EQ(removal.get(), KRV_OK);
  manager->close();
}
