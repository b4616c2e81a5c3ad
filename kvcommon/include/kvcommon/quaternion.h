// Unit quaternions for orientations over the type library's KvQuaternion record (w, x, y, z;
// Hamilton convention; same layout, no extra fields).
#pragma once

#include <cstddef>

#include "kvcommon/matrix.h"
#include "kvcommon/scalar.h"
#include "kvcommon/vector.h"
#include "kvtypes/kvquaternion.h"
#include "kvtypes/kvstring.h"

namespace karvex {

class Quaternion : public KvQuaternion {
 public:
  Quaternion() : KvQuaternion() {}
  Quaternion(double w, double x, double y, double z) : KvQuaternion(w, x, y, z) {}
  Quaternion(const KvQuaternion& q) : KvQuaternion(q) {}  // NOLINT: records convert
  /// First four elements as w, x, y, z; throws KvException for fewer than four.
  explicit Quaternion(const KvVector& v);

  void setProduct(const KvQuaternion& p, const KvQuaternion& q);           ///< p q
  void setProductConjugate(const KvQuaternion& p, const KvQuaternion& q);  ///< p conj(q)
  void setConjugateOf(const KvQuaternion& q);
  /// Scales to unit length; a zero quaternion gives NaN components.
  void normalize();
  /// Rotation by |v| about v; with positiveW the result has w >= 0.
  void setFromRotationVector(const KvVector& v, bool positiveW);
  void setFromRotationMatrix(const KvMatrix& R);
  void setSlerp(const KvQuaternion& q0, const KvQuaternion& q1, double t, bool shortest);
  /// Rotation vector of this quaternion into helical (3 elements); norm = length of the vector part.
  void toHelical(KvVector& helical, double& norm, bool shortest) const;
  void toHelical(KvVector& helical, bool shortest) const;
  /// R(q) with p q = R(q) p for p as the column (w, x, y, z).
  Matrix4x4 rightProductMatrix() const;
  /// d q / d (rotation vector) at the identity.
  static Matrix4x3 rotationVectorJacobian();
  Vector toVector() const;
  bool isValid(double tolerance) const;

  /// The four doubles w, x, y, z; both return 32. writeBinary writes only when out is non-null.
  std::size_t writeBinary(void* out) const;
  /// Throws KvException when fewer than 32 bytes are available.
  std::size_t readBinary(const void* in, std::size_t available);
  /// Appends "%.16g %.16g %.16g %.16g "; returns the characters printed.
  std::size_t appendText(KvString& text) const;
};

}  // namespace karvex
