/*
 * Multiplies matrices and vectors, choosing between BLAS and plain loops by the size of the
 * operands. The public methods check shapes first; most then test whether the result shares
 * storage with an operand, and if so compute into scratch memory and copy back. Some methods, such
 * as setOuterProduct and setKroneckerTransposed, make no such test and need separate storage. An
 * inner dimension of zero yields a zero result, handled apart from the BLAS calls.
 */
#include <cblas.h>

#include <climits>
#include <cstring>

#include "kvcommon/matrix.h"
#include "kvcommon/scalar.h"
#include "matherror.h"

namespace karvex {

using detail::fmadd;
using detail::hasShape;
using detail::requireShape;

namespace {

// Below these result sizes the call overhead of BLAS outweighs its speed.
constexpr KvSize kGemmMinElements = 16;
// A product A^T B over this few rows (a rank-k update, as a cost function's J^T J is) goes
// without BLAS too: its dgemm takes a process-wide lock for its work buffer on every call, which
// serialises threads that evaluate many small products at once.
constexpr KvSize kGemmMinInner = 8;
constexpr KvSize kGemvMinElements = 8;
constexpr KvSize kRowVectorMatrixMinElements = 8;
// The Vector form switches to BLAS one column later than the Matrix form: with eight columns it
// still uses the axpy loop.
constexpr KvSize kRowVectorMinElements = 9;

// The cblas interface used here takes int dimensions; a larger size must throw, since the cast
// would otherwise change its value.
int blasInt(KvSize n, const char* prefix) {
  if (n > static_cast<KvSize>(INT_MAX)) detail::throwError(prefix, "matrix too large for BLAS");
  return static_cast<int>(n);
}

// One past the last element in use, not past the last full stride: 3 rows of 2 columns with stride
// 5 end at 12, not 15.
const double* endOf(const KvMatrix& m) {
  return m.m_rows == 0 || m.m_cols == 0 ? m.m_data : m.m_data + (m.m_rows - 1) * m.m_stride + m.m_cols;
}

// Compares address ranges and ignores the gaps between rows. Columns 0-1 and 2-3 of the same 4 x 4
// matrix therefore count as overlapping although they share no element; for the callers with a
// scratch path this costs one extra copy.
bool overlaps(const KvMatrix& a, const double* begin, const double* end) {
  if (!a.m_data || begin == end) return false;
  return a.m_data < end && begin < endOf(a);
}

bool overlaps(const KvMatrix& a, const KvMatrix& b) { return overlaps(a, b.m_data, endOf(b)); }
bool overlaps(const KvMatrix& a, const KvVector& v) { return overlaps(a, v.m_data, v.m_data + v.m_size); }

/// Runs `product` into a scratch result when the result shares storage with an operand.
template <class Product>
void intoDistinct(Matrix& result, bool aliased, Product product) {
  // The products write results while still reading operands, so they must work on the matrix
  // passed to them, not on the member's own storage.
  if (!aliased) {
    product(result);
    return;
  }
  Matrix scratch(result.m_rows, result.m_cols);
  product(scratch);
  result.setBlock(scratch, 0, 0, result.m_rows, result.m_cols, 0, 0);
}

// Small products, element by element: C(i, j) accumulates A(i, k) B(k, j) for k ascending from
// zero, the same sums as adding A(i, k) times row k of B into a cleared row i.
void plainProduct(Matrix& C, const KvMatrix& A, const KvMatrix& B, double s) {
  const KvSize n = B.m_cols, inner = A.m_cols;
  for (KvSize i = 0; i < A.m_rows; ++i) {
    double* c = C.m_data + i * C.m_stride;
    const double* a = A.m_data + i * A.m_stride;
    for (KvSize j = 0; j < n; ++j) {
      const double* b = B.m_data + j;
      double sum = 0.0;
      for (KvSize k = 0; k < inner; ++k) sum = fmadd(a[k], b[k * B.m_stride], sum);
      // The scale is applied once to the finished sum, not to each term.
      c[j] = s == 1.0 ? sum : s * sum;
    }
  }
}

// C = A^T B summed over the rows of A and B in order, each element one fused multiply-add chain
// from zero where the processor has the instruction: the same roundings as the BLAS kernels give
// for so short a sum.
template <class MultiplyAdd>
void transposeProductRows(Matrix& C, const KvMatrix& A, const KvMatrix& B, MultiplyAdd multiplyAdd) {
  // Element (i, j) is the dot product of column i of A and column j of B, so both operands are
  // walked by their strides.
  for (KvSize i = 0; i < A.m_cols; ++i) {
    double* c = C.m_data + i * C.m_stride;
    for (KvSize j = 0; j < B.m_cols; ++j) {
      double sum = 0.0;
      for (KvSize k = 0; k < A.m_rows; ++k) sum = multiplyAdd(A.m_data[k * A.m_stride + i], B.m_data[k * B.m_stride + j], sum);
      c[j] = sum;
    }
  }
}

// Compiled for processors with fused multiply-add, whatever the build's baseline, so it must be
// called only after the check in transposeProductShortSum.
__attribute__((target("fma"))) void transposeProductFused(Matrix& C, const KvMatrix& A, const KvMatrix& B) {
  transposeProductRows(C, A, B, [](double a, double b, double c) { return __builtin_fma(a, b, c); });
}

void transposeProductPlain(Matrix& C, const KvMatrix& A, const KvMatrix& B) {
  transposeProductRows(C, A, B, [](double a, double b, double c) { return a * b + c; });
}

void transposeProductShortSum(Matrix& C, const KvMatrix& A, const KvMatrix& B) {
  // The processor is asked once, on the first call, and C++ makes this initialisation thread-safe.
  // A fused step rounds once instead of twice, so the last bits may differ between machines.
  static const bool fused = __builtin_cpu_supports("fma");
  if (fused)
    transposeProductFused(C, A, B);
  else
    transposeProductPlain(C, A, B);
}

void rowVectorProduct(const KvVector& x, const KvMatrix& B, double* out, KvSize ldc, KvSize threshold,
                      const char* prefix) {
  if (B.m_cols >= threshold) {
    // The vector x is passed as a matrix of one row whose stride is its own length. A beta of 0.0
    // tells dgemm to ignore what out held before.
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 1, blasInt(B.m_cols, prefix), blasInt(B.m_rows, prefix),
                1.0, x.m_data, blasInt(x.m_size, prefix), B.m_data, blasInt(B.m_stride, prefix), 0.0, out,
                blasInt(ldc, prefix));
    return;
  }
  // Cleared first because axpy adds: row k of B is accumulated with weight x[k].
  for (KvSize j = 0; j < B.m_cols; ++j) out[j] = 0.0;
  for (KvSize k = 0; k < B.m_rows; ++k) axpy(out, B.m_data + k * B.m_stride, x.m_data[k], B.m_cols);
}

}  // namespace

void Matrix::setProduct(const KvMatrix& A, const KvMatrix& B) {
  const char* prefix = "karvex::Matrix::setProduct ";
  requireShape(A.m_cols == B.m_rows && hasShape(*this, A.m_rows, B.m_cols), prefix);
  if (m_rows * m_cols == 0) return;
  intoDistinct(*this, overlaps(*this, A) || overlaps(*this, B), [&](Matrix& C) {
    // An m x 0 matrix times a 0 x n matrix is an m x n matrix of zeros. Otherwise the result size
    // decides: 4 x 4 reaches the limit of 16 and uses BLAS, 3 x 3 does not, however long the inner
    // dimension is.
    if (A.m_cols == 0) {
      KvMatrix_setZero(&C);
    } else if (C.m_rows * C.m_cols >= kGemmMinElements) {
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, blasInt(A.m_rows, prefix), blasInt(B.m_cols, prefix),
                  blasInt(A.m_cols, prefix), 1.0, A.m_data, blasInt(A.m_stride, prefix), B.m_data,
                  blasInt(B.m_stride, prefix), 0.0, C.m_data, blasInt(C.m_stride, prefix));
    } else {
      plainProduct(C, A, B, 1.0);
    }
  });
}

void Matrix::setProductABt(const KvMatrix& A, const KvMatrix& B) {
  const char* prefix = "karvex::Matrix::setProductABt ";
  requireShape(A.m_cols == B.m_cols && hasShape(*this, A.m_rows, B.m_rows), prefix);
  if (m_rows * m_cols == 0) return;
  intoDistinct(*this, overlaps(*this, A) || overlaps(*this, B), [&](Matrix& C) {
    if (A.m_cols != 0 && C.m_rows * C.m_cols >= kGemmMinElements) {
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, blasInt(A.m_rows, prefix), blasInt(B.m_rows, prefix),
                  blasInt(A.m_cols, prefix), 1.0, A.m_data, blasInt(A.m_stride, prefix), B.m_data,
                  blasInt(B.m_stride, prefix), 0.0, C.m_data, blasInt(C.m_stride, prefix));
      return;
    }
    // Each element is the dot product of a row of A and a row of B, both contiguous in memory.
    // With no columns the sums stay at zero.
    for (KvSize i = 0; i < A.m_rows; ++i) {
      const double* a = A.m_data + i * A.m_stride;
      for (KvSize j = 0; j < B.m_rows; ++j) {
        const double* b = B.m_data + j * B.m_stride;
        double sum = 0.0;
        for (KvSize k = 0; k < A.m_cols; ++k) sum = fmadd(a[k], b[k], sum);
        C.m_data[i * C.m_stride + j] = sum;
      }
    }
  });
}

void Matrix::setProductAtB(const KvMatrix& A, const KvMatrix& B) {
  const char* prefix = "karvex::Matrix::setProductAtB ";
  requireShape(A.m_rows == B.m_rows && hasShape(*this, A.m_cols, B.m_cols), prefix);
  if (m_rows * m_cols == 0) return;
  intoDistinct(*this, overlaps(*this, A) || overlaps(*this, B), [&](Matrix& C) {
    // The row count is tested before the result size: with 5 rows and 6 columns in both operands
    // the short sum runs although the result has 36 elements, while 8 rows lead to dgemm. With 8
    // rows and 3 columns the result has 9 elements and the loop below runs.
    if (A.m_rows != 0 && A.m_rows < kGemmMinInner) {
      transposeProductShortSum(C, A, B);
      return;
    }
    if (A.m_rows != 0 && C.m_rows * C.m_cols >= kGemmMinElements) {
      cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, blasInt(A.m_cols, prefix), blasInt(B.m_cols, prefix),
                  blasInt(B.m_rows, prefix), 1.0, A.m_data, blasInt(A.m_stride, prefix), B.m_data,
                  blasInt(B.m_stride, prefix), 0.0, C.m_data, blasInt(C.m_stride, prefix));
      return;
    }
    // This also covers operands without rows, where the cleared result is already the answer.
    KvMatrix_setZero(&C);
    for (KvSize k = 0; k < A.m_rows; ++k) {
      const double* a = A.m_data + k * A.m_stride;
      const double* b = B.m_data + k * B.m_stride;
      for (KvSize i = 0; i < A.m_cols; ++i) axpy(C.m_data + i * C.m_stride, b, a[i], B.m_cols);
    }
  });
}

void Matrix::setScaledProduct(double s, const KvMatrix& A, const KvMatrix& B) {
  requireShape(A.m_cols == B.m_rows && hasShape(*this, A.m_rows, B.m_cols), "karvex::Matrix::setScaledProduct ");
  if (m_rows * m_cols == 0) return;
  intoDistinct(*this, overlaps(*this, A) || overlaps(*this, B), [&](Matrix& C) { plainProduct(C, A, B, s); });
}

// Writes A x into column 0 and leaves further columns alone.
void Matrix::setMatrixVectorProduct(const KvMatrix& A, const KvVector& x) {
  const char* prefix = "karvex::Matrix::setMatrixVectorProduct ";
  requireShape(m_rows == A.m_rows && m_cols >= 1 && x.m_size >= A.m_cols, prefix);
  if (overlaps(*this, A) || overlaps(*this, x)) {
    Vector y(m_rows);
    y.setProduct(A, x);
    setColumn(y, 0);
    return;
  }
  if (m_rows * m_cols >= kGemvMinElements && A.m_cols != 0) {
    // The result's increment is m_stride, since consecutive elements of a column lie one row
    // apart.
    cblas_dgemv(CblasRowMajor, CblasNoTrans, blasInt(A.m_rows, prefix), blasInt(A.m_cols, prefix), 1.0, A.m_data,
                blasInt(A.m_stride, prefix), x.m_data, 1, 0.0, m_data, blasInt(m_stride, prefix));
    return;
  }
  for (KvSize i = 0; i < A.m_rows; ++i) {
    const double* a = A.m_data + i * A.m_stride;
    double sum = 0.0;
    for (KvSize j = 0; j < A.m_cols; ++j) sum = fmadd(a[j], x.m_data[j], sum);
    m_data[i * m_stride] = sum;
  }
}

void Matrix::setRowVectorProduct(const KvVector& x, const KvMatrix& B) {
  const char* prefix = "karvex::Matrix::setRowVectorProduct ";
  requireShape(x.m_size == B.m_rows && hasShape(*this, 1, B.m_cols), prefix);
  if (m_cols == 0) return;
  if (overlaps(*this, B) || overlaps(*this, x)) {
    Vector y(m_cols);
    // The temporary is packed, so its own length serves as the leading dimension in place of
    // m_stride.
    rowVectorProduct(x, B, y.m_data, y.m_size, kRowVectorMatrixMinElements, prefix);
    setRow(y, 0);
    return;
  }
  // Must come before the call below, where an empty x would give dgemm a leading dimension of
  // zero.
  if (B.m_rows == 0) {
    KvMatrix_setZero(this);
    return;
  }
  rowVectorProduct(x, B, m_data, m_stride, kRowVectorMatrixMinElements, prefix);
}

void Vector::setRowVectorProduct(const KvVector& x, const KvMatrix& A) {
  const char* prefix = "karvex::Vector::setRowVectorProduct ";
  requireShape(x.m_size == A.m_rows && m_size == A.m_cols, prefix);
  if (m_size == 0) return;
  // Both half-open ranges must reach into each other to count as overlap, so vectors that merely
  // touch end to end do not.
  if (overlaps(A, m_data, m_data + m_size) || (m_data < x.m_data + x.m_size && x.m_data < m_data + m_size)) {
    Vector y(m_size);
    // The nested call writes to fresh storage, so it does not come back to this branch.
    y.setRowVectorProduct(x, A);
    copySegment(y, 0, m_size, 0);
    return;
  }
  if (A.m_rows == 0) {
    KvVector_setZero(this);
    return;
  }
  rowVectorProduct(x, A, m_data, m_size, kRowVectorMinElements, prefix);
}

// Writes without an overlap test, so u and v must lie outside this matrix; both may be longer than
// needed.
void Matrix::setOuterProduct(const KvVector& u, const KvVector& v) {
  requireShape(u.m_size >= m_rows && v.m_size >= m_cols, "karvex::Matrix::setOuterProduct ");
  for (KvSize i = 0; i < m_rows; ++i)
    for (KvSize j = 0; j < m_cols; ++j) m_data[i * m_stride + j] = u.m_data[i] * v.m_data[j];
}

// Computes the Kronecker product of A^T and B. The quotients pick the element of A and the
// remainders that of B: with A 1 x 2 and B 2 x 2, element (3, 1) is A(0, 1) * B(1, 1). An empty B
// makes the result empty too, so the divisions are not reached.
void Matrix::setKroneckerTransposed(const KvMatrix& A, const KvMatrix& B) {
  requireShape(hasShape(*this, A.m_cols * B.m_rows, A.m_rows * B.m_cols), "karvex::Matrix::setKroneckerTransposed ");
  for (KvSize i = 0; i < m_rows; ++i)
    for (KvSize k = 0; k < m_cols; ++k)
      m_data[i * m_stride + k] = A.m_data[(k / B.m_cols) * A.m_stride + i / B.m_rows] *
                                 B.m_data[(i % B.m_rows) * B.m_stride + k % B.m_cols];
}

// Treats B as n blocks of this matrix's shape stacked vertically and sums them with weights c. An
// empty c leaves the matrix unchanged. B must not overlap the result, which is written before the
// later blocks are read.
void Matrix::setBlockCombination(const KvVector& c, const KvMatrix& B) {
  const KvSize n = c.m_size;
  if (n == 0) return;
  requireShape(B.m_cols == m_cols && B.m_rows == n * m_rows, "karvex::Matrix::setBlockCombination ");
  // The blocks are views into B, so no elements are copied.
  auto block = [&](KvSize k) { return Matrix(m_rows, m_cols, B, k * m_rows, 0); };
  if (n == 1) {
    setScaled(c.m_data[0], block(0));
    return;
  }
  setLinearCombination(c.m_data[0], block(0), c.m_data[1], block(1));
  KvSize k = 2;
  // Two blocks per pass halve the sweeps over the result. With n = 5 the first call takes blocks 0
  // and 1, this loop 2 and 3, and the final step adds block 4.
  for (; k + 1 < n; k += 2) {
    const Matrix b0 = block(k), b1 = block(k + 1);
    for (KvSize i = 0; i < m_rows; ++i)
      for (KvSize j = 0; j < m_cols; ++j) {
        double& d = m_data[i * m_stride + j];
        d += fmadd(c.m_data[k], b0(i, j), c.m_data[k + 1] * b1(i, j));
      }
  }
  if (k < n) setSumScaled(*this, c.m_data[k], block(k));
}

// Combines whole blocks of B: block row i of the result is the sum of C(i, k) times block k. With
// C 2 x 3 and B 6 x 4 the blocks have 2 rows and the result is 4 x 4.
void Matrix::setBlockProduct(const KvMatrix& C, const KvMatrix& B) {
  const char* prefix = "karvex::Matrix::setBlockProduct ";
  // The zero test comes first because it guards the remainder and the division after it.
  requireShape(C.m_cols != 0 && B.m_rows % C.m_cols == 0, prefix);
  const KvSize blockRows = B.m_rows / C.m_cols;
  // Overlap is refused here, not redirected to scratch storage, because clearing the result would
  // destroy a shared operand.
  requireShape(hasShape(*this, C.m_rows * blockRows, B.m_cols) && !overlaps(*this, B) && !overlaps(*this, C), prefix);
  KvMatrix_setZero(this);
  for (KvSize i = 0; i < C.m_rows; ++i)
    for (KvSize k = 0; k < C.m_cols; ++k) {
      const double ck = C.m_data[i * C.m_stride + k];
      for (KvSize r = 0; r < blockRows; ++r)
        axpy(m_data + (i * blockRows + r) * m_stride, B.m_data + (k * blockRows + r) * B.m_stride, ck, m_cols);
    }
}

}  // namespace karvex
