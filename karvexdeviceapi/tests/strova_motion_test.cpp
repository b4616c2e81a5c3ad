// Known motion through the plain functions: 100 Hz snapshots with dropped frames, a wrapping
// sensor clock and wrapping velocity counters, recovered as rate and acceleration and composed
// back into orientation and velocity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "kvtypes/kvsnapshot.h"
#include "snapshotencoder.h"
#include "strova/strovainfo.h"

using namespace strovatest;

namespace {

const int kFrames = 1200;
// Segments change only at frames 50, 100 and so on, which are never dropped. A gap therefore lies
// wholly inside one segment, and the motion of its last interval is also the motion of the whole
// gap.
const int kSegment = 50;  // rate and force stay constant for this many intervals
const double kRate = 100.0;

// Leaves gaps of three, two and four intervals in each segment: after 10 and 11 are lost, frame 12
// follows frame 9, so n is 3.
bool dropped(int frame) {
  const int r = frame % kSegment;
  return r == 10 || r == 11 || r == 25 || r == 33 || r == 34 || r == 35;
}

void segmentMotion(int segment, double rate[3], double force[3]) {
  // Deterministic, varied, up to about 2 rad/s and 2 g.
  const double s = segment + 1;
  rate[0] = 1.5 * std::sin(0.7 * s);
  rate[1] = -1.1 * std::cos(1.3 * s);
  rate[2] = 0.9 * std::sin(2.1 * s + 0.4);
  force[0] = 3.0 * std::cos(0.9 * s);
  force[1] = 2.0 * std::sin(1.7 * s);
  force[2] = 9.81 + 4.0 * std::sin(0.3 * s);
}

KvByteArray toByteArray(const std::vector<uint8_t>& bytes) {
  KvByteArray a;
  KvArray_assign(&a, bytes.size(), bytes.data());
  return a;
}

double angleBetween(const KvQuaternion& a, const KvQuaternion& b) {
  // q and -q are the same rotation, hence the absolute value. Rounding can lift the dot product of
  // equal quaternions just above 1, where acos would give NaN, hence the min.
  const double dot = std::fabs(a.m_w * b.m_w + a.m_x * b.m_x + a.m_y * b.m_y + a.m_z * b.m_z);
  return 2.0 * std::acos(std::min(1.0, dot));
}

}  // namespace

TEST(StrovaMotion, RecoversRateAccelerationOrientationAndVelocity) {
  Strova* strova = Strova_construct(16, 0, kRate);
  ASSERT_NE(strova, nullptr);

  Motion truth;
  // A unit quaternion: 0.6 rad about the axis (0.6, 0, 0.8), so the run does not start from the
  // identity.
  truth.q = KvQuaternion(std::cos(0.3), std::sin(0.3) * 0.6, 0.0, std::sin(0.3) * 0.8);
  const uint32_t clockStart = 0xffffffffu - 100u * 300u + 1u;  // wraps to exactly 0 at frame 300
  const uint32_t velocityOffset = 0x7fffffffu - 20000u;        // counters wrap once velocity passes 0.3 m/s

  KvQuaternion composed;
  double composedVelocity[3] = {0, 0, 0};
  double intervalRate[3] = {0, 0, 0}, intervalForce[3] = {0, 0, 0};
  int previousFrame = -1, packets = 0, wraps = 0;
  int32_t lastCounts[3] = {0, 0, 0};
  double worstRate = 0, worstAcc = 0, worstAngle = 0, worstVelocity = 0;

  for (int frame = 0; frame < kFrames; ++frame) {
    if (frame > 0) {
      segmentMotion((frame - 1) / kSegment, intervalRate, intervalForce);
      truth.advance(intervalRate, intervalForce, 1.0 / kRate);
    }
    // Skipped only after the truth has advanced: the motion goes on through a lost frame, and the
    // next packet must account for it.
    if (dropped(frame)) continue;

    SnapshotFields fields;
    fields.q = truth.q;
    for (int i = 0; i < 3; ++i) {
      fields.velocityCounts[i] = velocityCounts(truth.v[i], velocityOffset);
      // A sign change alone may be a plain crossing of zero; a wrap also jumps by nearly 2^32. The
      // subtraction is done in double because the difference would overflow int32_t.
      if (packets > 0 && (fields.velocityCounts[i] < 0) != (lastCounts[i] < 0) &&
          std::fabs(double(fields.velocityCounts[i]) - lastCounts[i]) > 2e9)
        ++wraps;
      lastCounts[i] = fields.velocityCounts[i];
    }
    fields.field[0] = 1000;
    fields.field[1] = -2000;
    fields.field[2] = 4096;
    fields.status = 0x200;
    const KvByteArray payload = toByteArray(encode(fields));

    KvDataPacket packet;
    // 100 ticks per frame. The unsigned sum wraps modulo 2^32, and the clock is the only frame
    // count handed over, so the ranges checked below must come from it.
    KvDataPacket_setSampleTimeFine(&packet, clockStart + 100u * static_cast<uint32_t>(frame));
    ASSERT_EQ(Strova_processBuffer(strova, &payload, &packet), 1);
    ASSERT_EQ(Strova_processPacket(strova, &packet), 1);
    ++packets;

    // One snapshot has no interval before it, so the first packet yields only its id. The composed
    // state starts from the truth here, and everything later comes from increments alone.
    if (previousFrame < 0) {
      EXPECT_EQ(packet.itemCount(), 0u);
      EXPECT_EQ(packet.packetId(), frame);
      composed = truth.q;
      for (int i = 0; i < 3; ++i) composedVelocity[i] = truth.v[i];
      previousFrame = frame;
      continue;
    }

    KvFrameRange range;
    ASSERT_TRUE(KvDataPacket_containsFrameRange(&packet));
    KvDataPacket_frameRange(&packet, &range);
    EXPECT_EQ(range.m_first, previousFrame);
    EXPECT_EQ(range.m_last, frame);
    const int n = frame - previousFrame;
    previousFrame = frame;

    EXPECT_FALSE(KvDataPacket_containsSelvoSnapshot(&packet));
    ASSERT_TRUE(KvDataPacket_containsCalibratedAcceleration(&packet));
    ASSERT_TRUE(KvDataPacket_containsCalibratedGyroscopeData(&packet));
    KvVector acc, rate, field;
    KvDataPacket_calibratedAcceleration(&packet, &acc);
    KvDataPacket_calibratedGyroscopeData(&packet, &rate);
    KvDataPacket_calibratedMagneticField(&packet, &field);
    ASSERT_EQ(field.size(), 3u);
    EXPECT_DOUBLE_EQ(field[2], 1.0);
    EXPECT_DOUBLE_EQ(field[1], -2000.0 / 4096.0);
    for (int i = 0; i < 3; ++i) {
      // Quantisation: 2^-23 per orientation component, 2^-16 m/s per velocity count, over n frames.
      worstRate = std::max(worstRate, std::fabs(rate[i] - intervalRate[i]) * n);
      worstAcc = std::max(worstAcc, std::fabs(acc[i] - intervalForce[i]) * n);
    }

    KvSdiData sdi;
    KvDataPacket_sdiData(&packet, &sdi);
    double dvWorld[3];
    // The velocity increment is expressed in the sensor frame at the interval's start, so it must
    // be rotated before composed moves on to the interval's end.
    rotate(composed, sdi.m_velocityIncrement.m_storage, dvWorld);
    for (int i = 0; i < 3; ++i) composedVelocity[i] += dvWorld[i];
    composed = mul(composed, sdi.m_orientationIncrement);
    worstAngle = std::max(worstAngle, angleBetween(composed, truth.q));
    for (int i = 0; i < 3; ++i) worstVelocity = std::max(worstVelocity, std::fabs(composedVelocity[i] - truth.v[i]));
  }

  // 44 of every 50 frames are sent, so 1200 frames give 1056 packets.
  EXPECT_GT(packets, 1000);
  EXPECT_GT(wraps, 0) << "the velocity counters never wrapped";
  EXPECT_LT(worstRate, 1e-4);
  EXPECT_LT(worstAcc, 5e-3);
  // Composed over the whole run, so an error repeated in each increment would add up and show
  // here.
  EXPECT_LT(worstAngle, 1e-6);
  EXPECT_LT(worstVelocity, 1e-4);
  std::printf("worst: rate %.3g rad/s, acc %.3g m/s2, angle %.3g rad, velocity %.3g m/s, wraps %d\n", worstRate,
              worstAcc, worstAngle, worstVelocity, wraps);
  Strova_destruct(strova);
}
