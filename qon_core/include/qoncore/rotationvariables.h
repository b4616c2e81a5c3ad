// Variables on curved manifolds: rotations (unit quaternions, 3 tangent coordinates), unit
// 3-vectors (2) and unit 2-vectors (1). Increments are multiplicative or angle-based and local
// differences invert them.
#pragma once

#include <cstdint>
#include <string>

#include "kvcommon/matrix.h"
#include "kvcommon/quaternion.h"
#include "kvcommon/vector.h"
#include "qoncore/euclideanvariables.h"
#include "qoncore/variable.h"

namespace qoncore {

/// A rotation q (w, x, y, z, Hamilton). The increment is a rotation by |s dx| about s dx applied
/// on the left. The quaternion is never normalised: it keeps the length it was given.
class QuaternionVariable : public VariableT<karvex::Quaternion, Variable, karvex::Quaternion> {
 public:
  typedef VariableT<karvex::Quaternion, Variable, karvex::Quaternion> Base;

  explicit QuaternionVariable(const karvex::Quaternion& q = karvex::Quaternion());

  void applyIncrement(const KvVector& dx, int offset) override;
  int tangentDimension() const override { return 3; }
  const uint64_t* shape() const override { return m_shape; }
  int dimensionCount() const override { return 1; }
  std::string typeName() const override { return "QuaternionVariable"; }
  karvex::Vector toVector() const override;
  karvex::Matrix toMatrix() const override;
  karvex::Tensor toTensor() const override;
  void fromVariant(const Variant& value) override;
  /// (f / s) times the rotation vector of other * conjugate(value), the shorter way round.
  void localDifference(KvVector& out, const KvVector& other, double factor) const override;
  Variable* createLike() const override;
  void fillIncrementJacobian(KvMatrix& J, double factor) const override;
  void fillIncrementHessian(KvMatrix& H, double factor) const override;
  bool isKindOf(const std::type_info& t) const override { return t == typeid(QuaternionVariable) || Base::isKindOf(t); }

  /// J (3 x 3) = derivative of the rotated vector q v q* with respect to the tangent increment.
  void rotatedVectorJacobian(KvMatrix& J, const karvex::Vector& v) const;

 private:
  uint64_t m_shape[1];
};

/// A unit 3-vector. Its local frame N(phi, theta) = Rz(phi) Ry(-theta) has the value as first
/// column; the tangent coordinates are azimuth and elevation of the new value seen in that frame.
class UnitSphereVariable : public VectorVariable<3> {
 public:
  UnitSphereVariable();

  /// phi and theta of the direction of v (exactly 3 elements); the value becomes the unit vector
  /// with those angles. A zero vector gives (1, 0, 0).
  void setValue(const karvex::Vector& v) override;

  void applyIncrement(const KvVector& dx, int offset) override;
  int tangentDimension() const override { return 2; }
  std::string typeName() const override { return "UnitSphereVariable"; }
  void localDifference(KvVector& out, const KvVector& other, double factor) const override;
  Variable* createLike() const override;
  void fillIncrementJacobian(KvMatrix& J, double factor) const override;
  void fillIncrementHessian(KvMatrix& H, double factor) const override;
  bool traitB() const override { return false; }
  bool traitC() const override { return false; }
  bool isKindOf(const std::type_info& t) const override {
    return t == typeid(UnitSphereVariable) || VectorVariable<3>::isKindOf(t);
  }

  /// Azimuth phi and elevation theta of the value.
  const karvex::VectorF<2>& angles() const { return m_angles; }
  /// N(phi, theta) for the current angles.
  karvex::Matrix3x3 frame() const;

 private:
  karvex::VectorF<2> m_angles;
};

/// A unit 2-vector (cos theta, sin theta); theta is the running sum of the increments.
class UnitCircleVariable : public VectorVariable<2> {
 public:
  UnitCircleVariable();

  /// theta = atan2(v[1], v[0]) of v (exactly 2 elements).
  void setValue(const karvex::Vector& v) override;

  void applyIncrement(const KvVector& dx, int offset) override;
  int tangentDimension() const override { return 1; }
  std::string typeName() const override { return "UnitCircleVariable"; }
  /// The angle from the value to other, in (-pi, pi].
  void localDifference(KvVector& out, const KvVector& other, double factor) const override;
  Variable* createLike() const override;
  void fillIncrementJacobian(KvMatrix& J, double factor) const override;
  void fillIncrementHessian(KvMatrix& H, double factor) const override;
  bool traitB() const override { return false; }
  bool traitC() const override { return false; }
  bool isKindOf(const std::type_info& t) const override {
    return t == typeid(UnitCircleVariable) || VectorVariable<2>::isKindOf(t);
  }

  double angle() const { return m_theta; }

 private:
  double m_theta;
};

}  // namespace qoncore
