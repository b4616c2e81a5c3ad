#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "fluxgrid/real48.h"

using karvex::Real48;

namespace {
Real48 encode(double x) {
  Real48 r;
  r.fromDouble(x);
  return r;
}
Real48 pattern(int16_t e, int32_t m) {
  Real48 r;
  r.set(e, m);
  return r;
}
// Compares the bits because == takes 0.0 and -0.0 as equal.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

// The mantissa is normalised and rounded: 1 + 2^-31 gives 2^30 + 0.5, which goes up to 0x40000001,
// while 2 - 2^-31 rounds to 2^31, too large for a positive int32, and so becomes 2^30 with
// exponent 2.
TEST(Real48, EncodesAndDecodesTheReferenceTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    int16_t e;
    uint32_t m;
    double decoded;
  } cases[] = {
      {0.0, 0, 0x00000000u, 0.0},
      {-0.0, 0, 0x00000000u, 0.0},
      {1.0, 1, 0x40000000u, 1.0},
      {-1.0, 0, 0x80000000u, -1.0},
      {0.5, 0, 0x40000000u, 0.5},
      {3.0, 2, 0x60000000u, 3.0},
      {-3.0, 2, 0xA0000000u, -3.0},
      {100.0, 7, 0x64000000u, 100.0},
      {0.1, -3, 0x66666666u, 0.09999999997671694},
      {-0.1, -3, 0x9999999Au, -0.09999999997671694},
      {1.0 + std::ldexp(1.0, -31), 1, 0x40000001u, 1.0 + std::ldexp(1.0, -30)},
      {2.0 - std::ldexp(1.0, -31), 2, 0x40000000u, 2.0},
      {std::ldexp(1.0, -1030), -1029, 0x40000000u, std::ldexp(1.0, -1030)},
      {4.9e-324, 0, 0x00000000u, 0.0},
      {inf, 1025, 0x40000000u, inf},
      {-inf, 1024, 0x80000000u, -inf},
  };
  for (const Case& c : cases) {
    const Real48 r = encode(c.x);
    EXPECT_EQ(r.exponent(), c.e) << c.x;
    EXPECT_EQ(static_cast<uint32_t>(r.mantissa()), c.m) << c.x;
    EXPECT_TRUE(sameBits(r.toDouble(), c.decoded)) << c.x << " -> " << r.toDouble();
  }
}

TEST(Real48, DecodesUnnormalisedAndOutOfRangePatterns) {
  EXPECT_EQ(pattern(5, 1).toDouble(), std::ldexp(1.0, -26));
  EXPECT_EQ(pattern(0, 1).toDouble(), std::ldexp(1.0, -31));
  EXPECT_EQ(pattern(-1053, 1 << 30).toDouble(), std::ldexp(1.0, -1054));
  EXPECT_TRUE(sameBits(pattern(-1100, 1 << 30).toDouble(), 0.0));
  // A value too small for a double goes to zero but keeps its sign, whereas a zero mantissa gives
  // +0.0 at each exponent tried below.
  EXPECT_TRUE(sameBits(pattern(-1100, -((1 << 30) + 1)).toDouble(), -0.0));
  for (int16_t e : {-30000, -5, 0, 77, 30000}) EXPECT_TRUE(sameBits(pattern(e, 0).toDouble(), 0.0));
  EXPECT_EQ(pattern(2000, 1 << 30).toDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(pattern(1055, INT32_MIN).toDouble(), -std::numeric_limits<double>::infinity());
  // NaN comes back as an infinity, negative when the NaN's sign bit is set.
  EXPECT_TRUE(std::isinf(encode(std::nan("")).toDouble()));
  EXPECT_EQ(encode(-std::nan("")).toDouble(), -std::numeric_limits<double>::infinity());
}

TEST(Real48, RandomValuesRoundTrip) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-1000, 1000);
  for (int i = 0; i < 20000; ++i) {
    // Doubles with at most 31 significant bits survive exactly.
    const double exact = std::ldexp(std::round(std::ldexp(mant(rng), 31)), expo(rng) - 31);
    EXPECT_EQ(encode(exact).toDouble(), exact);
    // Anything else within 2^-31 relative, and re-encoding a decoded value is stable.
    const double x = std::ldexp(mant(rng), expo(rng));
    const Real48 r = encode(x);
    const double back = r.toDouble();
    // A normalised mantissa has a magnitude of at least 2^30 and rounding moves it by at most 0.5,
    // hence the bound 0.5 / 2^30 = 2^-31.
    EXPECT_LE(std::fabs(back - x), std::fabs(x) * std::ldexp(1.0, -31));
    const Real48 again = encode(back);
    EXPECT_EQ(std::memcmp(again.bytes, r.bytes, 6), 0);
  }
}
