/*
 * Checks quaternion arithmetic, the conversions to and from rotation matrices and rotation
 * vectors, interpolation, and the binary and text forms. Most checks go round a loop: a quaternion
 * is turned into another form and back, then compared with the start. As q and -q are the same
 * rotation, such comparisons go through expectSameRotation unless the sign itself is under test.
 * The inputs sit where formulas change branch or lose precision: zero angle, half turns and full
 * turns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kvcommon/quaternion.h"
#include "math_test_util.h"

using karvex::Matrix;
using karvex::Quaternion;
using karvex::Vector;
using namespace mathtest;

namespace {

constexpr double kPi = 3.141592653589793;

Vector vec3(double x, double y, double z) {
  const double v[3] = {x, y, z};
  return Vector(3, v);
}

// Same rotation: q and -q are equal orientations.
void expectSameRotation(const Quaternion& a, const Quaternion& b, double tol) {
  // For unit quaternions d is the cosine of half the angle between the two rotations, so only q
  // and -q give 1 in magnitude. It is flat there: an error of 1e-7 across the quaternion moves d
  // by only about 5e-15, so a tolerance of 1e-14 is looser than it looks.
  const double d = a.m_w * b.m_w + a.m_x * b.m_x + a.m_y * b.m_y + a.m_z * b.m_z;
  EXPECT_NEAR(std::fabs(d), 1.0, tol) << a.m_w << " " << a.m_x << " " << a.m_y << " " << a.m_z;
}

TEST(Quaternion, ProductsConjugatesAndRotation) {
  Quaternion p(0.5, 0.5, 0.5, 0.5), q(std::cos(0.3), std::sin(0.3), 0, 0), r, c;
  r.setProduct(p, q);
  // Right product matrix: p*q = R(q) p.
  const karvex::Matrix4x4 rq = q.rightProductMatrix();
  Vector pv = p.toVector(), rp(4);
  rp.setProduct(rq, pv);
  EXPECT_NEAR(rp[0], r.m_w, 1e-15);
  EXPECT_NEAR(rp[3], r.m_z, 1e-15);
  // Multiplying r = p*q by the conjugate of the unit quaternion q undoes the product and must give
  // p back.
  c.setProductConjugate(r, q);
  EXPECT_NEAR(c.m_x, p.m_x, 1e-15);
  Quaternion conj;
  conj.setConjugateOf(p);
  EXPECT_EQ(conj.m_y, -0.5);

  // Rotating a vector agrees with the rotation matrix.
  Matrix R(3, 3);
  R.setFromQuaternion(p);
  const Vector v = vec3(1, -2, 0.5);
  Vector a(3), b(3);
  a.setRotated(p, v);
  b.setProduct(R, v);
  for (KvSize i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-15);
  // Near zero a rotation vector v gives about (1, v/2), so the w row of the derivative is 0 and
  // the rows for x, y and z hold 0.5 on their diagonal.
  const karvex::Matrix4x3 j = Quaternion::rotationVectorJacobian();
  EXPECT_EQ(j(1, 0), 0.5);
  EXPECT_EQ(j(0, 0), 0.0);
  EXPECT_EQ(j(3, 2), 0.5);
}

TEST(Quaternion, MatrixRoundTripThroughEveryBranch) {
  // Each of these has a different largest diagonal term (t0..t3), and both signs of w.
  const std::vector<Quaternion> qs = {
      {0.9, 0.1, -0.3, 0.2}, {0.1, 0.9, 0.3, -0.2}, {0.2, -0.3, 0.9, 0.1}, {0.1, 0.2, -0.3, 0.9},
      {-0.3, 0.9, 0.1, 0.2}, {1, 0, 0, 0},          {0, 1, 0, 0},          {0, 0, 0, 1}};
  for (Quaternion q : qs) {
    // The literals are only roughly of unit length, and the comparisons below need unit
    // quaternions.
    q.normalize();
    Matrix R(3, 3);
    R.setFromQuaternion(q);
    Quaternion back;
    back.setFromRotationMatrix(R);
    expectSameRotation(back, q, 1e-14);
    // The conversion from a matrix picks the sign with w not negative, so an input with w = -0.3
    // comes back negated.
    EXPECT_GE(back.m_w, 0.0);
    Matrix R2(3, 3);
    R2.setFromQuaternion(back);
    EXPECT_LT(maxDifference(R, R2), 1e-14);
  }
  Quaternion q;
  Matrix flipX(3, 3);
  // A half turn about x: w is 0, so the result has to come from the diagonal terms, and x may
  // carry either sign.
  flipX(0, 0) = 1, flipX(1, 1) = -1, flipX(2, 2) = -1;
  q.setFromRotationMatrix(flipX);
  EXPECT_NEAR(std::fabs(q.m_x), 1.0, 1e-15);
  EXPECT_NEAR(q.m_w, 0.0, 1e-15);
  q.setFromRotationMatrix(identity(3));
  EXPECT_EQ(q.m_w, 1.0);
  EXPECT_EQ(q.m_x, 0.0);
}

TEST(Quaternion, RotationVectorRoundTripsNearZeroPiAndTwoPi) {
  const Vector axis = vec3(0.48, -0.6, 0.64);  // unit
  // The angles lie on both sides of pi, where the shortest form changes direction, and of 2 pi,
  // where the vector part vanishes. For 2 pi + 1e-6 the same quaternion also stands for 2 pi -
  // 1e-6 about the opposite axis, so the vector is not compared there.
  for (double angle : {0.0, 1e-12, 1e-6, 0.3, kPi - 1e-7, kPi, kPi + 1e-7, 2 * kPi - 1e-6, 2 * kPi, 2 * kPi + 1e-6}) {
    SCOPED_TRACE(angle);
    Vector rv(3);
    rv.setScaled(angle, axis);
    Quaternion q;
    q.setFromRotationVector(rv, false);
    EXPECT_NEAR(q.m_w * q.m_w + q.m_x * q.m_x + q.m_y * q.m_y + q.m_z * q.m_z, 1.0, 1e-15);
    Vector h(3);
    double norm = 0;
    q.toHelical(h, norm, false);
    // Without shortest, every angle below 2 pi comes back as it went in (at 2 pi the axis is lost).
    if (angle < 2 * kPi) {
      for (KvSize i = 0; i < 3; ++i) EXPECT_NEAR(h[i], rv[i], 1e-9);
    }
    q.toHelical(h, true);
    const double hl = h.safeNorm();
    EXPECT_LE(hl, kPi + 1e-7);
    Quaternion back;
    back.setFromRotationVector(h, true);
    expectSameRotation(back, q, 1e-14);
  }
  Quaternion q;
  q.setFromRotationVector(vec3(0, 0, 0), false);
  EXPECT_EQ(q.m_w, 1.0);
  EXPECT_EQ(q.m_z, 0.0);
  // A full turn has half angle pi, so w is cos(pi) = -1; asking for the shortest form gives the
  // identity with w = 1 instead.
  q.setFromRotationVector(vec3(0, 2 * kPi, 0), false);
  EXPECT_NEAR(q.m_w, -1.0, 1e-15);
  q.setFromRotationVector(vec3(0, 2 * kPi, 0), true);
  EXPECT_NEAR(q.m_w, 1.0, 1e-15);
}

TEST(Quaternion, HelicalEdgeCases) {
  Vector h(3);
  double norm = 0;
  Quaternion(std::cos(0.1), std::sin(0.1), 0, 0).toHelical(h, norm, false);
  EXPECT_NEAR(h[0], 0.2, 1e-15);
  // norm receives the length of the vector part, sin(0.1), not the angle 0.2.
  EXPECT_NEAR(norm, std::sin(0.1), 1e-16);
  Quaternion(-1, 0, 0, 0).toHelical(h, false);
  // With w = -1 there is no axis left to read, and the full turn is put on z by convention; the
  // shortest form is no turn at all.
  EXPECT_EQ(h[2], 2 * kPi);
  Quaternion(-1, 0, 0, 0).toHelical(h, true);
  EXPECT_EQ(h[0] + h[1] + h[2], 0.0);
  // The two messages tell the checks apart: a NaN in w is refused as input, one in x is noticed
  // only in the result.
  expectError([&] { Quaternion(std::nan(""), 0, 0, 0).toHelical(h, true); }, "karvex::Quaternion::toHelical non-finite input");
  expectError([&] { Quaternion(0.5, std::nan(""), 0, 0).toHelical(h, true); },
              "karvex::Quaternion::toHelical result not finite");
}

TEST(Quaternion, SlerpAndValidity) {
  Quaternion q(0.6, 0.0, 0.8, 0.0), r;
  for (double t : {0.0, 0.3, 1.0}) {
    r.setSlerp(q, q, t, true);
    EXPECT_NEAR(r.m_y, 0.8, 1e-15);
    // The end point is -q, the same rotation, so the shortest path must stay at q for every t
    // instead of passing through zero.
    r.setSlerp(q, Quaternion(-0.6, 0, -0.8, 0), t, true);
    EXPECT_NEAR(r.m_w, 0.6, 1e-15);
  }
  const Quaternion a(1, 0, 0, 0), b(std::cos(0.5), 0, 0, std::sin(0.5));
  r.setSlerp(a, b, 0.5, true);
  EXPECT_NEAR(r.m_w, std::cos(0.25), 1e-15);
  EXPECT_NEAR(r.m_z, std::sin(0.25), 1e-15);

  EXPECT_FALSE(Quaternion(0, 0, 0, 0).isValid(0));
  // An error of 1e-4 in z changes the squared length by only 1e-8, within the tolerance; 0.1
  // changes it by 0.01.
  EXPECT_TRUE(Quaternion(1, 0, 0, 1e-4).isValid(1e-6));
  EXPECT_FALSE(Quaternion(1, 0, 0, 0.1).isValid(1e-6));
  EXPECT_FALSE(Quaternion(1, std::numeric_limits<double>::infinity(), 0, 0).isValid(0));
}

TEST(Quaternion, BinaryAndText) {
  const Quaternion q(0.5, -0.25, 0.125, 3);
  unsigned char bytes[32];
  EXPECT_EQ(q.writeBinary(nullptr), 32u);
  EXPECT_EQ(q.writeBinary(bytes), 32u);
  Quaternion back;
  EXPECT_EQ(back.readBinary(bytes, 32), 32u);
  EXPECT_EQ(back.m_y, 0.125);
  EXPECT_EQ(back.m_z, 3.0);
  EXPECT_THROW(back.readBinary(bytes, 31), KvException);
  KvString text;
  const std::size_t printed = q.appendText(text);
  EXPECT_EQ(printed, text.length());
  // Each number is followed by a space, the last one included.
  EXPECT_EQ(text.toStdString(), "0.5 -0.25 0.125 3 ");
  Vector v(4);
  v.assignQuaternion(q);
  EXPECT_EQ(Quaternion(v).m_x, -0.25);
  EXPECT_THROW(Quaternion(Vector(3)), KvException);
}

}  // namespace
