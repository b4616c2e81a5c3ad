/*
 * Computes Cholesky factors and inverses of square matrices in place. Matrix::setCholesky() uses
 * its own loop for small orders and LAPACK from kLapackCholeskyMin up, and both paths leave L with
 * a zeroed upper triangle. setInverseSelf() uses closed formulas up to order 3 and an elimination
 * without row exchanges above that. A failure may leave the matrix partly overwritten, so callers
 * that need the input must keep a copy.
 */
#include <lapacke.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "kvcommon/matrix.h"
#include "matherror.h"

namespace karvex {

using detail::fmadd;
using detail::hasShape;
using detail::isZeroOrNaN;
using detail::requireShape;

namespace {

// Own loop below this order; LAPACK wins above it.
constexpr KvSize kLapackCholeskyMin = 30;

// Row i is cleared from just right of the diagonal, stepping by the stride: for order 3 and stride
// 4, two values from index 1, then one from index 6.
void clearStrictUpper(Matrix& a) {
  for (KvSize i = 0; i + 1 < a.cols() && i < a.rows(); ++i)
    std::memset(a.data() + i * a.stride() + i + 1, 0, (a.cols() - i - 1) * sizeof(double));
}

bool failCholesky(bool throwOnFailure, const char* prefix) {
  if (throwOnFailure) detail::throwError(prefix, "matrix not symmetric positive-definite");
  return false;
}

bool lapackCholesky(Matrix& a, bool throwOnFailure, const char* prefix) {
  requireShape(a.rows() == a.cols(), prefix);
  const KvSize n = a.rows();
  if (n == 0) return true;
  // Both numbers are cast to lapack_int below, so larger ones are refused first.
  if (n > static_cast<KvSize>(INT_MAX) || a.stride() > static_cast<KvSize>(INT_MAX))
    detail::throwError(prefix, "matrix too large for LAPACK");
  const lapack_int info = LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', static_cast<lapack_int>(n), a.data(),
                                         static_cast<lapack_int>(a.stride()));
  // A positive result means a leading minor is not positive definite, which the caller may choose
  // to get as false. A negative one reports a bad argument and throws whatever throwOnFailure
  // says.
  if (info > 0) return failCholesky(throwOnFailure, prefix);
  if (info < 0) detail::throwError(prefix, "invalid argument to LAPACK");
  clearStrictUpper(a);
  return true;
}

[[noreturn]] void singular(const char* prefix) { detail::throwError(prefix, "matrix is singular"); }

// Infinite pivots are refused too: their reciprocal is 0 and would hide the breakdown.
bool isBadPivot(double d) { return d == 0.0 || !std::isfinite(d); }

// Unpivoted Crout elimination and inversion of the triangular factors, in place.
void invertCrout(Matrix& a) {
  const char* prefix = "karvex::Matrix::setInverseSelf ";
  const KvSize n = a.rows();
  // Every pivot is tested: a vanishing one would otherwise spread inf/NaN and pass as success.
  if (isBadPivot(a(0, 0))) singular(prefix);
  const double r0 = 1.0 / a(0, 0);
  // The pivots stay in L, so U is scaled to a unit diagonal that is not stored. Reading a(0, 0)
  // needs an order of at least 1; the caller sends 4 and up.
  for (KvSize k = 1; k < n; ++k) a(0, k) *= r0;
  for (KvSize j = 1; j < n; ++j) {
    // Column j of L comes first, because row j of U is then divided by its pivot. Both sums use
    // only the columns of L and rows of U finished before j.
    for (KvSize k = j; k < n; ++k) {
      double sum = a(k, j);
      for (KvSize i = 0; i < j; ++i) sum = fmadd(-a(k, i), a(i, j), sum);
      a(k, j) = sum;
    }
    if (isBadPivot(a(j, j))) singular(prefix);
    const double rj = 1.0 / a(j, j);
    for (KvSize k = j + 1; k < n; ++k) {
      double sum = a(j, k);
      for (KvSize i = 0; i < j; ++i) sum = fmadd(-a(j, i), a(i, k), sum);
      a(j, k) = sum * rj;
    }
  }
  // L^-1, column by column; columns right of j still hold L.
  for (KvSize j = 0; j < n; ++j) {
    a(j, j) = 1.0 / a(j, j);
    for (KvSize k = j + 1; k < n; ++k) {
      double sum = 0.0;
      // a(i, j) is already inverted while a(k, i) is still L for i > j; for i = j, a(k, j) is L
      // until it is overwritten below. With L rows (2, 0) and (1, 4), a(1, 0) becomes -(1 * 0.5) /
      // 4 = -0.125.
      for (KvSize i = j; i < k; ++i) sum = fmadd(a(k, i), a(i, j), sum);
      a(k, j) = -sum / a(k, k);
    }
  }
  // U^-1 (unit diagonal), row by row; rows below k still hold U.
  for (KvSize k = 0; k < n; ++k)
    for (KvSize l = k + 1; l < n; ++l) {
      double sum = a(k, l);
      // Within row k the entries left of l are already inverted, so l must ascend. For U rows (1,
      // 2, 3), (0, 1, 4), (0, 0, 1): a(0, 1) becomes -2, then a(0, 2) = -(3 + -2 * 4) = 5.
      for (KvSize i = k + 1; i < l; ++i) sum = fmadd(a(k, i), a(i, l), sum);
      a(k, l) = -sum;
    }
  // U^-1 L^-1 in place: each element written is never read again.
  for (KvSize l = 0; l < n; ++l)
    for (KvSize m = 0; m < n; ++m) {
      // Both factors are triangular, so terms below max(l, m) are zero and the sum starts there.
      const KvSize start = std::max(l, m);
      double sum = m >= l ? a(m, l) : a(m, start) * a(start, l);  // Uinv(m, m) = 1
      for (KvSize i = start + 1; i < n; ++i) sum = fmadd(a(m, i), a(i, l), sum);
      a(m, l) = sum;
    }
}

}  // namespace

bool Matrix::setCholesky(bool throwOnFailure) {
  const char* prefix = "karvex::Matrix::setCholesky ";
  requireShape(m_rows == m_cols, prefix);
  const KvSize n = m_rows;
  if (n >= kLapackCholeskyMin) return lapackCholesky(*this, throwOnFailure, "karvex::MatrixE::setCholesky ");
  Matrix& a = *this;
  for (KvSize c = 0; c < n; ++c) {
    const double d = a(c, c);
    // Written as a negation so that a NaN pivot fails as well.
    if (!(d > 0.0)) return failCholesky(throwOnFailure, prefix);
    const double s = std::sqrt(d);
    a(c, c) = s;
    const double r = 1.0 / s;
    for (KvSize k = c + 1; k < n; ++k) a(k, c) *= r;
    for (KvSize j = c + 1; j < n; ++j) {
      const double ajc = a(j, c);
      // Only the lower triangle is read or updated, so the upper one need not be filled in. For
      // rows (4, 2) and (2, 5): the pivot becomes 2, a(1, 0) becomes 1 and a(1, 1) = 5 - 1 = 4,
      // whose root 2 ends the factor.
      for (KvSize k = j; k < n; ++k) a(k, j) = fmadd(-ajc, a(k, c), a(k, j));
    }
  }
  clearStrictUpper(a);
  return true;
}

bool MatrixE::setCholesky(bool throwOnFailure) {
  // Goes to LAPACK at every order, unlike the base class version.
  return lapackCholesky(*this, throwOnFailure, "karvex::MatrixE::setCholesky ");
}

void Matrix::setInverseSelf() {
  const char* prefix = "karvex::Matrix::setInverseSelf ";
  requireShape(m_rows == m_cols, prefix);
  Matrix& a = *this;
  switch (m_rows) {
    case 0:
      return;
    case 1:
      if (isZeroOrNaN(a(0, 0))) singular(prefix);
      a(0, 0) = 1.0 / a(0, 0);
      return;
    case 2: {
      // All four values are copied first, since the results overwrite them. Rows (4, 7) and (2, 6)
      // have determinant 10 and give (0.6, -0.7) and (-0.2, 0.4).
      const double a00 = a(0, 0), a01 = a(0, 1), a10 = a(1, 0), a11 = a(1, 1);
      const double det = a00 * a11 - a01 * a10;
      if (isZeroOrNaN(det)) singular(prefix);
      const double r = 1.0 / det;
      a(0, 0) = a11 * r;
      a(0, 1) = -a01 * r;
      a(1, 0) = -a10 * r;
      a(1, 1) = a00 * r;
      return;
    }
    case 3:
      // Passing the matrix as its own source works because all nine values are read before the
      // first write.
      setInverseOf3x3(*this);
      return;
    default:
      invertCrout(a);
  }
}

void Matrix::setInverseOf(const KvMatrix& A) {
  // Checked before the copy, so a source that is not square leaves this matrix unchanged.
  requireShape(A.m_rows == A.m_cols, "karvex::Matrix::setInverseOf ");
  *this = A;
  setInverseSelf();
}

void Matrix::setInverseOf3x3(const KvMatrix& A) {
  const char* prefix = "karvex::Matrix::setInverseOf3x3 ";
  requireShape(hasShape(A, 3, 3) && hasShape(*this, 3, 3), prefix);
  const double* r0 = A.m_data;
  const double* r1 = A.m_data + A.m_stride;
  const double* r2 = A.m_data + 2 * A.m_stride;
  const double a = r0[0], b = r0[1], c = r0[2], d = r1[0], e = r1[1], f = r1[2], g = r2[0], h = r2[1], i = r2[2];
  // Cofactors of the first row serve twice: they give the determinant and, divided by it, the
  // first column of the inverse.
  const double c00 = e * i - f * h, c01 = f * g - d * i, c02 = d * h - e * g;
  const double det = a * c00 + b * c01 + c * c02;
  if (isZeroOrNaN(det)) singular(prefix);
  const double r = 1.0 / det;
  Matrix& m = *this;
  m(0, 0) = c00 * r;
  m(0, 1) = (c * h - b * i) * r;
  m(0, 2) = (b * f - c * e) * r;
  m(1, 0) = c01 * r;
  m(1, 1) = (a * i - c * g) * r;
  m(1, 2) = (c * d - a * f) * r;
  m(2, 0) = c02 * r;
  m(2, 1) = (b * g - a * h) * r;
  m(2, 2) = (a * e - b * d) * r;
}

}  // namespace karvex
