/*
 * Checks the numeric vector classes and the scalar helpers beside them with small inputs whose
 * results can be worked out by hand. Tests build vectors with make, run an operation and compare a
 * telling element or the returned value. Sizes that do not fit are expected to throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kvcommon/matrix.h"
#include "kvcommon/scalar.h"
#include "kvcommon/vector.h"
#include "math_test_util.h"

using karvex::Vector;
using karvex::VectorF;
using namespace mathtest;

namespace {

Vector make(std::vector<double> v) { return Vector(v.size(), v.data()); }

TEST(VectorRange, CountsAndDegenerateSteps) {
  // The arguments are first, step and last, with last included: 0, 0.5, 1, 1.5, 2. A step of zero
  // or one leading away from last gives an empty vector, as NaN does, while an infinite step
  // leaves just the first value.
  const Vector r = Vector::range(0, 0.5, 2);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[4], 2.0);
  EXPECT_EQ(Vector::range(3, -1, 0).size(), 4u);
  EXPECT_EQ(Vector::range(0, 1, -5).size(), 0u);
  EXPECT_EQ(Vector::range(0, 0, 1).size(), 0u);
  EXPECT_EQ(Vector::range(0, std::nan(""), 1).size(), 0u);
  EXPECT_EQ(Vector::range(std::nan(""), 1, 1).size(), 0u);
  EXPECT_EQ(Vector::range(0, std::numeric_limits<double>::infinity(), 1).size(), 1u);
}

TEST(VectorNorms, SafeNormNormalizeAndStatistics) {
  // Squaring 3e-160 gives about 9e-320, where a double has few digits left, and 3e200 squared
  // overflows, so a plain sum of squares would miss both results. The tolerances allow a relative
  // error of 2e-15.
  EXPECT_NEAR(make({3e-160, 4e-160}).safeNorm(), 5e-160, 1e-174);
  EXPECT_EQ(make({1e-308}).safeNorm(), 0.0);
  EXPECT_NEAR(make({3e200, 4e200}).safeNorm(), 5e200, 1e186);
  EXPECT_TRUE(std::isnan(make({1.0, std::nan("")}).safeNorm()));

  Vector v = make({3, 4});
  EXPECT_EQ(v.normalize(), 5.0);
  EXPECT_DOUBLE_EQ(v[0], 0.6);
  // normalize treats a length of 1e-17 as zero, clearing the vector and returning 0, whereas
  // setNormalized still scales a length of 5e-160.
  Vector tiny = make({1e-17, 0});
  EXPECT_EQ(tiny.normalize(), 0.0);
  EXPECT_EQ(tiny[0], 0.0);
  Vector u(2);
  EXPECT_NEAR(u.setNormalized(make({3e-160, 4e-160})), 5e-160, 1e-174);
  EXPECT_NEAR(u[1], 0.8, 1e-15);

  Vector empty;
  EXPECT_TRUE(std::isnan(empty.mean()));
  EXPECT_TRUE(std::isnan(empty.maxValue()));
  KvSize index = 0;
  EXPECT_TRUE(std::isnan(empty.maxAbs(&index)));
  EXPECT_EQ(index, KvSize_npos);
  // The variance divides by n - 1, as the ten values below show with 9; for a single value that
  // would be 0 / 0, and the result is 0 instead.
  EXPECT_EQ(make({7}).variance(), 0.0);

  const Vector s = make({1, -9, 3, 9, 2, 5, 6, 7, 8, 0});
  EXPECT_DOUBLE_EQ(s.mean(), 3.2);
  double var = 0;
  for (KvSize i = 0; i < s.size(); ++i) var += (s[i] - 3.2) * (s[i] - 3.2);
  EXPECT_NEAR(s.variance(), var / 9.0, 1e-13);
  EXPECT_NEAR(s.standardDeviation(), std::sqrt(var / 9.0), 1e-13);
  EXPECT_EQ(s.maxAbs(&index), 9.0);
  EXPECT_EQ(index, 1u);  // the first occurrence wins
  EXPECT_EQ(s.maxWithIndex(index), 9.0);
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(s.minValue(), -9.0);
  EXPECT_TRUE(s.isFiniteWithin(9.0));
  EXPECT_FALSE(s.isFiniteWithin(8.5));
  EXPECT_FALSE(make({std::numeric_limits<double>::infinity()}).isFiniteWithin(0));
}

TEST(VectorOps, ElementwiseCopiesAndShapes) {
  const Vector a = make({1, 2, 3}), b = make({4, 5, 6}), c = make({1, 1, 1});
  Vector r(3);
  r.setSumMinus(a, b, c);
  EXPECT_EQ(r[2], 8.0);
  r.setLinearCombination(2, a, -1, b);
  EXPECT_EQ(r[1], -1.0);
  r.setSqrtOf(b);
  EXPECT_DOUBLE_EQ(r[0], 2.0);
  Vector big(5);
  EXPECT_THROW(big.setSum(a, b), KvException);

  karvex::Matrix m = randomMatrix(3, 4, 1);
  Vector row(4), col(3), norms(3);
  row.setFromRow(m, 2);
  col.setFromColumn(m, 3);
  norms.setRowNorms(m);
  EXPECT_EQ(row[3], m(2, 3));
  EXPECT_EQ(col[2], m(2, 3));
  EXPECT_NEAR(norms[0] * norms[0], m(0, 0) * m(0, 0) + m(0, 1) * m(0, 1) + m(0, 2) * m(0, 2) + m(0, 3) * m(0, 3), 1e-14);
  EXPECT_THROW(row.setFromRow(m, 3), KvException);
  EXPECT_THROW(big.setFromColumn(m, 0), KvException);

  Vector seg(4);
  // Copies three elements to seg[1] through seg[3]. From position 2 the third would land at index
  // 4, past the end, so that call is refused.
  seg.copySegment(a, 1, 3, 0);
  EXPECT_EQ(seg[3], 3.0);
  EXPECT_THROW(seg.copySegment(a, 2, 3, 0), KvException);
  EXPECT_THROW(Vector(3, a, 1), KvException);

  Vector affine(3);
  // The unit vector picks column 0 of m. The two calls differ in the factor 2: here it scales the
  // added c as well, below the product alone.
  affine.setAffineScaled(m, make({1, 0, 0, 0}), c, 2.0);
  EXPECT_DOUBLE_EQ(affine[1], 2.0 * (m(1, 0) + 1.0));
  affine.setScaledProductPlus(2.0, m, make({1, 0, 0, 0}), c);
  EXPECT_DOUBLE_EQ(affine[1], 2.0 * m(1, 0) + 1.0);
}

TEST(VectorF, FixedStorageAndSizeChecks) {
  VectorF<3> v(make({1, 2, 3}));
  EXPECT_EQ(v.m_flags, static_cast<KvDataFlags>(KVDF_FixedSize));
  EXPECT_EQ(v[2], 3.0);
  VectorF<3> copy = v;
  copy[0] = 9;
  EXPECT_EQ(v[0], 1.0);
  expectError([] { VectorF<3> bad(make({1, 2, 3, 4})); }, "karvex::VectorF<3>::VectorF Source vector too large");
  expectError([] { VectorF<2> bad(make({1})); }, "karvex::VectorF<2>::VectorF Source vector too small");
  const VectorF<3> z = VectorF<3>::zero();
  EXPECT_EQ(z[0] + z[1] + z[2], 0.0);
}

TEST(VectorForms, BinaryRoundTripAndText) {
  const Vector v = make({1.5, -2, 1e-300});
  // A null buffer asks for the size alone: three doubles of 8 bytes and 4 bytes more make 28.
  std::vector<unsigned char> bytes(v.writeBinary(nullptr));
  EXPECT_EQ(bytes.size(), 28u);
  EXPECT_EQ(v.writeBinary(bytes.data()), 28u);
  Vector back;
  EXPECT_EQ(back.readBinary(bytes.data(), bytes.size()), 28u);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[2], 1e-300);
  EXPECT_THROW(back.readBinary(bytes.data(), 27), KvException);
  EXPECT_THROW(back.readBinary(nullptr, 28), KvException);
  VectorF<2> fixed;
  EXPECT_THROW(fixed.readBinary(bytes.data(), bytes.size()), KvException);

  KvString text;
  EXPECT_EQ(make({1.5, 2}).appendText(text), 9u);
  EXPECT_EQ(text.toStdString(), "2: 1.5 2 ");
}

TEST(ScalarHelpers, SeriesAndClamps) {
  EXPECT_NEAR(karvex::sinc(0.05), std::sin(0.05) / 0.05, 4e-16);
  EXPECT_NEAR(karvex::sinc(0.0502), std::sin(0.0502) / 0.0502, 1e-16);
  EXPECT_EQ(karvex::sinc(0.0), 1.0);
  EXPECT_NEAR(karvex::asinOverX(0.0156), std::asin(0.0156) / 0.0156, 4e-16);
  EXPECT_EQ(karvex::asinOverX(0.0), 1.0);
  EXPECT_NEAR(karvex::asinOverX(2.0), std::asin(1.0), 1e-16);
  EXPECT_NEAR(karvex::acosClamped(1.0000001), 0.0, 0.0);
  EXPECT_NEAR(karvex::asinClamped(-3.0), -std::asin(1.0), 1e-16);
  // 1 + 1e-17 rounds to 1 itself, as the next double lies about 2.2e-16 higher; 1 + 1e-15 is a few
  // steps away.
  EXPECT_TRUE(karvex::isNearlyEqual(1.0, 1.0 + 1e-17));
  EXPECT_FALSE(karvex::isNearlyEqual(1.0, 1.0 + 1e-15));
  EXPECT_FALSE(karvex::isFinite(std::nan("")));

  std::vector<double> y(37, 1.0), x(37);
  for (KvSize i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
  // Works on y[1] to y[35]: the last becomes 1 + 2 * 34 = 69, and the unchanged ends show that
  // nothing is written outside the range.
  karvex::axpy(y.data() + 1, x.data(), 2.0, 35);
  EXPECT_EQ(y[0], 1.0);
  EXPECT_EQ(y[35], 69.0);
  EXPECT_EQ(y[36], 1.0);
}

}  // namespace
