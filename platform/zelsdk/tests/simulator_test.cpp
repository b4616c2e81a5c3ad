/*
 * Runs simulated sensors through the SDK and compares the packets a callback recorder received
 * with the settings string, with the physics of motion and with the samples the simulator reports
 * to an observer. Several tests follow one path: start() with settings, connect() for the devices,
 * stream() until each has delivered enough, then checks over recorder.packets under its mutex.
 * Samples reach the produced map through a separate callback with a mutex of its own, and the two
 * records are joined by address and sample time. The quaternion helpers turn sensor readings into
 * the world frame, where gravity and the magnetic field have known values.
 */
#include <cmath>

#include "zelsdk_fixture.h"

namespace {

struct V3 {
  double x, y, z;
};
// Scalar first. Keep x, y and z in this order: the walking test indexes them starting from x.
struct Q {
  double w, x, y, z;
};
// Hamilton product, so the order of the arguments matters: {0,1,0,0} times {0,0,1,0} gives
// {0,0,0,1}, and swapped it gives {0,0,0,-1}.
Q mul(Q a, Q b) {
  return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
          a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}
// Equals the inverse only for a unit quaternion, which the walking test checks before it relies on
// it.
Q conj(Q q) { return {q.w, -q.x, -q.y, -q.z}; }
// Computes q v q*, sensor to world for a packet's orientation. A quarter turn about z,
// {0.7071,0,0,0.7071}, takes (1,0,0) to (0,1,0). A q of length 2 would also stretch the vector by
// 4.
V3 rotate(Q q, V3 v) {
  const Q r = mul(mul(q, {0, v.x, v.y, v.z}), conj(q));
  return {r.x, r.y, r.z};
}
Q quatOf(const KvDataPacket& p) {
  // Starts as all zeros, so a conversion that wrote nothing fails the unit length check instead of
  // passing for a valid orientation.
  KvQuaternion q(0, 0, 0, 0);
  KvDataPacket_orientationQuaternion(&p, &q, KDI_CoordSysEnu);
  return {q.m_w, q.m_x, q.m_y, q.m_z};
}
V3 v3(const KvVector3& v) { return {v[0], v[1], v[2]}; }

/// Samples the simulator produced, by address and sample time.
struct Produced {
  std::mutex mutex;
  std::map<std::pair<std::string, uint32_t>, KvZelSimSample> samples;
  // Static because the observer is a plain function with a context pointer; self is the Produced
  // given at registration. The sample is copied, so the pointer is not kept past the call, and a
  // second sample with the same key replaces the first.
  static void observe(const KvZelSimSample* s, void* self) {
    auto* p = static_cast<Produced*>(self);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->samples[{s->address, s->sampleTimeFine}] = *s;
  }
};

class SimulatorTest : public SdkTest {
 protected:
  // Installed before a test calls start(), so the samples of the first packets are in the map too.
  void SetUp() override { KvZelSim_setSampleObserver(&Produced::observe, &produced); }
  void TearDown() override {
    SdkTest::TearDown();
    // Must happen before the fixture goes: the observer holds a pointer to its member produced.
    KvZelSim_setSampleObserver(nullptr, nullptr);
  }
  /// Streams from every connected sensor until each delivered n packets.
  void stream(const std::vector<KvZelDevice*>& devices, size_t n, KvPayloadMode mode = KvPayloadMode_CustomMode4) {
    // A failed ASSERT in this helper returns from stream() only; the calling test carries on with
    // what was recorded.
    for (KvZelDevice* d : devices) ASSERT_TRUE(d->startMeasurement(mode));
    ASSERT_TRUE(recorder.waitFor([&] {
      // Counts everything recorded for the address so far, so packets of an earlier stream() in
      // the same test count towards n.
      for (KvZelDevice* d : devices)
        if (recorder.packetsOf(d->bluetoothAddress().toStdString()) < n) return false;
      return true;
    }));
    for (KvZelDevice* d : devices) d->stopMeasurement();
  }
  // The pointers lead into recorder.packets, so the caller holds recorder.mutex from before this
  // call until it has finished with them.
  std::vector<const KvDataPacket*> packetsOf(const std::string& address) {
    std::vector<const KvDataPacket*> out;
    for (const auto& p : recorder.packets)
      if (p.address == address) out.push_back(&p.packet);
    return out;
  }
  Produced produced;
};

}  // namespace

TEST_F(SimulatorTest, WalkingPacketsAreCompleteConsistentAndMatchWhatWasProduced) {
  start("sensors=6;connect-ms=10;advertise-ms=2;noise=0;seed=3");
  auto devices = connect(6);
  ASSERT_EQ(devices.size(), 6u);
  stream(devices, 12);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  std::lock_guard<std::mutex> plock(produced.mutex);
  // North 0.42 and down 0.91 with no east part, about 1.002 long. With noise=0 the packets must
  // give it back to within 1e-9.
  const V3 field{0.0, 0.42, -0.91};
  for (KvZelDevice* d : devices) {
    const std::string address = d->bluetoothAddress().toStdString();
    const auto packets = packetsOf(address);
    ASSERT_GE(packets.size(), 12u);
    double motion = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      const KvDataPacket& p = *packets[i];
      ASSERT_TRUE(p.containsSampleTimeFine() && p.containsCalibratedData() && p.containsOrientation());
      const Q q = quatOf(p);
      EXPECT_NEAR(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z, 1.0, 1e-12);
      const KvCalibratedData cal = p.calibratedData();
      // The earth field rotated into the sensor: back in the world it is the field again.
      const V3 m = rotate(q, v3(cal.m_mag));
      EXPECT_NEAR(m.x, field.x, 1e-9);
      EXPECT_NEAR(m.y, field.y, 1e-9);
      EXPECT_NEAR(m.z, field.z, 1e-9);
      // Gravity plus leg motion: vertical specific force stays near g, never wildly off.
      const V3 a = rotate(q, v3(cal.m_acc));
      EXPECT_NEAR(a.z, 9.81, 8.0);
      // Keeps the largest horizontal force. A sensor that never moved would pass the other checks,
      // so the test ends by requiring some motion.
      motion = std::max(motion, std::fabs(a.x) + std::fabs(a.y));
      // Exactly what the simulator produced for this sensor and sample time.
      const auto it = produced.samples.find({address, p.sampleTimeFine()});
      ASSERT_NE(it, produced.samples.end());
      const KvZelSimSample& s = it->second;
      // Compared for equality, without a tolerance: the packet has to carry the produced values
      // unchanged. One or two components stand for each quantity.
      EXPECT_EQ(s.q[0], q.w);
      EXPECT_EQ(s.q[3], q.z);
      EXPECT_EQ(s.acc[2], cal.m_acc[2]);
      EXPECT_EQ(s.gyr[1], cal.m_gyr[1]);
      EXPECT_EQ(s.mag[0], cal.m_mag[0]);
      if (i == 0) continue;
      // Rate agrees with the change of orientation: q1 = q0 * exp(w dt / 2).
      const KvDataPacket& prev = *packets[i - 1];
      const double dt = (p.sampleTimeFine() - prev.sampleTimeFine()) * 1e-6;
      // The turn since the previous packet in the sensor's own axes, which are the ones the
      // gyroscope measures in; the factors swapped would give it in world axes.
      const Q dq = mul(conj(quatOf(prev)), q);
      // q and -q are the same rotation, so a negative w flips the sign to take the short way
      // round. The 2 undoes the half angle: 1 rad/s over 0.0167 s gives a vector part of about
      // 0.0083, and 2 * 0.0083 / 0.0167 is 1 again.
      const double sign = dq.w < 0 ? -2.0 : 2.0;
      const KvCalibratedData c0 = prev.calibratedData();
      for (int k = 0; k < 3; ++k) {
        const double fromQ = sign * (&dq.x)[k] / dt;
        // The turn reflects the average rate over the interval, so it is compared with the mean of
        // both ends. At 2 rad/s the tolerance is 0.05 + 0.1 = 0.15.
        const double mean = 0.5 * (c0.m_gyr[k] + cal.m_gyr[k]);
        EXPECT_NEAR(fromQ, mean, 0.05 + 0.05 * std::fabs(mean)) << address << " axis " << k;
      }
    }
    EXPECT_GT(motion, 0.05) << address << " does not move";
  }
}

TEST_F(SimulatorTest, StillSensorsMeasureGravityAndNoRotation) {
  start("sensors=6;connect-ms=10;advertise-ms=2;noise=0;motion=still");
  auto devices = connect(6);
  ASSERT_EQ(devices.size(), 6u);
  stream(devices, 3);
  std::lock_guard<std::mutex> lock(recorder.mutex);
  for (const auto& lp : recorder.packets) {
    const Q q = quatOf(lp.packet);
    const KvCalibratedData cal = lp.packet.calibratedData();
    const V3 a = rotate(q, v3(cal.m_acc));
    EXPECT_NEAR(a.x, 0.0, 1e-6);
    EXPECT_NEAR(a.y, 0.0, 1e-6);
    // At rest an accelerometer reads the upward push that holds it, hence plus 9.81 on the upward
    // axis.
    EXPECT_NEAR(a.z, 9.81, 1e-6);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(cal.m_gyr[k], 0.0, 1e-9);
  }
}

TEST_F(SimulatorTest, HeadingResetZeroesHeadingAndDefaultAlignmentRestoresIt) {
  start("sensors=1;connect-ms=10;advertise-ms=2;noise=0;motion=still;seed=5");
  auto devices = connect(1);
  ASSERT_EQ(devices.size(), 1u);
  // The yaw of a new measurement's first packet (packet id 0): a packet of the previous
  // measurement may still arrive after stopMeasurement returned, but never after that one.
  auto measuredYaw = [&] {
    size_t from;
    {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      // Taken before the start, so that packet 0 of an earlier measurement is not matched again.
      from = recorder.packets.size();
    }
    EXPECT_TRUE(devices[0]->startMeasurement(KvPayloadMode_CustomMode4));
    size_t first = 0;
    EXPECT_TRUE(recorder.waitFor([&] {
      for (first = from; first < recorder.packets.size(); ++first)
        if (recorder.packets[first].packet.m_packetId == 0) return true;
      return false;
    }));
    devices[0]->stopMeasurement();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Nothing found before the wait gave up. 1e9 lies outside the range of atan2, so it cannot
    // pass for a heading of zero.
    if (first >= recorder.packets.size()) return 1e9;
    const Q q = quatOf(recorder.packets[first].packet);
    // Heading about the vertical axis: w = z = 0.7071 gives atan2(1, 0), a quarter turn.
    return std::atan2(2 * (q.w * q.z + q.x * q.y), 1 - 2 * (q.y * q.y + q.z * q.z));
  };
  const double before = measuredYaw();
  ASSERT_TRUE(devices[0]->resetOrientation(KRM_Heading));
  EXPECT_NEAR(measuredYaw(), 0.0, 1e-9);
  ASSERT_TRUE(devices[0]->resetOrientation(KRM_DefaultAlignment));
  EXPECT_NEAR(measuredYaw(), before, 1e-9);
}

struct FaultCase {
  const char* faults;
  int sensor;  // the sensor whose packets are affected
  bool dropsOrientation, dropsCalibrated;
  bool firstOnly;  // only the first packet of each measurement
};

TEST_F(SimulatorTest, PacketFaultsLeaveItemsOutOfTheNamedSensorsPackets) {
  // The number after the colon is the index that the sensor field repeats. With /1000 only packet
  // 0 is expected to lack its data in a run this short.
  const FaultCase cases[] = {{"no-orientation:1", 1, true, false, false},
                             {"no-calibrated:0", 0, false, true, false},
                             {"no-calibrated:1/1000", 1, false, true, true}};
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.faults);
    const std::string settings = std::string("sensors=2;connect-ms=10;advertise-ms=2;faults=") + c.faults;
    start(settings.c_str());
    auto devices = connect(2);
    ASSERT_EQ(devices.size(), 2u);
    stream(devices, 2);
    // Read before close(), after which the device pointers are no longer to be used.
    const std::string target = devices[c.sensor]->bluetoothAddress().toStdString();
    manager->close();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    for (const auto& lp : recorder.packets) {
      // In the third case packet 0 of sensor 1 must lack calibrated data, while its packet 1 and
      // all packets of sensor 0 must have it.
      const bool affected = lp.address == target &&
                            (!c.firstOnly || lp.packet.packetId() == 0);
      EXPECT_EQ(lp.packet.containsOrientation(), !(affected && c.dropsOrientation));
      EXPECT_EQ(lp.packet.containsCalibratedData(), !(affected && c.dropsCalibrated));
      EXPECT_TRUE(lp.packet.containsSampleTimeFine());
    }
    manager.reset();
    // Otherwise the next case would count this one's packets towards its own and check them
    // against the wrong fault.
    recorder.packets.clear();
    recorder.ads.clear();
  }
}

TEST_F(SimulatorTest, ConnectionFaultsReachTheCaller) {
  start("sensors=3;connect-ms=10;advertise-ms=2;faults=open-once:0,open-always:1,error@30");
  manager->enableDeviceDetection();
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.ads.size() >= 3 && !recorder.errors.empty(); }));
  manager->disableDeviceDetection();
  EXPECT_EQ(recorder.errors[0].first, KRV_NOBUS);
  EXPECT_FALSE(recorder.errors[0].second.empty());
  std::map<std::string, KvPortInfo> ports;
  for (const auto& p : recorder.ads) ports[p.bluetoothAddress().toStdString()] = p;
  // Takes the first three advertisements to be those of sensors 0, 1 and 2, in that order.
  std::vector<KvPortInfo> ordered(recorder.ads.begin(), recorder.ads.begin() + 3);
  // Sensor 0 fails once, sensor 1 always, sensor 2 never.
  EXPECT_FALSE(manager->openPort(ordered[0]));
  EXPECT_NE(manager->lastResultText().toStdString().find("failed"), std::string::npos);
  EXPECT_TRUE(manager->openPort(ordered[0]));
  EXPECT_FALSE(manager->openPort(ordered[1]));
  EXPECT_FALSE(manager->openPort(ordered[1]));
  // A failed open leaves no device behind under the port's id.
  EXPECT_EQ(manager->device(ordered[1].deviceId()), nullptr);
  EXPECT_TRUE(manager->openPort(ordered[2]));
}

TEST_F(SimulatorTest, PoweredDownSensorReportsDestructingAndStops) {
  start("sensors=2;connect-ms=10;advertise-ms=2;faults=powerdown:1@100");
  auto devices = connect(2);
  ASSERT_EQ(devices.size(), 2u);
  // Address and id are copied while the device is still connected, for use after it has gone.
  const std::string gone = devices[1]->bluetoothAddress().toStdString();
  const KvDeviceId goneId = devices[1]->deviceId();
  for (KvZelDevice* d : devices) ASSERT_TRUE(d->startMeasurement(KvPayloadMode_CustomMode4));
  ASSERT_TRUE(recorder.waitFor([&] {
    for (const auto& s : recorder.states)
      if (s.address == gone && s.newState == KDS_Destructing) return true;
    return false;
  }));
  EXPECT_EQ(manager->device(goneId), nullptr);
  EXPECT_FALSE(devices[1]->startMeasurement(KvPayloadMode_CustomMode4));
  size_t count = 0, other = 0;
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    // Both counts come from one locked moment. The other sensor must then deliver at least six
    // more packets while this count stands still, so silence cannot just mean that everything
    // stopped.
    count = recorder.packetsOf(gone);
    other = recorder.packets.size();
  }
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.packets.size() > other + 5; }));
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_EQ(recorder.packetsOf(gone), count);
}

// A handler that takes longer than the sample period holds its sensor up until the sensor skips the
// samples it fell behind by: each packet's counter steps as its sample time does, in sample
// periods, so the skipped samples show as gaps in the counter.
TEST_F(SimulatorTest, SamplesSkippedBehindASlowHandlerShowAsGapsInThePacketCounter) {
  start("sensors=4;connect-ms=10;advertise-ms=2");
  auto devices = connect(4);
  ASSERT_EQ(devices.size(), 4u);
  // 30 ms for a packet due every 16.7 ms: a second behind after some 75 packets.
  recorder.set(recorder.onLive,
               [](KvZelDevice*, const KvDataPacket*) { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
  // Whether the sensor skipped samples: two packets more than a sample period apart.
  auto skipped = [&](const std::string& address) {
    const KvDataPacket* previous = nullptr;
    for (const auto& p : recorder.packets) {
      if (p.address != address) continue;
      // One and a half sample periods: neighbours are about 16667 us apart, and one skipped sample
      // makes it about 33333.
      if (previous && p.packet.sampleTimeFine() - previous->sampleTimeFine() > 25000) return true;
      previous = &p.packet;
    }
    return false;
  };
  for (KvZelDevice* d : devices) ASSERT_TRUE(d->startMeasurement(KvPayloadMode_CustomMode4));
  ASSERT_TRUE(recorder.waitFor([&] {
    for (KvZelDevice* d : devices)
      if (!skipped(d->bluetoothAddress().toStdString())) return false;
    return true;
  }));
  recorder.set(recorder.onLive, nullptr);
  for (KvZelDevice* d : devices) ASSERT_TRUE(d->stopMeasurement());
  std::lock_guard<std::mutex> lock(recorder.mutex);
  for (KvZelDevice* d : devices) {
    const std::string address = d->bluetoothAddress().toStdString();
    const auto packets = packetsOf(address);
    for (size_t i = 1; i < packets.size(); ++i) {
      const uint32_t dt = packets[i]->sampleTimeFine() - packets[i - 1]->sampleTimeFine();
      // The cast keeps the step right across the 16-bit wrap: from 65535 to 0 is 1.
      const uint16_t step = static_cast<uint16_t>(packets[i]->packetCounter() - packets[i - 1]->packetCounter());
      // 60 samples a second: 50000 us gives a step of 3, and rounding absorbs the fraction of a
      // microsecond lost in the time stamps.
      ASSERT_EQ(step, std::llround(dt * 60e-6)) << address << " packet " << i << ", " << dt << " us after the last";
    }
  }
}

// Nothing of the SDK is held while the sample observer runs: it may stop itself from its own call.
TEST_F(SimulatorTest, TheSampleObserverMayStopItselfFromItsOwnCall) {
  struct Stopper {
    std::atomic<int> calls{0};
    static void observe(const KvZelSimSample*, void* self) {
      // Increment and comparison are one atomic step, so exactly one call sees 3.
      if (++static_cast<Stopper*>(self)->calls == 3) {
        EXPECT_EQ(KvZelSim_setSampleObserver(nullptr, nullptr), KRV_OK);
      }
    }
  } stopper;
  // Takes the place of the observer from SetUp, so produced stays empty in this test.
  ASSERT_EQ(KvZelSim_setSampleObserver(&Stopper::observe, &stopper), KRV_OK);
  start("sensors=1;connect-ms=10;advertise-ms=2");
  auto devices = connect(1);
  ASSERT_EQ(devices.size(), 1u);
  // Ten packets go well past the third sample, so an observer still installed would have pushed
  // the count above 3.
  stream(devices, 10);
  EXPECT_EQ(stopper.calls.load(), 3);
}

TEST(SimulatorSettings, MalformedSettingsAndUnconstructibleManager) {
  for (const char* bad : {"sensors=x", "sensors=65", "colour=red", "faults=explode", "faults=open-once:x", "motion=run",
                          "sensors"}) {
    KvString error;
    EXPECT_EQ(KvZelSim_checkSettings(bad, &error), KRV_INVALIDPARAM) << bad;
    EXPECT_FALSE(error.empty()) << bad;
    EXPECT_EQ(KvZelSim_configure(bad), KRV_INVALIDPARAM) << bad;
  }
  EXPECT_EQ(KvZelSim_checkSettings("sensors=2; usb=1 ;seed=9;faults=no-orientation:1/3@5,error", nullptr), KRV_OK);
  // The string itself is valid; the failure shows only on construction, as a null pointer with an
  // error text from construct() and as an exception from the constructor.
  ASSERT_EQ(KvZelSim_configure("faults=no-manager"), KRV_OK);
  EXPECT_EQ(KvZelConnectionManager::construct(), nullptr);
  EXPECT_FALSE(KvZelConnectionManager::lastConstructionError().empty());
  EXPECT_THROW(KvZelConnectionManager m, std::runtime_error);
  // Replaces the settings as a whole: no-manager is no longer in force, and the constructor below
  // succeeds.
  ASSERT_EQ(KvZelSim_configure("usb=2;sensors=0"), KRV_OK);
  {
    KvZelConnectionManager m;
    KvPortInfoArray ports = m.detectUsbDevices();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_FALSE(ports[0].isBluetooth());
    EXPECT_TRUE(m.openPort(ports[1]));
    KvZelUsbDevice* usb = m.usbDevice(ports[1].deviceId());
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->productCode().toStdString(), "ZEL-USB");
    // Detection alone creates no device; only the port that was opened has one.
    EXPECT_EQ(m.usbDevice(ports[0].deviceId()), nullptr);
    m.close();
    // After close() the pointer can still be called while the manager exists, and the call throws.
    EXPECT_THROW(usb->deviceId(), std::logic_error);
  }
  // The settings belong to the process, not to a manager, so they are reset for whatever test runs
  // next.
  KvZelSim_configure(nullptr);
}
