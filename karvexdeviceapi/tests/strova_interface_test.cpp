// The plain functions: refusals, payload layout, frame numbering, the zero-length interval and
// the library-wide functions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kvtypes/kvsnapshot.h"
#include "snapshotencoder.h"
#include "strova/strovainfo.h"

using namespace strovatest;

namespace {

KvByteArray bytes(const std::vector<uint8_t>& b) {
  KvByteArray a;
  KvArray_assign(&a, b.size(), b.data());
  return a;
}

// Owns one processor for the length of a test. The wrapBits of 16 matches the encoder, whose
// velocity counts are 2^-16 m/s each.
struct StrovaHandle {
  Strova* p;
  explicit StrovaHandle(double rate = 100.0) : p(Strova_construct(16, 0, rate)) {}
  ~StrovaHandle() { Strova_destruct(p); }
};

// Runs one payload through processBuffer and hands back the stored snapshot, so tests can check
// decoding and numbering apart from processPacket. retransmission starts at -1 so that the check
// for 0 proves the stored value was read.
KvSnapshot bufferSnapshot(Strova* s, const std::vector<uint8_t>& payload, uint32_t time) {
  KvDataPacket packet;
  KvDataPacket_setSampleTimeFine(&packet, time);
  const KvByteArray a = bytes(payload);
  EXPECT_EQ(Strova_processBuffer(s, &a, &packet), 1);
  KvSnapshot snap;
  int retransmission = -1;
  KvDataPacket_selvoSnapshot(&packet, &snap, &retransmission);
  EXPECT_EQ(retransmission, 0);
  return snap;
}

}  // namespace

TEST(StrovaInterface, ConstructRefusesBadParameters) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Rates are judged through the frame period in 100 us ticks: 0.01 Hz gives 10,000 / 0.01 =
  // 1,000,000 ticks, which fits 32 bits, while 1e-9 Hz would need 10^13. 10,000 Hz is the highest
  // rate, at one tick per frame.
  const struct {
    int wrapBits, syncBit;
    double rate;
    bool accepted;
  } cases[] = {
      {16, 0, 100.0, true},   {16, 0, 10000.0, true}, {16, 0, 0.01, true},   {0, 32, 60.0, true},
      {47, 0, 60.0, true},    {16, 0, 0.0, false},    {16, 0, -100.0, false}, {16, 0, nan, false},
      {16, 0, inf, false},    {16, 0, -inf, false},   {16, 0, 10000.5, false}, {16, 0, 1e-9, false},
      {-1, 0, 100.0, false},  {48, 0, 100.0, false},  {49, 0, 100.0, false}, {16, -1, 100.0, false},
      {16, 33, 100.0, false},
  };
  for (const auto& c : cases) {
    Strova* s = Strova_construct(c.wrapBits, c.syncBit, c.rate);
    EXPECT_EQ(s != nullptr, c.accepted) << c.wrapBits << " " << c.syncBit << " " << c.rate;
    Strova_destruct(s);
  }
  Strova_destruct(nullptr);
}

TEST(StrovaInterface, BadPayloadsStoreNothing) {
  StrovaHandle s;
  SnapshotFields fields;
  const std::vector<uint8_t> full = encode(fields);  // 31 bytes
  ASSERT_EQ(full.size(), 31u);
  const struct {
    size_t size;
    int expected;
  } cases[] = {{0, 0}, {1, 0}, {9, 0}, {21, 0}, {24, 0}, {25, 1}, {26, 0}, {28, 0}, {30, 0}, {31, 1}, {40, 1}};
  for (const auto& c : cases) {
    std::vector<uint8_t> payload(full);
    // Sizes below 31 cut the valid payload short and 40 pads it with filler, which shows that
    // bytes past the 31st do not cause a refusal.
    payload.resize(c.size, 0x5a);
    const KvByteArray a = bytes(payload);
    KvDataPacket packet;
    KvDataPacket_setSampleTimeFine(&packet, 5000);
    EXPECT_EQ(Strova_processBuffer(s.p, &a, &packet), c.expected) << c.size;
    EXPECT_EQ(KvDataPacket_containsSelvoSnapshot(&packet), c.expected) << c.size;
    // The sample time set above counts as one item, so a refused payload must leave exactly that
    // one, and an accepted payload adds the snapshot.
    EXPECT_EQ(packet.itemCount(), c.expected ? 2u : 1u) << c.size;
  }
  // Refusals leave the frame counter alone: the clock has not moved, so the frame stays 0.
  EXPECT_EQ(bufferSnapshot(s.p, full, 5000).m_frameNumber, 0u);

  KvDataPacket packet;
  const KvByteArray a = bytes(full);
  EXPECT_EQ(Strova_processBuffer(nullptr, &a, &packet), 0);
  EXPECT_EQ(Strova_processBuffer(s.p, nullptr, &packet), 0);
  EXPECT_EQ(Strova_processBuffer(s.p, &a, nullptr), 0);
  EXPECT_EQ(Strova_processPacket(nullptr, &packet), 0);
  EXPECT_EQ(Strova_processPacket(s.p, nullptr), 0);
}

TEST(StrovaInterface, PayloadLayout) {
  StrovaHandle s;
  std::vector<uint8_t> p31(31, 0), p25(25, 0);
  // Components 0x800000 (sign bit), 0x000001, 0x7fffff; velocity -2, 3, 2^31-1.
  const uint8_t q[9] = {0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0xff, 0xff, 0x7f};
  const uint8_t v[12] = {0xfe, 0xff, 0xff, 0xff, 0x03, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f};
  // Both layouts share the first 21 bytes: three 24-bit components and three 32-bit velocities,
  // low byte first. The short one has no field, so its status and counters start at byte 21
  // instead of 27.
  for (auto* p : {&p31, &p25}) {
    std::copy(q, q + 9, p->begin());
    std::copy(v, v + 12, p->begin() + 9);
  }
  const uint8_t field[6] = {0xff, 0xff, 0x00, 0x80, 0x10, 0x00};
  std::copy(field, field + 6, p31.begin() + 21);
  const uint8_t tail[4] = {0x34, 0x12, 7, 9};
  std::copy(tail, tail + 4, p31.begin() + 27);
  std::copy(tail, tail + 4, p25.begin() + 21);

  const KvSnapshot a = bufferSnapshot(s.p, p31, 100);
  // Each 24-bit component lands in the top three bytes of its 32-bit word, which keeps its sign:
  // 0x800000 becomes the minimum, 0x000001 becomes 256 and 0x7fffff becomes 0x7fffff00. The scale
  // moves from 2^-23 to 2^-31 to match.
  EXPECT_EQ(a.m_iQ[0], std::numeric_limits<int32_t>::min());
  EXPECT_EQ(a.m_iQ[1], 256);
  EXPECT_EQ(a.m_iQ[2], 0x7fffff00);
  EXPECT_EQ(a.m_iQ[3], 0);
  EXPECT_EQ(a.m_iV[0], -2);
  EXPECT_EQ(a.m_iV[1], 3);
  EXPECT_EQ(a.m_iV[2], 2147483647);
  EXPECT_EQ(a.m_mag[0], -1);
  EXPECT_EQ(a.m_mag[1], -32768);
  EXPECT_EQ(a.m_mag[2], 16);
  EXPECT_EQ(a.m_status, 0x1234);
  EXPECT_EQ(a.m_accClippingCounter, 7);
  EXPECT_EQ(a.m_gyrClippingCounter, 9);
  EXPECT_EQ(a.m_type, ST_Selvo);

  const KvSnapshot b = bufferSnapshot(s.p, p25, 200);
  EXPECT_EQ(b.m_mag[0], 0);
  EXPECT_EQ(b.m_mag[1], 0);
  EXPECT_EQ(b.m_status, 0x1234);
  EXPECT_EQ(b.m_accClippingCounter, 7);
  EXPECT_EQ(b.m_gyrClippingCounter, 9);
}

TEST(StrovaInterface, FrameNumbersFollowTheSensorClock) {
  const std::vector<uint8_t> payload = encode(SnapshotFields());
  {
    StrovaHandle s(60.0);  // period 166 ticks
    // 10,000 / 60 = 166.67 is cut to 166 ticks. The first packet gets frame 0 whatever its time;
    // then 166 ticks add one frame and 332 add two.
    EXPECT_EQ(bufferSnapshot(s.p, payload, 1000).m_frameNumber, 0u);
    EXPECT_EQ(bufferSnapshot(s.p, payload, 1166).m_frameNumber, 1u);
    EXPECT_EQ(bufferSnapshot(s.p, payload, 1498).m_frameNumber, 3u);
  }
  {
    // Across the clock's wrap, through a sample time of exactly 0, frames keep counting.
    StrovaHandle s(100.0);
    // The unsigned difference from 0xffffff00 to 0 is 256 ticks, and 256 / 100 = 2.56 rounds to 3
    // frames. The next steps of 100 and 200 ticks add 1 and 2. A time of 0 is a real reading here,
    // not a sign that no time has been seen.
    EXPECT_EQ(bufferSnapshot(s.p, payload, 0xffffff00u).m_frameNumber, 0u);
    EXPECT_EQ(bufferSnapshot(s.p, payload, 0u).m_frameNumber, 3u);
    EXPECT_EQ(bufferSnapshot(s.p, payload, 100u).m_frameNumber, 4u);
    EXPECT_EQ(bufferSnapshot(s.p, payload, 300u).m_frameNumber, 6u);
  }
  {
    // The counter itself wraps without overflow: one step of 2^32 - 1 ticks at 10 kHz.
    StrovaHandle s(10000.0);
    // With one tick per frame, going from 1 to 0 adds 2^32 - 1 frames, which is 0xffffffff; two
    // more wrap the counter to 1.
    EXPECT_EQ(bufferSnapshot(s.p, payload, 1u).m_frameNumber, 0u);
    EXPECT_EQ(bufferSnapshot(s.p, payload, 0u).m_frameNumber, 0xffffffffu);
    EXPECT_EQ(bufferSnapshot(s.p, payload, 2u).m_frameNumber, 1u);
  }
}

TEST(StrovaInterface, RepeatedFrameGivesIntervalDataButNoCalibratedData) {
  StrovaHandle s;
  SnapshotFields fields;
  fields.velocityCounts[0] = 655;
  const KvByteArray a = bytes(encode(fields));
  int packetTimes = 0;
  for (uint32_t time : {1000u, 1100u, 1100u}) {
    KvDataPacket packet;
    KvDataPacket_setSampleTimeFine(&packet, time);
    ASSERT_EQ(Strova_processBuffer(s.p, &a, &packet), 1);
    ASSERT_EQ(Strova_processPacket(s.p, &packet), 1);
    if (time == 1000u) continue;
    EXPECT_TRUE(KvDataPacket_containsSdiData(&packet));
    KvVector acc;
    if (KvDataPacket_containsCalibratedAcceleration(&packet)) KvDataPacket_calibratedAcceleration(&packet, &acc);
    KvFrameRange range;
    KvDataPacket_frameRange(&packet, &range);
    // The range counts both ends: frames 0 to 1 give 2, while the repeated time gives 1 to 1 and
    // so 1. That interval lasts no time, so there is nothing to divide the increments by and no
    // calibrated data may appear.
    EXPECT_EQ(range.count(), packetTimes++ == 0 ? 2u : 1u);
    if (range.count() == 1) {
      EXPECT_FALSE(KvDataPacket_containsCalibratedAcceleration(&packet));
      EXPECT_FALSE(KvDataPacket_containsCalibratedGyroscopeData(&packet));
    } else {
      ASSERT_EQ(acc.size(), 3u);
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isfinite(acc[i]));
    }
  }
}

TEST(StrovaInterface, ExistingCalibratedAccelerationIsKept) {
  StrovaHandle s;
  SnapshotFields fields;
  for (int frame = 0; frame < 2; ++frame) {
    // 65536 counts are 1 m/s, gained in a 10 ms frame, so a computed value would be about 100
    // m/s^2 and could not be mistaken for the given 3.0.
    fields.velocityCounts[2] = frame * 65536;
    const KvByteArray a = bytes(encode(fields));
    KvDataPacket packet;
    KvDataPacket_setSampleTimeFine(&packet, 100u * frame);
    const KvVector3 given(1.0, 2.0, 3.0);
    KvDataPacket_setCalibratedAcceleration(&packet, &given);
    ASSERT_EQ(Strova_processBuffer(s.p, &a, &packet), 1);
    ASSERT_EQ(Strova_processPacket(s.p, &packet), 1);
    if (frame == 0) continue;
    KvVector acc;
    KvDataPacket_calibratedAcceleration(&packet, &acc);
    EXPECT_EQ(acc[2], 3.0);
    EXPECT_TRUE(KvDataPacket_containsSdiData(&packet));
    // An acceleration already present also keeps the rate of turn from being added.
    EXPECT_FALSE(KvDataPacket_containsCalibratedGyroscopeData(&packet));
  }
}

TEST(StrovaInterface, ZeroRotationGivesVelocityOverTime) {
  StrovaHandle s(50.0);
  SnapshotFields fields;
  KvDataPacket packet;
  for (int frame = 0; frame < 2; ++frame) {
    fields.velocityCounts[0] = frame * 6553;  // 0.1 m/s in 20 ms
    const KvByteArray a = bytes(encode(fields));
    packet = KvDataPacket();
    KvDataPacket_setSampleTimeFine(&packet, 200u * frame);
    ASSERT_EQ(Strova_processBuffer(s.p, &a, &packet), 1);
    ASSERT_EQ(Strova_processPacket(s.p, &packet), 1);
  }
  KvVector acc, rate;
  KvDataPacket_calibratedAcceleration(&packet, &acc);
  KvDataPacket_calibratedGyroscopeData(&packet, &rate);
  // Without rotation the acceleration is the velocity step times the rate: 6553 / 65536 * 50 is
  // about 4.9995 m/s^2.
  EXPECT_DOUBLE_EQ(acc[0], 6553.0 / 65536.0 * 50.0);
  EXPECT_EQ(acc[1], 0.0);
  EXPECT_EQ(rate[0], 0.0);
}

TEST(StrovaInterface, LibraryFunctions) {
  EXPECT_STREQ(svDefaultLogFileName(), "plenko.log");
  KvVersion v;
  svVersion(&v);
  EXPECT_EQ(v.m_major, 2022);
  EXPECT_EQ(v.m_minor, 1);
  EXPECT_EQ(v.m_revision, 0);
  EXPECT_EQ(v.m_build, 345);
  EXPECT_EQ(v.m_reposVersion, 124107);
  EXPECT_STREQ(v.m_extra.c_str(), "built on 2023-06-13");
  svVersion(nullptr);

  KvString path;
  svDllPath(&path);
  const std::string p = path.toStdString();
  ASSERT_FALSE(p.empty());
  // The path goes through realpath, so it is absolute even when the library was opened by a
  // relative name.
  EXPECT_EQ(p.front(), '/');
  EXPECT_NE(p.find("libstrova64.so"), std::string::npos) << p;
  svDllPath(nullptr);
}
