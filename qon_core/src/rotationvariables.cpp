/*
 * Implements variables on curved sets, namely unit quaternions and directions in space and in the
 * plane, whose tangent step has fewer numbers than the value. applyIncrement moves the value by a
 * scaled step, localDifference expresses the way from the present value to another one as such a
 * step, and the fill methods give the derivatives of the elements at step zero. The scale
 * multiplies steps going in and divides differences coming out, so the two agree. For the
 * directions the angles are the working state, and setValue and applyIncrement rebuild m_value
 * from them.
 */
#include "qoncore/rotationvariables.h"

#include <cmath>

#include "kvcommon/scalar.h"
#include "variablehelpers.h"

namespace qoncore {

namespace {

const double kPi = 3.14159265358979323846;

}  // namespace

// ---- QuaternionVariable

QuaternionVariable::QuaternionVariable(const karvex::Quaternion& q) : Base(q), m_shape{4} { resetStdDev(3); }

void QuaternionVariable::applyIncrement(const KvVector& dx, int offset) {
  const double s = scale();
  double w[3] = {s * dx[offset], s * dx[offset + 1], s * dx[offset + 2]};
  karvex::Quaternion dq;
  dq.setFromRotationVector(karvex::Vector(w, 3, 0), true);
  karvex::Quaternion next;
  // The step multiplies from the left. localDifference and the Jacobians below assume the same
  // side, so they have to change together.
  next.setProduct(dq, m_value);
  m_value = next;
}

karvex::Vector QuaternionVariable::toVector() const { return karvex::Vector(4, m_value.data()); }

karvex::Matrix QuaternionVariable::toMatrix() const {
  karvex::Matrix m(4, 1);
  for (KvSize i = 0; i < 4; ++i) m(i, 0) = m_value.data()[i];
  return m;
}

karvex::Tensor QuaternionVariable::toTensor() const {
  karvex::Tensor t(1, m_shape);
  t.copyFrom(m_value.data());
  return t;
}

void QuaternionVariable::fromVariant(const Variant& value) {
  if (value.type() == Variant::QuaternionType)
    setValue(value.quaternion());
  else
    setValue(value.toQuaternion());
}

void QuaternionVariable::localDifference(KvVector& out, const KvVector& other, double factor) const {
  const karvex::Quaternion y(other[0], other[1], other[2], other[3]);
  karvex::Quaternion r;
  // Solving dq q = y for a unit q gives dq = y conj(q), the rotation that applyIncrement would
  // need to reach y.
  r.setProductConjugate(y, m_value);
  karvex::VectorF<3> helical;
  r.toHelical(helical, true);
  // Dividing by the scale undoes the factor in applyIncrement: with scale 0.5 and factor 1, a turn
  // of 0.2 rad comes out as a step of 0.4.
  const double k = factor / scale();
  for (KvSize i = 0; i < 3; ++i) out[i] = k * helical[i];
}

Variable* QuaternionVariable::createLike() const {
  // The new variable starts at the identity rotation; the scale is carried over, the value is not.
  QuaternionVariable* v = new QuaternionVariable(karvex::Quaternion(1.0, 0.0, 0.0, 0.0));
  v->setScale(scale());
  return v;
}

void QuaternionVariable::fillIncrementJacobian(KvMatrix& J, double factor) const {
  // d(dq q)/d dx = P(q) d(dq)/d dx, and d(dq)/d dx at zero is s/2 on the vector part.
  const karvex::Matrix4x4 P = m_value.rightProductMatrix();
  // Column 0 of P belongs to w of dq, which has no first-order change at step zero, so the loop
  // reads columns 1 to 3.
  const double x = 0.5 * factor * scale();
  for (KvSize i = 0; i < 4; ++i)
    for (KvSize j = 0; j < 3; ++j) J(i, j) = x * P(i, j + 1);
}

void QuaternionVariable::fillIncrementHessian(KvMatrix& H, double factor) const {
  // Only w of dq = (cos(|s dx|/2), sinc-scaled s dx/2) bends at second order: -s^2/4 I; the first
  // column of P(q) is q itself.
  detail::clear(H);
  // Row 3k + i, column j belongs to element k and the steps i and j: k = 2, i = 1 lands in row 7.
  // Mixed second derivatives vanish, which leaves the entries with i = j.
  const double x = -0.25 * factor * scale() * scale();
  for (KvSize k = 0; k < 4; ++k)
    for (KvSize i = 0; i < 3; ++i) H(3 * k + i, i) = x * m_value.data()[k];
}

// A small left rotation w moves u = R(q) v by w x u, and J is that cross product as a matrix in w,
// times the scale. For u = (0, 0, 1) and scale 1, a step about x gives (0, -1, 0), the first
// column.
void QuaternionVariable::rotatedVectorJacobian(KvMatrix& J, const karvex::Vector& v) const {
  karvex::VectorF<3> u;
  u.setRotated(m_value, v);
  const double s = scale();
  const double a = s * u[0], b = s * u[1], c = s * u[2];
  J(0, 0) = 0.0;
  J(0, 1) = c;
  J(0, 2) = -b;
  J(1, 0) = -c;
  J(1, 1) = 0.0;
  J(1, 2) = a;
  J(2, 0) = b;
  J(2, 1) = -a;
  J(2, 2) = 0.0;
}

// ---- UnitSphereVariable

UnitSphereVariable::UnitSphereVariable() : VectorVariable<3>(), m_angles() { resetStdDev(2); }

// Column 0 is the direction with azimuth m_angles[0] and elevation m_angles[1]; columns 1 and 2
// are the unit tangents along growing azimuth and elevation. The columns are orthonormal, at the
// poles too, and angles of zero give the identity.
karvex::Matrix3x3 UnitSphereVariable::frame() const {
  const double cp = std::cos(m_angles[0]), sp = std::sin(m_angles[0]);
  const double ct = std::cos(m_angles[1]), st = std::sin(m_angles[1]);
  karvex::Matrix3x3 N;
  const double values[9] = {ct * cp, -sp, -cp * st, ct * sp, cp, -sp * st, st, 0.0, ct};
  N.setFromArray(values);
  return N;
}

void UnitSphereVariable::setValue(const karvex::Vector& v) {
  const karvex::VectorF<3> checked(v);  // throws for any length but 3, before anything changes
  const double length = checked.safeNorm();
  // The elevation of the direction: a vector that is not of unit length still names its own
  // direction, not a point nearer the pole.
  const double z = length > 0.0 ? checked[2] / length : checked[2];
  m_angles[0] = std::atan2(checked[1], checked[0]);
  // Rounding can push the quotient just past 1, where a plain asin would give NaN. For (3, 0, 4)
  // the length is 5 and z is 0.8, so the stored direction is (0.6, 0, 0.8).
  m_angles[1] = karvex::asinClamped(z);
  const karvex::Matrix3x3 N = frame();
  for (KvSize i = 0; i < 3; ++i) m_value[i] = N(i, 0);
}

void UnitSphereVariable::applyIncrement(const KvVector& dx, int offset) {
  const double s = scale();
  const double a = s * dx[offset], b = s * dx[offset + 1];
  // The step is read as azimuth and elevation inside the local frame, where the present direction
  // is (1, 0, 0); a zero step therefore changes nothing beyond rounding.
  double u[3] = {std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b)};
  const karvex::Matrix3x3 N = frame();
  karvex::Vector next(3);
  next.setProduct(N, karvex::Vector(u, 3, 0));
  setValue(next);
}

void UnitSphereVariable::localDifference(KvVector& out, const KvVector& other, double factor) const {
  const karvex::Matrix3x3 N = frame();
  double w[3];
  // This is N^T times other, the other direction in local coordinates. If it equals the present
  // one, w is (1, 0, 0) and both results are zero.
  for (KvSize j = 0; j < 3; ++j) w[j] = N(0, j) * other[0] + N(1, j) * other[1] + N(2, j) * other[2];
  const double k = factor / scale();
  out[0] = std::atan2(w[1], w[0]) * k;
  out[1] = karvex::asinClamped(w[2]) * k;
}

Variable* UnitSphereVariable::createLike() const {
  UnitSphereVariable* v = new UnitSphereVariable();
  v->setScale(scale());
  v->m_angles = m_angles;
  return v;
}

// At step zero the local point moves along the second axis for the first step and along the third
// for the second, so the derivatives are the two tangent columns of the frame.
void UnitSphereVariable::fillIncrementJacobian(KvMatrix& J, double factor) const {
  const karvex::Matrix3x3 N = frame();
  const double x = factor * scale();
  for (KvSize i = 0; i < 3; ++i) {
    J(i, 0) = x * N(i, 1);
    J(i, 1) = x * N(i, 2);
  }
}

void UnitSphereVariable::fillIncrementHessian(KvMatrix& H, double factor) const {
  const karvex::Matrix3x3 N = frame();
  // Both pure second derivatives of the local point are (-1, 0, 0) and the mixed one is zero,
  // hence minus the direction itself, with the scale squared. Row 2k + i belongs to element k and
  // step i.
  const double x = -factor * scale() * scale();
  for (KvSize k = 0; k < 3; ++k) {
    H(2 * k, 0) = x * N(k, 0);
    H(2 * k, 1) = 0.0;
    H(2 * k + 1, 0) = 0.0;
    H(2 * k + 1, 1) = x * N(k, 0);
  }
}

// ---- UnitCircleVariable

UnitCircleVariable::UnitCircleVariable() : VectorVariable<2>(), m_theta(0.0) { resetStdDev(1); }

void UnitCircleVariable::setValue(const karvex::Vector& v) {
  const karvex::VectorF<2> checked(v);
  m_theta = std::atan2(checked[1], checked[0]);
  m_value[0] = std::cos(m_theta);
  m_value[1] = std::sin(m_theta);
}

void UnitCircleVariable::applyIncrement(const KvVector& dx, int offset) {
  // theta is not wrapped here, so it can leave the range that atan2 returns.
  m_theta += scale() * dx[offset];
  m_value[0] = std::cos(m_theta);
  m_value[1] = std::sin(m_theta);
}

void UnitCircleVariable::localDifference(KvVector& out, const KvVector& other, double factor) const {
  // theta runs freely with the increments, so the difference is brought back to (-pi, pi]: the
  // step from a direction to itself is zero however many turns theta has made.
  double d = std::remainder(std::atan2(other[1], other[0]) - m_theta, 2.0 * kPi);
  // std::remainder may return -pi itself, which is moved to the other end. With theta = 3 and the
  // other direction at -3, the raw -6 becomes about 0.283, the short way round.
  if (d <= -kPi) d += 2.0 * kPi;
  out[0] = d * factor / scale();
}

Variable* UnitCircleVariable::createLike() const {
  UnitCircleVariable* v = new UnitCircleVariable();
  v->setScale(scale());
  v->m_theta = m_theta;
  return v;
}

void UnitCircleVariable::fillIncrementJacobian(KvMatrix& J, double factor) const {
  const double x = factor * scale();
  J(0, 0) = -x * std::sin(m_theta);
  J(1, 0) = x * std::cos(m_theta);
}

void UnitCircleVariable::fillIncrementHessian(KvMatrix& H, double factor) const {
  // The second derivative of (cos, sin) is its own negative, and each of the two derivatives
  // brings in one factor of the scale.
  const double x = -factor * scale() * scale();
  H(0, 0) = x * std::cos(m_theta);
  H(1, 0) = x * std::sin(m_theta);
}

}  // namespace qoncore
