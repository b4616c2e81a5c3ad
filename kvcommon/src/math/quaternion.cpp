/*
 * Builds, multiplies, blends and converts rotations held as four numbers, with the scalar part m_w
 * first. The product helper does the quaternion multiplications, including the two that
 * Vector::setRotated needs to turn a vector. Rotation vectors come in through
 * setFromRotationVector and go out through toHelical. Products and binary reads take their inputs
 * as they are, so a caller who needs unit length must supply it or call normalize.
 */
#include "kvcommon/quaternion.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "matherror.h"

namespace karvex {

using detail::requireShape;

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52

// Computes p times q, in that order; swapping the factors changes the result. All four sums are
// finished before out is written, so out may be the same object as p.
void product(const KvQuaternion& p, double qw, double qx, double qy, double qz, KvQuaternion& out) {
  const double w = p.m_w * qw - p.m_x * qx - p.m_y * qy - p.m_z * qz;
  const double x = p.m_w * qx + p.m_x * qw + p.m_y * qz - p.m_z * qy;
  const double y = p.m_w * qy - p.m_x * qz + p.m_y * qw + p.m_z * qx;
  const double z = p.m_w * qz + p.m_x * qy - p.m_y * qx + p.m_z * qw;
  out = KvQuaternion(w, x, y, z);
}
}  // namespace

Quaternion::Quaternion(const KvVector& v) : KvQuaternion() {
  requireShape(v.m_size >= 4, "karvex::Quaternion::Quaternion ");
  m_w = v.m_data[0];
  m_x = v.m_data[1];
  m_y = v.m_data[2];
  m_z = v.m_data[3];
}

void Quaternion::setProduct(const KvQuaternion& p, const KvQuaternion& q) { product(p, q.m_w, q.m_x, q.m_y, q.m_z, *this); }

void Quaternion::setProductConjugate(const KvQuaternion& p, const KvQuaternion& q) {
  product(p, q.m_w, -q.m_x, -q.m_y, -q.m_z, *this);
}

void Quaternion::setConjugateOf(const KvQuaternion& q) { *this = Quaternion(q.m_w, -q.m_x, -q.m_y, -q.m_z); }

void Quaternion::normalize() {
  // The norm must be nonzero: four zeros give an infinite r and turn each component into NaN.
  const double r = 1.0 / std::sqrt(m_w * m_w + m_x * m_x + m_y * m_y + m_z * m_z);
  m_w *= r;
  m_x *= r;
  m_y *= r;
  m_z *= r;
}

void Quaternion::setFromRotationVector(const KvVector& v, bool positiveW) {
  requireShape(v.m_size >= 3, "karvex::Quaternion::setFromRotationVector ");
  const Vector head(v.m_data, 3, 0);
  const double h = head.safeNorm() * 0.5;
  // k times v equals sin(h) times the unit axis, without dividing by the length of v, so a zero
  // vector needs no special case. For v = (0, 0, pi), h is pi/2, k is 1/pi and the result is about
  // (0, 0, 0, 1).
  const double k = sinc(h) * 0.5;
  m_w = std::cos(h);
  m_x = k * v.m_data[0];
  m_y = k * v.m_data[1];
  m_z = k * v.m_data[2];
  // Negating all four components leaves the rotation the same, so the sign of m_w can be chosen
  // freely.
  if (positiveW && m_w < 0.0) *this = Quaternion(-m_w, -m_x, -m_y, -m_z);
}

void Quaternion::setFromRotationMatrix(const KvMatrix& R) {
  requireShape(detail::hasShape(R, 3, 3), "karvex::Quaternion::setFromRotationMatrix ");
  auto at = [&](KvSize r, KvSize c) { return R.m_data[r * R.m_stride + c]; };
  // For a rotation matrix these are four times the squares of w, x, y and z. The matrix entries
  // cancel in their sum, which is 4, so the largest is at least 1 and the division by r below
  // stays well conditioned.
  const double t[4] = {1 + at(0, 0) + at(1, 1) + at(2, 2), 1 + at(0, 0) - at(1, 1) - at(2, 2),
                       1 - at(0, 0) + at(1, 1) - at(2, 2), 1 - at(0, 0) - at(1, 1) + at(2, 2)};
  int k = 0;
  // The strict comparison keeps the earlier candidate on a tie. A quarter turn about z gives t =
  // {2, 0, 0, 2} and takes case 0, with w and z both about 0.7071 in the end.
  for (int i = 1; i < 4; ++i)
    if (t[i] > t[k]) k = i;
  const double r = std::sqrt(t[k]);
  const double f = 0.5 / r;
  double w = 0, x = 0, y = 0, z = 0;
  switch (k) {
    case 0:
      w = r / 2;
      x = (at(1, 2) - at(2, 1)) * f;
      y = (at(2, 0) - at(0, 2)) * f;
      z = (at(0, 1) - at(1, 0)) * f;
      break;
    case 1:
      x = r / 2;
      w = (at(1, 2) - at(2, 1)) * f;
      y = (at(1, 0) + at(0, 1)) * f;
      z = (at(2, 0) + at(0, 2)) * f;
      break;
    case 2:
      y = r / 2;
      w = (at(2, 0) - at(0, 2)) * f;
      x = (at(1, 0) + at(0, 1)) * f;
      z = (at(2, 1) + at(1, 2)) * f;
      break;
    default:
      z = r / 2;
      w = (at(0, 1) - at(1, 0)) * f;
      x = (at(2, 0) + at(0, 2)) * f;
      y = (at(1, 2) + at(2, 1)) * f;
      break;
  }
  // The formulas give the conjugate.
  x = -x;
  y = -y;
  z = -z;
  if (w < 0) {
    w = -w;
    x = -x;
    y = -y;
    z = -z;
  }
  *this = Quaternion(w, x, y, z);
  normalize();
}

void Quaternion::setSlerp(const KvQuaternion& q0, const KvQuaternion& q1, double t, bool shortest) {
  double d = q0.m_w * q1.m_w + q0.m_x * q1.m_x + q0.m_y * q1.m_y + q0.m_z * q1.m_z;
  double sign = 1.0;
  // q1 and -q1 are the same rotation, so a negative dot product is flipped to blend along the
  // shorter arc. Only the weight b carries the sign; q1 itself is not changed.
  if (shortest && !(d >= 0.0)) {
    d = -d;
    sign = -1.0;
  }
  const double theta = acosClamped(d);
  double a, b;
  if (theta > 1e-5) {
    const double st = std::sin(theta);
    a = std::sin((1.0 - t) * theta) / st;
    b = sign * std::sin(t * theta) / st;
  } else {
    // sin(theta) is too small to divide by here, so sin(u * theta) / sin(theta) is expanded in e =
    // cos(theta) - 1. The series gives exactly 0 at u = 0 and 1 at u = 1 in exact arithmetic, so
    // the end points are still met.
    const double e = d - 1.0;
    auto series = [e](double u) {
      const double u3 = u * u * u;
      return u + e * (u3 - u) / 3.0 + e * e * (0.2 * u3 * u * u + 0.8 * u - u3) / 2.0;
    };
    a = series(1.0 - t);
    b = sign * series(t);
  }
  *this = Quaternion(a * q0.m_w + b * q1.m_w, a * q0.m_x + b * q1.m_x, a * q0.m_y + b * q1.m_y,
                     a * q0.m_z + b * q1.m_z);
  if (theta > 1e-5) normalize();
}

void Quaternion::toHelical(KvVector& helical, double& norm, bool shortest) const {
  const char* prefix = "karvex::Quaternion::toHelical ";
  requireShape(helical.m_size >= 3, prefix);
  if (!std::isfinite(m_w)) detail::throwError(prefix, "non-finite input");
  Vector out(helical.m_data, 3, 0);
  if (m_w >= 0.0) {
    double xyz[3] = {m_x, m_y, m_z};
    const Vector v(xyz, 3, 0);
    VectorF<3> u;
    const double n = u.setNormalized(v);
    norm = n;
    if (!std::isfinite(n)) detail::throwError(prefix, "result not finite");
    // Each inverse function is used where it is well conditioned: asin for a small vector part,
    // acos once n * n passes 0.5. A zero vector part makes u zero and hence the output zero.
    const double a = n * n > 0.5 ? acosClamped(m_w) : std::asin(n);
    out.setScaled(2.0 * a, u);
    return;
  }
  if (shortest) {
    // The negated copy has a positive m_w and so takes the branch above, which ends the recursion
    // after one step.
    Quaternion(-m_w, -m_x, -m_y, -m_z).toHelical(helical, norm, true);
    return;
  }
  double xyz[3] = {m_x, m_y, m_z};
  const Vector v(xyz, 3, 0);
  const double n = v.safeNorm();
  norm = n;
  if (n * n > 0.5) {
    // Near half a turn asin(n) loses half its digits; acos(w) = pi - asin(n) keeps them all.
    out.setScaled(2.0 * acosClamped(m_w) / n, v);
  } else if (n > kEpsilon) {
    // This is 2 * (pi - asin(n)) along the unit axis, with the division by n folded in. It
    // describes the turn of more than pi that a negative m_w stands for when shortest is off.
    out.setScaled(2.0 * (kPi / n - asinOverX(n)), v);
  } else {
    // The vector part is too short to give a direction, so the full turn is placed on the third
    // axis by convention.
    out[0] = 0.0;
    out[1] = 0.0;
    out[2] = kTwoPi;
  }
}

void Quaternion::toHelical(KvVector& helical, bool shortest) const {
  double norm = 0.0;
  toHelical(helical, norm, shortest);
}

Matrix4x4 Quaternion::rightProductMatrix() const {
  Matrix4x4 r;
  // Listed row by row, this matrix times the column (w, x, y, z) of p gives the product of p and
  // this quaternion, with this one on the right.
  const double v[16] = {m_w, -m_x, -m_y, -m_z, m_x, m_w, m_z, -m_y, m_y, -m_z, m_w, m_x, m_z, m_y, -m_x, m_w};
  r.setFromArray(v);
  return r;
}

Matrix4x3 Quaternion::rotationVectorJacobian() {
  // Derivative of setFromRotationVector at the zero vector: k tends to 0.5 there and cos is flat,
  // so the w row gets no entry.
  Matrix4x3 j;
  j(1, 0) = 0.5;
  j(2, 1) = 0.5;
  j(3, 2) = 0.5;
  return j;
}

Vector Quaternion::toVector() const { return Vector(4, data()); }

bool Quaternion::isValid(double tolerance) const {
  const double c[4] = {m_w, m_x, m_y, m_z};
  for (double v : c)
    if (!std::isfinite(v)) return false;
  // The squared norm is tested, not the norm. With tolerance 0.01, a lone component of 1.01
  // squares to 1.0201 and is rejected. Without a positive tolerance, one component above kEpsilon
  // is enough.
  if (tolerance > 0.0) return std::fabs(m_w * m_w + m_x * m_x + m_y * m_y + m_z * m_z - 1.0) <= tolerance;
  for (double v : c)
    if (std::fabs(v) > kEpsilon) return true;
  return false;
}

std::size_t Quaternion::writeBinary(void* out) const {
  if (out) {
    const double c[4] = {m_w, m_x, m_y, m_z};
    std::memcpy(out, c, 32);
  }
  return 32;
}

std::size_t Quaternion::readBinary(const void* in, std::size_t available) {
  detail::ByteReader reader(in, available, "karvex::Quaternion::readBinary ");
  // Reading into a local array means that the quaternion changes only after the read has returned.
  double c[4];
  reader.read(c, 32);
  *this = Quaternion(c[0], c[1], c[2], c[3]);
  return 32;
}

std::size_t Quaternion::appendText(KvString& text) const {
  char buffer[160];
  const int n = std::snprintf(buffer, sizeof buffer, "%.16g %.16g %.16g %.16g ", m_w, m_x, m_y, m_z);
  text.append(buffer);
  return static_cast<std::size_t>(n);
}

void Vector::setRotated(const KvQuaternion& q, const KvVector& v) {
  requireShape(m_size == 3 && v.m_size >= 3, "karvex::Vector::setRotated ");
  Quaternion t;
  // Forms q * (v * conj(q)) with v as a quaternion of zero scalar part. Both products finish
  // before m_data is written, so v may be this vector. A q that is not of unit length scales the
  // result by its squared norm.
  t.setProductConjugate(Quaternion(0.0, v.m_data[0], v.m_data[1], v.m_data[2]), q);
  Quaternion r;
  r.setProduct(q, t);
  m_data[0] = r.m_x;
  m_data[1] = r.m_y;
  m_data[2] = r.m_z;
}

}  // namespace karvex
