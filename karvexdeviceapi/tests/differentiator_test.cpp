// The snapshot differentiator on hand-made snapshots: first packet, velocity wrap, orientation
// decoding, status and clipping, full and glove snapshots, synchronisation tracking.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kvcommon/kvexception.h"
#include "kvtypes/kvsnapshot.h"
#include "snapshotdifferentiatorprivate/snapshotdifferentiator.h"

namespace {

KvSnapshot wireless(uint32_t frame) {
  KvSnapshot s;
  s.m_type = ST_Selvo;
  s.m_frameNumber = frame;
  return s;
}

KvDataPacket feed(SnapshotDifferentiator& d, const KvSnapshot& s, int retransmission = 0) {
  KvDataPacket p;
  if (s.m_type == ST_Selvo)
    KvDataPacket_setSelvoSnapshot(&p, &s, retransmission);
  else
    KvDataPacket_setFullSnapshot(&p, &s);
  d.process(p);
  return p;
}

KvSdiData sdiOf(const KvDataPacket& p) {
  KvSdiData sdi;
  KvDataPacket_sdiData(&p, &sdi);
  return sdi;
}

}  // namespace

TEST(SnapshotDifferentiator, RefusesBadConstruction) {
  EXPECT_THROW(SnapshotDifferentiator(-1, 0, false), KvException);
  EXPECT_THROW(SnapshotDifferentiator(48, 0, false), KvException);
  EXPECT_THROW(SnapshotDifferentiator(16, -1, false), KvException);
  EXPECT_THROW(SnapshotDifferentiator(16, 33, false), KvException);
  EXPECT_NO_THROW(SnapshotDifferentiator(47, 32, true));
}

TEST(SnapshotDifferentiator, FirstSnapshotLeavesEmptyNumberedPacket) {
  SnapshotDifferentiator d(16, 0, false);
  KvDataPacket p;
  KvDataPacket_setSampleTimeFine(&p, 77);
  const KvSnapshot s = wireless(42);
  KvDataPacket_setSelvoSnapshot(&p, &s, 0);
  d.process(p);
  EXPECT_EQ(p.itemCount(), 0u);
  EXPECT_EQ(p.packetId(), 42);

  KvDataPacket other;  // a packet without snapshots is left alone
  KvDataPacket_setSampleTimeFine(&other, 5);
  d.process(other);
  EXPECT_EQ(other.itemCount(), 1u);
}

TEST(SnapshotDifferentiator, VelocityIncrementsUnwrap) {
  const double count = std::ldexp(1.0, -16);
  const struct {
    int64_t before, after;
    double expected;
  } cases[] = {
      {100, -100, -200 * count},
      {2147483647, -2147483648LL, 1 * count},
      {-2147483648LL, 2147483647, -1 * count},
      {-5, 5, 10 * count},
  };
  for (const auto& c : cases) {
    SnapshotDifferentiator d(16, 0, false);
    KvSnapshot s = wireless(1);
    s.m_iV[1] = c.before;
    feed(d, s);
    s.m_frameNumber = 2;
    s.m_iV[1] = c.after;
    const KvSdiData sdi = sdiOf(feed(d, s));
    EXPECT_DOUBLE_EQ(sdi.m_velocityIncrement[1], c.expected) << c.before << " " << c.after;
    EXPECT_EQ(sdi.m_velocityIncrement[0], 0.0);
  }
}

TEST(SnapshotDifferentiator, OrientationDecodingAndIncrement) {
  SnapshotDifferentiator d(16, 0, false);
  KvSnapshot s = wireless(1);  // k = 0, raw zero: the identity
  feed(d, s);
  // k = 3 (z omitted): w, x, y = 0.6, 0, 0.0 -> z = 0.8. Raw values are scaled by 2^-31.
  s.m_frameNumber = 2;
  s.m_status = 3 << 11;
  s.m_iQ[0] = static_cast<int32_t>(std::lround(0.6 * 2147483648.0));
  const KvDataPacket p = feed(d, s);
  const KvSdiData sdi = sdiOf(p);
  EXPECT_NEAR(sdi.m_orientationIncrement.m_w, 0.6, 1e-9);
  EXPECT_NEAR(sdi.m_orientationIncrement.m_z, 0.8, 1e-9);
  EXPECT_FALSE(KvDataPacket_containsSelvoSnapshot(&p));
  KvFrameRange range;
  KvDataPacket_frameRange(&p, &range);
  EXPECT_EQ(range.m_first, 1);
  EXPECT_EQ(range.m_last, 2);

  // Components beyond unit length decode to the identity: the increment back is the conjugate.
  s.m_frameNumber = 3;
  s.m_iQ[0] = s.m_iQ[1] = s.m_iQ[2] = 2000000000;
  const KvSdiData back = sdiOf(feed(d, s));
  EXPECT_NEAR(back.m_orientationIncrement.m_w, 0.6, 1e-9);
  EXPECT_NEAR(back.m_orientationIncrement.m_z, -0.8, 1e-9);
}

TEST(SnapshotDifferentiator, StatusWordAndClipping) {
  const struct {
    uint32_t frameStep;
    uint8_t counterStep;
    uint16_t deviceStatus;
    int retransmission;
    uint32_t expected;
  } cases[] = {
      {1, 1, 0, 0, 0},                                   // consecutive: a changed counter is no clipping
      {2, 1, 0, 0, 0x700 | 0x3800 | 0x80000},            // a gap hides clipping: all axes
      {2, 0, 0, 0, 0},
      {1, 0, 0x1 | 0x10 | 0x100, 0, 0x100 | 0x1000 | 0x10000 | 0x80000},
      {1, 0, 0, 1, 0x40000},
      {0, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SnapshotDifferentiator d(16, 0, false);
    KvSnapshot s = wireless(10);
    feed(d, s);
    s.m_frameNumber += c.frameStep;
    s.m_accClippingCounter = c.counterStep;
    s.m_gyrClippingCounter = c.counterStep;
    s.m_status = c.deviceStatus;
    KvDataPacket p;
    KvDataPacket_setStatus(&p, 0x1ff00 | 0x80000 | 0x5);  // stale clipping bits are cleared, others kept
    KvDataPacket_setSelvoSnapshot(&p, &s, c.retransmission);
    d.process(p);
    EXPECT_EQ(KvDataPacket_status(&p), c.expected | 0x5) << c.frameStep << " " << c.deviceStatus;
  }
}

TEST(SnapshotDifferentiator, FieldPressureAndCounterMark) {
  SnapshotDifferentiator d(16, 0, false);
  KvSnapshot s = wireless(4);
  feed(d, s);
  s.m_frameNumber = 5;
  s.m_status = 0x600;
  s.m_mag[0] = 4096;
  s.m_mag[2] = -2048;
  s.m_baro = 101325;
  const KvDataPacket p = feed(d, s);
  KvVector field;
  KvDataPacket_calibratedMagneticField(&p, &field);
  ASSERT_EQ(field.size(), 3u);
  EXPECT_EQ(field[0], 1.0);
  EXPECT_EQ(field[2], -0.5);
  KvPressure pressure;
  KvDataPacket_pressure(&p, &pressure);
  EXPECT_EQ(pressure.m_pressure, 101325.0);
  EXPECT_EQ(pressure.m_pressureAge, 0);
  // Frame 5: odd and not a multiple of four; the mark sits in the lowest mantissa bits.
  const KvSdiData sdi = sdiOf(p);
  uint64_t x, y, z;
  std::memcpy(&x, &sdi.m_orientationIncrement.m_x, 8);
  std::memcpy(&y, &sdi.m_orientationIncrement.m_y, 8);
  std::memcpy(&z, &sdi.m_orientationIncrement.m_z, 8);
  EXPECT_EQ(y & 1, (x & 1) ^ 1);
  EXPECT_EQ(z & 1, (x & 1) ^ 0);
}

TEST(SnapshotDifferentiator, FullSnapshots) {
  SnapshotDifferentiator d(16, 0, false);
  KvSnapshot s;
  s.m_type = ST_Full;
  s.m_frameNumber = 1;
  s.m_iQ[0] = 1 << 30;  // identity at 2^-30
  s.m_deviceId.m_deviceId = 0x1234;
  feed(d, s);
  s.m_frameNumber = 2;
  const double h = std::sqrt(0.5);
  s.m_iQ[0] = static_cast<int32_t>(std::lround(h * 1073741824.0));
  s.m_iQ[1] = s.m_iQ[0];
  s.m_iV[0] = 65536;
  KvDataPacket p = feed(d, s);
  EXPECT_FALSE(KvDataPacket_containsFullSnapshot(&p));
  const KvSdiData sdi = sdiOf(p);
  EXPECT_NEAR(sdi.m_orientationIncrement.m_x, h, 1e-9);
  EXPECT_DOUBLE_EQ(sdi.m_velocityIncrement[0], 1.0);
  KvDeviceId id;
  KvDataPacket_storedDeviceId(&p, &id);
  EXPECT_EQ(id.m_deviceId, 0x1234u);

  // The rotated previous orientation: a world x velocity seen from a body turned 90 degrees about x.
  s.m_frameNumber = 3;
  s.m_iV[0] = 65536;
  s.m_iV[1] = 65536;
  p = feed(d, s);
  const KvSdiData turned = sdiOf(p);
  EXPECT_NEAR(turned.m_velocityIncrement[0], 0.0, 1e-9);
  EXPECT_NEAR(turned.m_velocityIncrement[1], 0.0, 1e-6);
  EXPECT_NEAR(turned.m_velocityIncrement[2], -1.0, 1e-6);
}

TEST(SnapshotDifferentiator, GloveSnapshots) {
  SnapshotDifferentiator d(16, 0, false);
  KvGloveSnapshot g;
  g.m_frameNumber = 7;
  g.m_validSampleFlags = 0x0fff;
  KvDataPacket p;
  KvDataPacket_setGloveSnapshot(&p, &g, KHI_RightHand);
  d.process(p);
  EXPECT_EQ(p.packetId(), 7);
  EXPECT_EQ(p.itemCount(), 0u);

  g.m_frameNumber = 9;  // a gap of two frames
  g.m_validSampleFlags = 0x0001;
  uint8_t* seg = g.m_segments[0];
  // Segment 0: k = 3, w = 0.6 (big-endian 24-bit at 2^-23), velocity x +2 counts, field y 4096.
  const int32_t w = static_cast<int32_t>(std::lround(0.6 * 8388608.0));
  seg[0] = static_cast<uint8_t>(w >> 16);
  seg[1] = static_cast<uint8_t>(w >> 8);
  seg[2] = static_cast<uint8_t>(w);
  seg[9] = 2;
  seg[23] = 0x00;
  seg[24] = 0x10;
  seg[27] = 0x05;          // low status byte kept
  seg[28] = 3 << 3;        // k = 3
  seg[29] = 1;             // acceleration clipping counter moved during the gap
  g.m_segments[1][9] = 0xff;  // segment 1 not valid: orientation kept, velocity still differenced
  g.m_segments[1][10] = 0xff;
  g.m_segments[1][11] = 0xff;
  g.m_segments[1][12] = 0xff;
  p = KvDataPacket();
  KvDataPacket_setGloveSnapshot(&p, &g, KHI_RightHand);
  d.process(p);
  EXPECT_FALSE(KvDataPacket_containsGloveSnapshot(&p, KHI_RightHand));
  ASSERT_TRUE(KvDataPacket_containsGloveData(&p, KHI_RightHand));
  KvGloveData glove;
  KvDataPacket_gloveData(&p, &glove, KHI_RightHand);
  EXPECT_EQ(glove.m_frameNumber, 9u);
  const KvFingerData& f0 = glove.m_fingerData[0];
  EXPECT_NEAR(f0.m_orientationIncrement.m_w, 0.6, 1e-6);
  EXPECT_NEAR(f0.m_orientationIncrement.m_z, 0.8, 1e-6);
  EXPECT_DOUBLE_EQ(f0.m_velocityIncrement[0], 2.0 / 65536.0);
  EXPECT_DOUBLE_EQ(f0.m_mag[1], 1.0);
  EXPECT_EQ(f0.m_flags, 0x05 | 0x700);
  const KvFingerData& f1 = glove.m_fingerData[1];
  EXPECT_EQ(f1.m_orientationIncrement.m_w, 1.0);
  EXPECT_DOUBLE_EQ(f1.m_velocityIncrement[0], -1.0 / 65536.0);
  KvFrameRange range;
  KvDataPacket_frameRange(&p, &range);
  EXPECT_EQ(range.count(), 3u);
}

namespace {

// A wireless snapshot whose words carry sync code c in bit b (sync bit 32 - b).
KvSnapshot withCode(uint32_t frame, uint8_t c, int b) {
  KvSnapshot s = wireless(frame);
  const int32_t bit = int32_t(1) << b;
  s.m_iQ[0] = 0;
  s.m_iQ[1] = (c & 2) ? bit : 0;
  s.m_iQ[2] = (c & 1) ? bit : 0;
  return s;
}

uint8_t codeAt(uint32_t frame) {
  static const uint8_t codes[8] = {0, 0, 0, 0, 1, 2, 3, 2};
  return codes[frame % 8];
}

}  // namespace

TEST(SnapshotDifferentiator, SyncTrackingThroughSnapshots) {
  {
    // A stream that carries the cycle stays enabled and keeps producing interval data.
    SnapshotDifferentiator d(16, 24, false);  // bit 8
    for (uint32_t f = 0; f < 40; ++f) feed(d, withCode(f, codeAt(f), 8));
    EXPECT_TRUE(d.isEnabled());
    const KvDataPacket p = feed(d, withCode(40, codeAt(40), 8));
    EXPECT_TRUE(KvDataPacket_containsSdiData(&p));
  }
  {
    // No code at all: tracking fails once the history is full, and later packets are left alone.
    SnapshotDifferentiator d(16, 24, false);
    for (uint32_t f = 0; f < 17; ++f) feed(d, withCode(f, 0, 8));
    EXPECT_FALSE(d.isEnabled());
    KvDataPacket p = feed(d, withCode(17, 0, 8));
    EXPECT_TRUE(KvDataPacket_containsSelvoSnapshot(&p));
    EXPECT_FALSE(KvDataPacket_containsSdiData(&p));
  }
  {
    // With reset on gap, every gap clears the history before it can fail.
    SnapshotDifferentiator d(16, 24, true);
    for (uint32_t f = 0; f < 200; f += (f % 10 == 9) ? 2 : 1) feed(d, withCode(f, 0, 8));
    EXPECT_TRUE(d.isEnabled());
  }
  {
    // Tracking switched off never judges.
    SnapshotDifferentiator d(16, 24, false);
    d.setTrackingDisabled(true);
    for (uint32_t f = 0; f < 40; ++f) feed(d, withCode(f, 0, 8));
    EXPECT_TRUE(d.isEnabled());
  }
}
