/*
 * Drives the manager and its devices against simulated sensors and checks what callers and
 * handlers see. Each test first calls start, which applies a settings string and registers the
 * recorder, and all but the first then use connect to scan and open ports. The test thread makes
 * the SDK calls while callbacks fill the recorder's lists from other threads, so waitFor is what
 * brings the two together. Hooks put into the recorder let a test stall, throw or keep pointers in
 * the middle of a callback.
 */
#include <set>

#include "zelsdk_fixture.h"

namespace {
// The tests using these settings count on six sensors: one waits for six advertisements, the other
// connects six devices.
constexpr const char* kFast = "sensors=6;connect-ms=20;advertise-ms=2";
}

TEST_F(SdkTest, AdvertisementsArriveOnlyWhileDetectionIsEnabled) {
  start(kFast);
  // Detection has not been enabled yet. The pause is twenty times the advertise-ms of 2, long
  // enough for a stray advertisement to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_TRUE(recorder.ads.empty());
  ASSERT_TRUE(manager->enableDeviceDetection());
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.ads.size() == 6; }));
  manager->disableDeviceDetection();
  std::set<std::string> addresses;
  for (const KvPortInfo& p : recorder.ads) {
    EXPECT_TRUE(p.isBluetooth());
    addresses.insert(p.bluetoothAddress().toStdString());
  }
  // Six distinct addresses show that the six advertisements came from different sensors, not from
  // one sensor heard repeatedly.
  EXPECT_EQ(addresses.size(), 6u);
  // A second detection period advertises again, but nothing arrives after disabling.
  manager->enableDeviceDetection();
  manager->disableDeviceDetection();
  // Counted only after the disable has returned, so advertisements that slipped in between the two
  // calls are allowed; only later ones fail the test.
  const size_t after = recorder.ads.size();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(recorder.ads.size(), after);
}

TEST_F(SdkTest, CallbacksArriveWhileOpenPortBlocks) {
  start("sensors=2;connect-ms=150;advertise-ms=2");
  auto devices = connect(1);
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_TRUE(devices[0]->startMeasurement(KvPayloadMode_CustomMode4));
  // While the second sensor connects, the first keeps streaming and the second reports its battery.
  const size_t adsBefore = recorder.ads.size();
  manager->enableDeviceDetection();
  // The advertisements from connect are still in the list, so only growth beyond adsBefore proves
  // that a new one has come.
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.ads.size() > adsBefore; }));
  manager->disableDeviceDetection();
  KvPortInfo second = recorder.ads.back();  // only the unconnected sensor advertises now
  ASSERT_NE(second.bluetoothAddress().toStdString(), devices[0]->bluetoothAddress().toStdString());
  std::atomic<bool> opening{true};
  std::atomic<int> duringOpen{0};
  // Packets count only while opening is set, which lasts until openPort has returned.
  recorder.set(recorder.onLive, [&](KvZelDevice*, const KvDataPacket*) {
    if (opening) ++duringOpen;
  });
  // The connecting sensor's battery report comes before openPort can return: held there until
  // the first sensor has delivered a few packets, it shows that they arrive meanwhile.
  recorder.set(recorder.onBattery, [&](KvZelDevice*) {
    // Ends at the third counted packet. The limit of 30000 rounds of 1 ms turns a stalled stream
    // into a failed check instead of a hang. The recorder runs this hook before taking its mutex,
    // so waiting here does not stop onLiveDataAvailable from recording the first sensor's packets.
    for (int i = 0; i < 30000 && duringOpen <= 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const auto caller = std::this_thread::get_id();
  const size_t batteriesBefore = recorder.batteries.size();
  ASSERT_TRUE(manager->openPort(second));
  opening = false;
  recorder.set(recorder.onBattery, nullptr);
  EXPECT_GT(duringOpen.load(), 2);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  ASSERT_GT(recorder.batteries.size(), batteriesBefore);
  EXPECT_EQ(recorder.batteries.back().first, second.bluetoothAddress().toStdString());
  // The report ran on another thread than the one blocked in openPort, so delivery does not depend
  // on the caller being free.
  EXPECT_NE(recorder.batteries.back().second, caller);
}

TEST_F(SdkTest, DevicesReportIdentityProfilesAndSettings) {
  start(kFast);
  auto devices = connect(6);
  ASSERT_EQ(devices.size(), 6u);
  std::set<std::string> tags;
  for (KvZelDevice* d : devices) {
    tags.insert(d->deviceTagName().toStdString());
    EXPECT_EQ(d->bluetoothAddress().toStdString(), d->portInfo().bluetoothAddress().toStdString());
    EXPECT_GE(d->batteryLevel(), 0);
    EXPECT_LE(d->batteryLevel(), 100);
    const KvFilterProfileArray profiles = d->getAvailableFilterProfiles();
    ASSERT_GE(profiles.size(), 2u);
    EXPECT_TRUE(d->setOnboardFilterProfile(KvString("General")));
    EXPECT_EQ(d->onboardFilterProfile().label().toStdString(), "General");
    // An unknown label is refused and leaves an explanation in the device's last result text.
    EXPECT_FALSE(d->setOnboardFilterProfile(KvString("Nonsense")));
    EXPECT_FALSE(d->lastResultText().empty());
    EXPECT_TRUE(d->setOutputRate(30));
    EXPECT_FALSE(d->setOutputRate(25));
    // Still 30: the refused 25 has not replaced the rate set before it.
    EXPECT_EQ(d->outputRate(), 30);
    EXPECT_FALSE(d->startMeasurement(KvPayloadMode_CustomMode1));
    EXPECT_TRUE(d->disableLogging());
  }
  EXPECT_EQ(tags.size(), 6u);
  EXPECT_EQ(manager->connectedDevices().size(), 6u);
  KvVersion v;
  kvzelsdkDllVersion(&v);
  KvString text;
  KvVersion_toKvString(&v, &text);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // text after "1.4.0" is accepted.
  EXPECT_EQ(text.toStdString().rfind("1.4.0", 0), 0u);
}

TEST_F(SdkTest, OutputRateSetsSampleSpacingAndPace) {
  start("sensors=1;connect-ms=10;advertise-ms=2;noise=0");
  auto devices = connect(1);
  ASSERT_EQ(devices.size(), 1u);
  KvZelDevice* d = devices[0];
  for (int rate : {60, 20, 4}) {
    ASSERT_TRUE(d->setOutputRate(rate));
    {
      // The inner scope releases the mutex before startMeasurement, whose state callback can run
      // on this thread and locks the same mutex in the recorder.
      std::lock_guard<std::mutex> lock(recorder.mutex);
      recorder.packets.clear();
    }
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(d->startMeasurement(KvPayloadMode_CustomMode4));
    // At rate 4 the packets are 250 ms apart, so three take about half a second where eight would
    // take 1.75 s.
    const size_t want = rate == 4 ? 3 : 8;
    // From the measurement's first packet (id 0) on: the previous one's last packet may still
    // arrive after stopMeasurement returned.
    size_t first = 0;
    // The predicate searches afresh on each wake-up and leaves the index in first for the checks
    // below. With one late packet at index 0 and id 0 at index 1, first is 1 and eight wanted
    // packets need nine entries. Without an id 0, first equals the size and the condition stays
    // false.
    ASSERT_TRUE(recorder.waitFor([&] {
      for (first = 0; first < recorder.packets.size() && recorder.packets[first].packet.m_packetId != 0;) ++first;
      return recorder.packets.size() >= first + want;
    }));
    // Read before stopMeasurement so that stopping adds nothing. The check below is a lower limit
    // only, so a slow machine cannot fail it: three packets at rate 4 span two gaps, and 2 / 4 *
    // 0.9 asks for at least 0.45 s.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_TRUE(d->stopMeasurement());
    std::lock_guard<std::mutex> lock(recorder.mutex);
    for (size_t i = first + 1; i < first + want; ++i) {
      const uint32_t dt = recorder.packets[i].packet.sampleTimeFine() - recorder.packets[i - 1].packet.sampleTimeFine();
      // Sample times are in microseconds: rate 60 gives 16666.7, which no whole number meets
      // exactly, hence the tolerance of 1.
      EXPECT_NEAR(dt, 1e6 / rate, 1.0) << rate;
      // The cast undoes the promotion to int, so a counter going from 65535 to 0 still gives a
      // step of 1.
      EXPECT_EQ(static_cast<uint16_t>(recorder.packets[i].packet.packetCounter() -
                                      recorder.packets[i - 1].packet.packetCounter()),
                1);
    }
    // Paced by the rate: never faster than the sample spacing allows.
    EXPECT_GE(elapsed, static_cast<double>(want - 1) / rate * 0.9) << rate;
  }
}

TEST_F(SdkTest, HandlerExceptionReachesTheCallerOnItsOwnThreadOnly) {
  start("sensors=1;connect-ms=10;advertise-ms=2");
  auto devices = connect(1);
  ASSERT_EQ(devices.size(), 1u);
  recorder.set(recorder.onState, [](KvZelDevice*, KvDeviceState s) {
    if (s == KDS_Measurement) throw std::runtime_error("handler failed");
  });
  EXPECT_THROW(devices[0]->startMeasurement(KvPayloadMode_CustomMode4), std::runtime_error);
  // The exception reports the handler's failure, not the call's: the measurement has started all
  // the same.
  EXPECT_TRUE(devices[0]->isMeasuring());
  recorder.set(recorder.onState, nullptr);
  // On the SDK's own thread a throwing handler is reported and streaming goes on.
  std::atomic<int> calls{0};
  // A throwing hook leaves the recorder's callback before its push_back, so those packets are not
  // recorded. Only the first two calls throw; later ones reach the list again.
  recorder.set(recorder.onLive, [&](KvZelDevice*, const KvDataPacket*) {
    if (++calls <= 2) throw std::runtime_error("live handler failed");
  });
  EXPECT_TRUE(recorder.waitFor([&] { return recorder.packets.size() >= 3; }));
  recorder.set(recorder.onLive, nullptr);
  EXPECT_NE(manager->lastResultText().toStdString().find("live handler failed"), std::string::npos);
  // close completes before rethrowing a handler's exception.
  recorder.set(recorder.onState, [](KvZelDevice*, KvDeviceState s) {
    if (s == KDS_Destructing) throw std::runtime_error("close handler failed");
  });
  EXPECT_THROW(manager->close(), std::runtime_error);
  // The device is already invalid although close threw, which shows that the closing was carried
  // through.
  EXPECT_FALSE(devices[0]->isValid());
  recorder.set(recorder.onState, nullptr);
}

TEST_F(SdkTest, ObjectsHandedToCallbacksAreRefusedAfterwards) {
  start("sensors=1;connect-ms=10;advertise-ms=2");
  const KvPortInfo* keptPort = nullptr;
  recorder.set(recorder.onAd, [&](const KvPortInfo* p) {
    if (!keptPort) keptPort = p;
  });
  auto devices = connect(1);
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_NE(keptPort, nullptr);
  // Copying a retired port is allowed, but the copy is no more usable than the original: openPort
  // refuses it. A retired packet, further down, cannot even be copied.
  KvPortInfo stale(*keptPort);
  EXPECT_FALSE(manager->openPort(stale));
  EXPECT_NE(manager->lastResultText().toStdString().find("no longer valid"), std::string::npos);

  std::mutex m;
  KvZelDevice* keptDevice = nullptr;
  const KvDataPacket* keptPacket = nullptr;
  recorder.set(recorder.onLive, [&](KvZelDevice* d, const KvDataPacket* p) {
    std::lock_guard<std::mutex> lock(m);
    // The comma keeps both assignments under the if, so device and packet come from the same,
    // first call. The mutex hands the two pointers over to the test thread.
    if (!keptDevice) keptDevice = d, keptPacket = p;
  });
  ASSERT_TRUE(devices[0]->startMeasurement(KvPayloadMode_CustomMode4));
  // The next packet comes from the same thread, after the first call's objects were retired.
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.packets.size() >= 2; }));
  recorder.set(recorder.onLive, nullptr);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_FALSE(keptDevice->isValid());
  EXPECT_THROW(keptDevice->deviceTagName(), std::logic_error);
  EXPECT_THROW(keptDevice->startMeasurement(KvPayloadMode_CustomMode4), std::logic_error);
  EXPECT_TRUE(keptPacket->isRetired());
  EXPECT_THROW(KvDataPacket copy(*keptPacket), std::logic_error);
  // The C function answers 0 for a retired packet, where the C++ members and the copy above throw.
  EXPECT_EQ(KvDataPacket_containsOrientation(keptPacket), 0);
  // The device from the manager lasts until close.
  EXPECT_TRUE(devices[0]->isValid());
  EXPECT_FALSE(devices[0]->deviceTagName().empty());
  // Taken while the device is still valid, because after close its accessors can throw, as
  // batteryLevel does below.
  const KvDeviceId id = devices[0]->deviceId();
  manager->close();
  EXPECT_THROW(devices[0]->batteryLevel(), std::logic_error);
  EXPECT_EQ(manager->device(id), nullptr);
}

TEST_F(SdkTest, RemovedHandlerIsNeverCalledAgainAndDefaultHandlersSwitchThemselvesOff) {
  start("sensors=1;connect-ms=10;advertise-ms=2");
  auto devices = connect(1);
  ASSERT_EQ(devices.size(), 1u);
  KvZelCallback plain;  // every default handler clears its own entry
  manager->addKvZelCallbackHandler(&plain);
  ASSERT_TRUE(devices[0]->startMeasurement(KvPayloadMode_CustomMode4));
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.packets.size() >= 2; }));
  // Loaded atomically because the entry is cleared from within a callback, possibly on an SDK
  // thread that is still streaming.
  EXPECT_EQ(__atomic_load_n(&plain.m_onLiveDataAvailable, __ATOMIC_ACQUIRE), nullptr);
  // This event has not occurred, so its default handler has not run and the entry is still set.
  EXPECT_NE(plain.m_onDeviceUpdateDone, nullptr);
  manager->removeKvZelCallbackHandler(&plain);

  std::atomic<int> late{0};
  std::atomic<bool> removed{false};
  // The flag is read on entry, so a call begun before the removal returned is not counted as late.
  // The 5 ms sleep stretches each call and makes it likely that the removal meets one in progress.
  recorder.set(recorder.onLive, [&](KvZelDevice*, const KvDataPacket*) {
    if (removed) ++late;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  manager->removeKvZelCallbackHandler(&recorder);
  removed = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(late.load(), 0);
  recorder.set(recorder.onLive, nullptr);
}

TEST_F(SdkTest, SyncNeedsAConnectedRootAndStoppedSensorsThenAlignsClocks) {
  start("sensors=3;connect-ms=10;advertise-ms=2");
  auto devices = connect(3);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_FALSE(manager->startSync(KvString("00:00:00:00:00:00")));
  EXPECT_FALSE(manager->lastResultText().empty());
  ASSERT_TRUE(devices[0]->startMeasurement(KvPayloadMode_CustomMode4));
  // The root is connected this time; the refusal comes from the one sensor that is still
  // measuring.
  EXPECT_FALSE(manager->startSync(devices[2]->bluetoothAddress()));
  for (KvZelDevice* d : devices) d->stopMeasurement();
  // Both starts above were refused, so no sync is running here, and stopping still succeeds.
  EXPECT_TRUE(manager->stopSync());
  ASSERT_TRUE(manager->startSync(devices[2]->bluetoothAddress()));
  EXPECT_TRUE(manager->isSyncing());
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.packets.clear();
  }
  // A measurement's first sample carries its sensor's clock at the start; the starts lie within
  // the span of the calls, however slowly a loaded machine makes them.
  const auto before = std::chrono::steady_clock::now();
  for (KvZelDevice* d : devices) ASSERT_TRUE(d->startMeasurement(KvPayloadMode_CustomMode4));
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
  // Two packets per sensor, because one may be left over from the measurement stopped above.
  ASSERT_TRUE(recorder.waitFor([&] {
    for (KvZelDevice* d : devices)
      if (recorder.packetsOf(d->bluetoothAddress().toStdString()) < 2) return false;
    return true;
  }));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  // The first packet of each sensor's new measurement (id 0); a late one of the measurement stopped
  // above has an older packet counter.
  std::map<std::string, std::pair<uint16_t, uint32_t>> newest;
  for (const auto& p : recorder.packets) {
    if (p.packet.m_packetId != 0) continue;
    const auto seen = newest.find(p.address);
    // The signed 16-bit difference orders counters across a wrap: 2 against 65534 gives 4, so 2
    // counts as newer. A plain comparison would keep the old measurement's packet.
    if (seen == newest.end() || static_cast<int16_t>(p.packet.packetCounter() - seen->second.first) > 0)
      newest[p.address] = {p.packet.packetCounter(), p.packet.sampleTimeFine()};
  }
  std::map<std::string, uint32_t> first;
  for (const auto& [address, counterAndTime] : newest) first[address] = counterAndTime.second;
  ASSERT_EQ(first.size(), 3u);
  // Unsynchronised clocks differ by up to half an hour; synchronised ones by the span (and
  // microsecond rounding).
  const uint32_t t0 = first.begin()->second;
  // The signed difference also handles a clock behind t0: 400 against 1000 gives -600 and so 600,
  // not a value near 2^32. Comparing with one sensor is enough, since any two starts lie within
  // the span.
  for (const auto& [address, t] : first)
    EXPECT_LE(std::abs(static_cast<int32_t>(t - t0)), span.count() + 2) << address;
}
