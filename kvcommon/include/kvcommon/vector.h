// Dense vector of doubles over the type library's KvVector record (same layout, no extra fields).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvcommon/kvexception.h"
#include "kvtypes/kvmatrix.h"
#include "kvtypes/kvquaternion.h"
#include "kvtypes/kvstring.h"
#include "kvtypes/kvvector.h"

namespace karvex {

class Matrix;

/// Operand shapes are checked: a mismatch throws KvException (code 256) whose message starts
/// with "karvex::Vector::<method> ". Results must be sized by the caller unless stated.
class Vector : public KvVector {
 public:
  Vector() : KvVector() {}
  explicit Vector(KvSize size) : KvVector(size) {}
  Vector(KvSize size, const double* values) : KvVector(size, values) {}
  /// View over caller storage (flags 0: not owned).
  Vector(double* data, KvSize size, KvDataFlags flags) : KvVector(data, size, flags) {}
  /// Segment view of source.
  Vector(KvSize size, const KvVector& source, KvSize offset);
  Vector(const KvVector& other) : KvVector(other) {}  // NOLINT: records convert
  Vector(const Vector& other) : KvVector(other) {}
  Vector(Vector&& other) noexcept;
  Vector& operator=(const Vector& other);
  Vector& operator=(Vector&& other);
  Vector& operator=(const KvVector& other);

  // Element-wise forms; loops over this vector's size.
  void setScaled(double s, const KvVector& v);
  void setLinearCombination(double a, const KvVector& u, double b, const KvVector& v);
  void setSum(const KvVector& u, const KvVector& v);
  void setDifference(const KvVector& u, const KvVector& v);
  void setSumMinus(const KvVector& u, const KvVector& v, const KvVector& w);
  void setElementwiseProduct(const KvVector& u, const KvVector& v);
  void setSqrtOf(const KvVector& v);

  // Products.
  void setProduct(const KvMatrix& A, const KvVector& x);           ///< A x
  void setTransposeProduct(const KvMatrix& A, const KvVector& x);  ///< A^T x
  void setRowVectorProduct(const KvVector& x, const KvMatrix& A);  ///< x^T A
  void setAffineScaled(const KvMatrix& A, const KvVector& x, const KvVector& b, double s);  ///< s (A x + b)
  void setScaledProductPlus(double s, const KvMatrix& A, const KvVector& x, const KvVector& b);  ///< s A x + b

  // Copies.
  void setFromRow(const KvMatrix& A, KvSize row);
  void setFromColumn(const KvMatrix& A, KvSize col);
  void copySegment(const KvVector& source, KvSize dstOffset, KvSize count, KvSize srcOffset);
  void assignQuaternion(const KvQuaternion& q);
  void setRowNorms(const KvMatrix& A);
  /// this (3 elements) = vector part of q (0, v) conj(q).
  void setRotated(const KvQuaternion& q, const KvVector& v);

  /// start, start + step, ... up to end; empty when the step is zero or NaN or the count is below 1.
  static Vector range(double start, double step, double end);

  // Norms and statistics.
  double normalize();
  double setNormalized(const KvVector& v);
  double safeNorm() const;
  double mean() const;
  double variance() const;
  double standardDeviation() const;
  double maxValue() const;
  double minValue() const;
  double maxAbs(KvSize* index = nullptr) const;
  double maxWithIndex(KvSize& index) const;
  bool isFiniteWithin(double limit) const;

  // Dense solvers.
  void setForwardSubstitution(const KvMatrix& L, const KvVector& b);
  void setBackSubstitution(const KvMatrix& U, const KvVector& b);
  /// Solves A x = b for symmetric positive-definite A; A ends as L^T.
  void setCholeskySolution(const KvVector& b, Matrix& A);
  /// Least-squares solution of A x = b (rows(A) >= cols(A)); A ends holding R.
  void setLeastSquaresSolution(const KvVector& b, Matrix& A);

  /// Binary form: uint32 size, then the doubles (little-endian). Writes only when out is non-null;
  /// returns 4 + 8 size.
  std::size_t writeBinary(void* out) const;
  /// Reads the binary form from at most `available` bytes; throws KvException when it is truncated.
  /// Returns the bytes read.
  std::size_t readBinary(const void* in, std::size_t available);
  /// Appends "%d: " and "%.16g " per element; returns the characters printed.
  std::size_t appendText(KvString& text) const;
};

/// A vector of N doubles held inside the object (flags KVDF_FixedSize).
template <KvSize N>
class VectorF : public Vector {
 public:
  VectorF() : Vector(m_storage, N, KVDF_FixedSize), m_storage{} {}
  VectorF(const VectorF& other) : Vector(m_storage, N, KVDF_FixedSize) {
    for (KvSize i = 0; i < N; ++i) m_storage[i] = other.m_data[i];
  }
  /// Throws "karvex::VectorF<N>::VectorF " with "Source vector too small" / "... too large".
  VectorF(const KvVector& source);  // NOLINT: records convert
  VectorF& operator=(const VectorF& other) {
    for (KvSize i = 0; i < N; ++i) m_storage[i] = other.m_data[i];
    return *this;
  }
  /// A copy of one shared zero vector.
  static VectorF zero();

 private:
  double m_storage[N];
};

extern template class VectorF<2>;
extern template class VectorF<3>;

}  // namespace karvex
