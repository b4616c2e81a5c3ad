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
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "openPort hangs";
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

// Handlers that remove others from their calls: a handler removed during a delivery is not called
// by the rest of it, and two sensor threads whose handlers remove each other's both go on (each
// removal would otherwise wait for the other's delivery to end).
TEST_F(SdkTest, HandlersRemovingEachOtherFromTheirCallsAreSkippedAndBothReturn) {
  start("sensors=2;connect-ms=10;advertise-ms=2");
  auto devices = connect(2);
  ASSERT_EQ(devices.size(), 2u);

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
  // Only one sensor's deliveries, with the remover first.
  devices[0]->addKvZelCallbackHandler(&remover);
  devices[0]->addKvZelCallbackHandler(&removed);
  for (KvZelDevice* d : devices) ASSERT_TRUE(d->startMeasurement(KvPayloadMode_CustomMode4));
  ASSERT_TRUE(recorder.waitFor([&] { return removedCallsAtRemoval >= 0 && remover.calls > 5; }));
  EXPECT_EQ(removed.calls.load(), removedCallsAtRemoval.load());
  EXPECT_EQ(removedCallsAtRemoval.load(), 0);
  devices[0]->removeKvZelCallbackHandler(&remover);

  Counting first, second;
  std::atomic<int> inside{0}, done{0};
  const auto removeOther = [&](Counting& other) {
    return [&] {
      ++inside;
      while (inside < 2) std::this_thread::yield();
      manager->removeKvZelCallbackHandler(&other);
      ++done;
    };
  };
  first.act = removeOther(second);
  second.act = removeOther(first);
  devices[0]->addKvZelCallbackHandler(&first);
  devices[1]->addKvZelCallbackHandler(&second);
  ASSERT_TRUE(recorder.waitFor([&] { return done == 2; }));
  manager->close();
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
