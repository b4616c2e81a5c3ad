// The SDK's own waits (closing a port, disabling detection, destroying a manager, opening a port)
// meeting a handler's removal that waits for the caller: one side is refused, none waits for ever.
#include <future>
#include <memory>

#include "crossingcalls.h"
#include "zelsdk_fixture.h"

namespace {

/// A handler that meets its partner inside its first call of one event and acts there
/// (crossingcalls.h).
struct Crosser : KvZelCallback, crossing::Side {
  enum Event { Live, Advertisement };
  Event on = Live;
  std::function<int()> act;
  int success = KRV_OK;  // a side whose act returns this holds its call until the test lets go

  void onLiveDataAvailable(KvZelDevice*, const KvDataPacket*) override {
    if (on == Live) firstCall(act, success);
  }
  void onAdvertisementFound(const KvPortInfo*) override {
    if (on == Advertisement) firstCall(act, success);
  }
};

/// Waits, with the hang deadline, until a side's call has returned.
bool returned(const crossing::Side& side) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (side.running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return !side.running;
}

int resultOf(KvZelConnectionManager& m, bool ok) { return ok ? KRV_OK : m.lastResult(); }

/// Of two results, one is KRV_OK and the other a refusal.
void expectOneRefused(int a, int b) {
  EXPECT_TRUE((a == KRV_OK && b == KRV_INVALIDOPERATION) || (a == KRV_INVALIDOPERATION && b == KRV_OK))
      << "results " << a << " and " << b;
}

/// A host reference handed over with a held add: given back once the registration's last call has
/// returned.
struct GivenBack {
  std::promise<void> promise;
  static void release(void* context) { static_cast<GivenBack*>(context)->promise.set_value(); }
};

}  // namespace

// A sensor's callback ends something whose deliveries it would wait for (another sensor's port,
// device detection) while one of those deliveries removes the first callback's handler: each would
// wait for the other. Both are waits of the callback rule, so one is refused (KRV_INVALIDOPERATION,
// nothing changed: the port stays open, detection stays on, the handler stays registered) and the
// other returns once the refused side's call has ended.
TEST_F(SdkTest, EndingWhatDeliversWhileItsDeliveryRemovesTheEndersHandlerOneIsRefused) {
  enum Case { ClosePort, DisableDetection };
  for (Case c : {ClosePort, DisableDetection}) {
    SCOPED_TRACE(c == ClosePort ? "a port closed" : "detection disabled");
    recorder.clear();
    start("sensors=2;connect-ms=10;advertise-ms=20");
    const std::vector<KvZelDevice*> devices = connect(c == ClosePort ? 2 : 1);
    crossing::Meeting meeting;
    Crosser ender, remover;
    crossing::pair(meeting, ender, remover);
    KvZelDevice* const endersDevice = devices[0];
    remover.act = [&] { return KvZelDevice_removeKvZelCallbackHandler(endersDevice, &ender, 1); };
    KvPortInfo closed;
    if (c == ClosePort) {
      ASSERT_EQ(devices.size(), 2u);
      closed = devices[1]->portInfo();
      ender.act = [&] { return resultOf(*manager, manager->closePort(closed)); };
      devices[1]->addKvZelCallbackHandler(&remover);
    } else {
      ASSERT_EQ(devices.size(), 1u);
      ender.act = [&] { return resultOf(*manager, manager->disableDeviceDetection()); };
      remover.on = Crosser::Advertisement;  // the sensor not connected is advertised
      manager->addKvZelCallbackHandler(&remover);
    }
    endersDevice->addKvZelCallbackHandler(&ender);
    for (KvZelDevice* d : devices) ASSERT_TRUE(d->startMeasurement(KvPayloadMode_CustomMode4));
    if (c == DisableDetection) {
      ASSERT_TRUE(manager->enableDeviceDetection());
    }
    ASSERT_TRUE(meeting.bothActedThenLetGo()) << "a wait hangs";
    ASSERT_TRUE(returned(ender) && returned(remover));
    expectOneRefused(ender.result, remover.result);
    for (const Crosser* side : {&ender, &remover}) {
      if (side->result == KRV_OK) {
        EXPECT_FALSE(side->partnerRunningAtReturn) << "returned while the partner ran";
      }
    }
    const bool enderRefused = ender.result == KRV_INVALIDOPERATION;
    RecordProperty(c == ClosePort ? "closePortRefused" : "disableRefused", enderRefused ? "ender" : "remover");
    if (c == ClosePort) {
      EXPECT_EQ(manager->device(closed.deviceId()) != nullptr, enderRefused) << "a refused close changed the port";
    } else {
      EXPECT_EQ(manager->isDeviceDetectionEnabled(), enderRefused) << "a refused disable changed detection";
    }
    EXPECT_EQ(KvZelDevice_removeKvZelCallbackHandler(endersDevice, &ender, 1), enderRefused ? KRV_NOTFOUND : KRV_OK)
        << "a refused removal changed the registration";
    manager->close();
    KvZelConnectionManager_clearKvZelCallbackHandlers(manager.get(), 1);
    TearDown();
  }
}

// The same with a manager destroyed from a sensor's callback while a delivery of that manager's
// sensor removes the destroying callback's handler from the first manager. A destructor cannot be
// refused: either the removal is refused and the destructor waits for that delivery, or the
// destructor leaves that delivery to end on its own and the removal returns once the destroying
// call has ended.
TEST_F(SdkTest, AManagerDestroyedWhileItsDeliveryRemovesTheDestroyersHandlerBothReturn) {
  start("sensors=1;connect-ms=10;advertise-ms=2");
  const std::vector<KvZelDevice*> devices = connect(1);
  ASSERT_EQ(devices.size(), 1u);
  Recorder otherRecorder;
  std::unique_ptr<KvZelConnectionManager> other(KvZelConnectionManager::construct());
  ASSERT_NE(other, nullptr);
  other->addKvZelCallbackHandler(&otherRecorder);
  const std::vector<KvZelDevice*> others = connect(*other, otherRecorder, 1);
  ASSERT_EQ(others.size(), 1u);
  crossing::Meeting meeting;
  Crosser destroyer, remover;
  crossing::pair(meeting, destroyer, remover);
  destroyer.act = [&] {
    other.reset();
    return KRV_OK;
  };
  destroyer.success = -1;  // holds nothing: a removal may wait for this call to end
  remover.act = [&] { return KvZelDevice_removeKvZelCallbackHandler(devices[0], &destroyer, 1); };
  devices[0]->addKvZelCallbackHandler(&destroyer);
  // Held, so that the test knows when the last call into it has returned, also on a thread of a
  // manager that has gone.
  GivenBack removerBack;
  std::future<void> removerReturned = removerBack.promise.get_future();
  ASSERT_EQ(KvZelDevice_addKvZelCallbackHandlerHeld(others[0], &remover, 1, GivenBack::release, &removerBack), KRV_OK);
  ASSERT_TRUE(devices[0]->startMeasurement(KvPayloadMode_CustomMode4));
  ASSERT_TRUE(others[0]->startMeasurement(KvPayloadMode_CustomMode4));
  ASSERT_TRUE(meeting.bothActedThenLetGo()) << "a wait hangs";
  ASSERT_EQ(removerReturned.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_TRUE(returned(destroyer));
  EXPECT_EQ(destroyer.result.load(), KRV_OK);
  RecordProperty("refused", remover.result == KRV_INVALIDOPERATION ? "removal" : "none");
  if (remover.result == KRV_INVALIDOPERATION) {
    EXPECT_FALSE(destroyer.partnerRunningAtReturn) << "the destructor did not wait for the delivery";
  } else {
    EXPECT_EQ(remover.result.load(), KRV_OK);
  }
  manager->close();
  KvZelConnectionManager_clearKvZelCallbackHandlers(manager.get(), 1);
}

// Opening a port from an advertisement waits for the sensor's connection, whose state change
// removes the advertisement's handler and so waits for the opener: one of the two is refused and
// neither waits for the other's time-out.
TEST_F(SdkTest, AnOpenWhoseConnectionRemovesTheOpenersHandlerOneIsRefused) {
  start("sensors=1;connect-ms=20;advertise-ms=2");
  struct Opener : KvZelCallback {
    KvZelConnectionManager* manager = nullptr;
    std::promise<int> opened;
    std::atomic<bool> once{false};
    void onAdvertisementFound(const KvPortInfo* port) override {
      if (once.exchange(true)) return;
      KvPortInfo mine(*port);
      opened.set_value(resultOf(*manager, manager->openPort(mine)));
    }
  } opener;
  struct Remover : KvZelCallback {
    KvZelConnectionManager* manager = nullptr;
    KvZelCallback* target = nullptr;
    std::promise<int> removed;
    std::atomic<bool> once{false};
    void onDeviceStateChanged(KvZelDevice*, KvDeviceState newState, KvDeviceState) override {
      if (newState != KDS_Config || once.exchange(true)) return;
      removed.set_value(KvZelConnectionManager_removeKvZelCallbackHandler(manager, target, 1));
    }
  } remover;
  opener.manager = remover.manager = manager.get();
  remover.target = &opener;
  std::future<int> opened = opener.opened.get_future(), removed = remover.removed.get_future();
  manager->addKvZelCallbackHandler(&opener);
  manager->addKvZelCallbackHandler(&remover);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(manager->enableDeviceDetection());
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the open hangs";
  ASSERT_EQ(removed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the removal hangs";
  SCOPED_TRACE(std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()) +
               " s to return");
  const int openResult = opened.get();
  RecordProperty("refused", openResult == KRV_INVALIDOPERATION ? "open" : "removal");
  expectOneRefused(openResult, removed.get());
  manager->disableDeviceDetection();
  KvZelConnectionManager_clearKvZelCallbackHandlers(manager.get(), 1);
}

// A close while the link is being set up gives the attempt up at once: the open fails and the
// close returns without waiting out the link delay (ten minutes here), whichever comes first.
TEST_F(SdkTest, ACloseWhileTheLinkIsSetUpGivesTheAttemptUpAtOnce) {
  start("sensors=1;connect-ms=600000;advertise-ms=2");
  const KvPortInfo port = firstPort();
  std::future<bool> opened = std::async(std::launch::async, [&] {
    KvPortInfo mine(port);
    return manager->openPort(mine);
  });
  // A close before the attempt has started closes nothing; the loop goes on until the open returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    ASSERT_TRUE(manager->closePort(port));
  } while (opened.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the open waits out the link";
  EXPECT_FALSE(opened.get());
  EXPECT_EQ(manager->device(port.deviceId()), nullptr);
}
