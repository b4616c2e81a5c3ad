// Dense row-major matrix of doubles over the type library's KvMatrix record (same layout, no
// extra fields). Element (r, c) lies at data[r * stride + c].
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvcommon/vector.h"
#include "kvtypes/kvmatrix.h"
#include "kvtypes/kvquaternion.h"
#include "kvtypes/kvstring.h"

namespace karvex {

/// Results are sized by the caller unless stated; operand and result shapes are checked and a
/// mismatch throws KvException (code 256) "karvex::Matrix::<method> operand sizes do not match".
class Matrix : public KvMatrix {
 public:
  Matrix() : KvMatrix() {}
  Matrix(KvSize rows, KvSize cols) : KvMatrix(rows, cols) {}
  /// Stores the header as passed (views, in-object buffers); allocates nothing.
  Matrix(KvSize rows, KvSize cols, KvSize stride, double* buffer, KvDataFlags flags)
      : KvMatrix(rows, cols, stride, buffer, flags) {}
  /// rows x cols view of source whose top-left element is source(row, col); the window must fit.
  Matrix(KvSize rows, KvSize cols, const KvMatrix& source, KvSize row, KvSize col);
  Matrix(const KvMatrix& other) : KvMatrix(other) {}  // NOLINT: records convert
  Matrix(const Matrix& other) : KvMatrix(other) {}
  Matrix(Matrix&& other) noexcept;
  Matrix& operator=(const Matrix& other);
  Matrix& operator=(Matrix&& other);
  Matrix& operator=(const KvMatrix& other);

  // Shape and layout.
  void changeSize(KvSize rows, KvSize cols);
  void setTransposeSelf();
  void setTransposeOf(const KvMatrix& A);
  void setBlock(const KvMatrix& A, KvSize dstRow, KvSize dstCol, KvSize rows, KvSize cols, KvSize srcRow,
                KvSize srcCol);
  void fillBlock(double s, KvSize row, KvSize col, KvSize rows, KvSize cols);
  void setRow(const KvVector& v, KvSize row);
  void setColumn(const KvVector& v, KvSize col);
  void setRowQuaternion(const KvQuaternion& q, KvSize row);
  Vector row(KvSize i) const;
  Vector column(KvSize j) const;
  void setScaledIdentity(double s);
  void symmetrize();
  void setSymmetricFromLower(const KvMatrix& A);
  void setFromArray(const double* values);
  void copyToArray(double* values) const;

  // Element-wise.
  void setScaled(double s, const KvMatrix& A);
  void setLinearCombination(double a, const KvMatrix& A, double b, const KvMatrix& B);
  void setSumScaled(const KvMatrix& A, double s, const KvMatrix& B);
  void addScaled(double s, const KvMatrix& A);
  void setElementwiseProduct(const KvMatrix& A, const KvMatrix& B);

  // Products (BLAS from 16 result elements, 8 for the vector forms).
  void setProduct(const KvMatrix& A, const KvMatrix& B);     ///< A B
  void setProductABt(const KvMatrix& A, const KvMatrix& B);  ///< A B^T
  void setProductAtB(const KvMatrix& A, const KvMatrix& B);  ///< A^T B
  void setScaledProduct(double s, const KvMatrix& A, const KvMatrix& B);
  void setMatrixVectorProduct(const KvMatrix& A, const KvVector& x);  ///< column 0 = A x
  void setRowVectorProduct(const KvVector& x, const KvMatrix& B);     ///< this (1 x cols(B)) = x^T B
  void setOuterProduct(const KvVector& u, const KvVector& v);
  void setKroneckerTransposed(const KvMatrix& A, const KvMatrix& B);  ///< kron(A^T, B)
  void setBlockCombination(const KvVector& c, const KvMatrix& B);
  void setBlockProduct(const KvMatrix& C, const KvMatrix& B);

  // Special 3x3 matrices.
  void setSkewSymmetric(const KvVector& v);
  void setFromQuaternion(const KvQuaternion& q);
  void setRotationX(double angle);
  void setRotationZ(double angle);

  // Queries.
  double trace() const;
  double determinant3x3() const;
  double determinant() const;
  double maxAbs(KvSize* row = nullptr, KvSize* col = nullptr) const;
  double maxValue() const;
  double minValue() const;
  /// First NaN/infinite element (or, with limit > 0, outside [-limit, limit]) in row order:
  /// its column and row and false; none: KvSize_npos twice and true.
  bool findInvalidElement(double limit, KvSize* col = nullptr, KvSize* row = nullptr) const;
  bool isFiniteWithin(double limit) const;

  /// Binary form: uint32 rows, uint32 cols, doubles row by row (little-endian). Writes only when
  /// out is non-null; returns 8 + 8 rows cols.
  std::size_t writeBinary(void* out) const;
  /// Reads the binary form from at most `available` bytes (throws KvException when truncated);
  /// returns the bytes read.
  std::size_t readBinary(const void* in, std::size_t available);
  /// Appends "%d,%d: " and "%.16g " per element; returns the characters printed.
  std::size_t appendText(KvString& text) const;
  /// Prints the text form into buffer (at most capacity bytes with the terminator) when buffer is
  /// non-null; returns the full character count either way.
  std::size_t formatText(char* buffer, std::size_t capacity) const;

  // Decompositions and inverses.
  /// Lower Cholesky factor in place (n >= 30 through LAPACK); false or KvException on failure.
  bool setCholesky(bool throwOnFailure);
  void setInverseSelf();
  void setInverseOf(const KvMatrix& A);
  void setInverseOf3x3(const KvMatrix& A);

  // Householder QR. V is m x min(m, n); beta holds one factor per column.
  void extractHouseholderVec(Matrix& V, double* beta, KvSize k) const;
  /// this = H_k this on columns k.. (all columns when allColumns); work holds cols() doubles.
  void applyHouseholder(const KvMatrix& V, const double* beta, KvSize k, bool allColumns, double* work);
  /// Doubles needed by factorQRSelf / factorQR for an m x n matrix.
  static std::size_t factorQRSelfWorkSize(KvSize m, KvSize n);
  static std::size_t factorQRWorkSize(KvSize m, KvSize n);
  void factorQRSelf(double* work = nullptr);
  void factorQR(Matrix& Q, double* work = nullptr);
  void factorQRApply(Matrix& B);
};

/// Cholesky through LAPACK (dpotrf).
class MatrixE : public Matrix {
 public:
  using Matrix::Matrix;
  bool setCholesky(bool throwOnFailure);
};

/// A rows x cols matrix whose storage is part of the object (flags KVDF_FixedSize).
template <KvSize R, KvSize C>
class MatrixF : public Matrix {
 public:
  MatrixF() : Matrix(R, C, C, m_buffer, KVDF_FixedSize), m_buffer{} {}
  MatrixF(const MatrixF& other) : Matrix(R, C, C, m_buffer, KVDF_FixedSize) {
    for (KvSize i = 0; i < R * C; ++i) m_buffer[i] = other.m_buffer[i];
  }
  MatrixF& operator=(const MatrixF& other) {
    for (KvSize i = 0; i < R * C; ++i) m_buffer[i] = other.m_buffer[i];
    return *this;
  }

 private:
  double m_buffer[R * C];
};

using Matrix3x3 = MatrixF<3, 3>;
using Matrix4x4 = MatrixF<4, 4>;
using Matrix4x3 = MatrixF<4, 3>;

/// Eigenvalues of the symmetric 3x3 A (upper triangle read) into values[3]; with `vectors`
/// (3x3), values ascending and orthonormal eigenvectors in its columns.
void eigenSymmetric3x3(const KvMatrix& A, double* values, KvMatrix* vectors);

namespace lapacke {
/// Singular values of A (m x n) into s (min(m, n) doubles); U (m x m) and VT (n x n) when given.
void SVDecomposition(const KvMatrix& A, double* s, KvMatrix* U, KvMatrix* VT);
}  // namespace lapacke

}  // namespace karvex
