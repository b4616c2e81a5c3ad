// Calibrated motion from one interval: exact for a constant rate and acceleration, refused for
// non-finite interval data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kvcommon/kvexception.h"
#include "snapshotencoder.h"
#include "strova/calibratedmotion.h"

using namespace strovatest;

TEST(CalibratedMotion, RecoversConstantRateAndAcceleration) {
  const struct {
    double rate[3];
    double dt;
  } cases[] = {{{0.3, -1.2, 2.0}, 0.01}, {{1e-9, 0.0, 0.0}, 0.01}, {{0.0, 3.0, 0.0}, 0.5}, {{2.0, 2.0, -2.0}, 0.9}};
  const double force[3] = {1.5, -0.5, 9.81};
  for (const auto& c : cases) {
    Motion m;  // starts at the identity: the world frame is the interval's start frame
    m.advance(c.rate, force, c.dt, 4000);
    double acc[3], rate[3];
    strova::calibratedMotion(m.q, m.v, c.dt, acc, rate);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(rate[i], c.rate[i], 1e-9) << c.dt;
      EXPECT_NEAR(acc[i], force[i], 1e-6) << c.dt;
    }
  }
}

TEST(CalibratedMotion, NonFiniteDataThrows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double dv[3] = {0.0, 0.0, 0.0}, badDv[3] = {nan, 0.0, 0.0};
  double acc[3], rate[3];
  EXPECT_THROW(strova::calibratedMotion(KvQuaternion(nan, 0, 0, 0), dv, 0.01, acc, rate), KvException);
  EXPECT_THROW(strova::calibratedMotion(KvQuaternion(1, nan, 0, 0), dv, 0.01, acc, rate), KvException);
  EXPECT_THROW(strova::calibratedMotion(KvQuaternion(), badDv, 0.01, acc, rate), KvException);
  EXPECT_THROW(strova::calibratedMotion(KvQuaternion(), dv, 0.0, acc, rate), KvException);
}
