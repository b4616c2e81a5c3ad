/*
 * Factors matrices by Householder reflections and solves triangular, Cholesky and least-squares
 * systems on top of that. For one column after another, extractHouseholderVec stores a reflection
 * in V and beta, and applyHouseholder applies it to the remaining columns, leaving R in the upper
 * triangle. Q is formed, applied to a right-hand side or dropped, depending on the entry point.
 * The substitution routines read just their own triangle, so rounding residue below R's diagonal
 * does no harm.
 */
#include <cmath>
#include <memory>

#include "kvcommon/matrix.h"
#include "kvcommon/scalar.h"
#include "matherror.h"

namespace karvex {

using detail::fmadd;
using detail::hasShape;
using detail::requireShape;

namespace {

// Below this sigma the column is already reduced: the reflection is the identity.
constexpr double kNegligibleSigma = 3.1622776601683795e-154;

/// Workspace layout: V (m x k, stride k), beta (k), then the row workspaces.
struct QrWorkspace {
  // Stays empty when the caller supplies work. The members are initialised in declaration order
  // and each pointer is derived from an earlier one, so their order must not change.
  std::unique_ptr<double[]> owned;
  double* base;
  Matrix V;
  double* beta;
  double* row;

  // For m = 3, n = 2, V takes 6 doubles, beta starts at 6 and row at 8; with n doubles for row
  // that makes 10, as factorQRSelfWorkSize returns. A caller's buffer must be at least that long.
  QrWorkspace(KvSize m, KvSize n, double* work, std::size_t size)
      : owned(work ? nullptr : new double[size]),
        base(work ? work : owned.get()),
        V(m, std::min(m, n), std::min(m, n), base, 0),
        beta(base + m * std::min(m, n)),
        row(beta + std::min(m, n)) {}
};

void factorInPlace(Matrix& a, QrWorkspace& ws) {
  const KvSize k = std::min(a.rows(), a.cols());
  for (KvSize i = 0; i < k; ++i) {
    a.extractHouseholderVec(ws.V, ws.beta, i);
    a.applyHouseholder(ws.V, ws.beta, i, false, ws.row);
  }
}

}  // namespace

// Builds v with v[k] = 1 so that (I - beta v v^T) maps the column from row k down to (mu, 0, ...).
// For (3, 4): sigma = 16, mu = 5, alpha = -2, beta = 0.4, v = (1, -2), and the result is (5, 0).
void Matrix::extractHouseholderVec(Matrix& V, double* beta, KvSize k) const {
  const char* prefix = "karvex::Matrix::extractHouseholderVec ";
  const KvSize m = m_rows;
  requireShape(k < m && k < m_cols && V.m_rows == m && k < V.m_cols && beta, prefix);
  const double x0 = (*this)(k, k);
  if (std::isnan(x0)) detail::throwError(prefix, "illegal value in matrix");
  V(k, k) = 1.0;
  if (m - k == 1) {
    beta[k] = 0.0;
    return;
  }
  double sigma = 0.0;
  for (KvSize r = k + 1; r < m; ++r) {
    const double x = (*this)(r, k);
    V(r, k) = x;
    sigma = fmadd(x, x, sigma);
  }
  // A beta of zero marks the identity, which applyHouseholder skips; the diagonal then keeps its
  // sign.
  if (!(std::fabs(sigma) > kNegligibleSigma)) {
    beta[k] = 0.0;
    return;
  }
  const double mu = std::sqrt(fmadd(x0, x0, sigma));
  // Both branches equal x0 - mu; for positive x0 the quotient avoids subtracting two nearly equal
  // numbers.
  const double alpha = x0 > 0.0 ? -sigma / (x0 + mu) : x0 - mu;
  const double alpha2 = alpha * alpha;
  if (detail::isZeroOrNaN(alpha2 + sigma) || detail::isZeroOrNaN(alpha)) detail::throwError(prefix, "matrix is singular");
  const double b = 2.0 * alpha2 / (sigma + alpha2);
  if (std::isnan(b)) detail::throwError(prefix, "matrix is singular");
  beta[k] = b;
  const double r = 1.0 / alpha;
  for (KvSize i = k + 1; i < m; ++i) V(i, k) *= r;
}

// Computes w = beta v^T A and then A -= v w, row by row to suit the row-major storage. The work
// buffer needs m_cols doubles even when leading columns are skipped.
void Matrix::applyHouseholder(const KvMatrix& V, const double* beta, KvSize k, bool allColumns, double* work) {
  requireShape(k < m_rows && V.m_rows == m_rows && k < V.m_cols && beta && work, "karvex::Matrix::applyHouseholder ");
  const double b = beta[k];
  if (b == 0.0) return;
  // Skipping the columns before k is valid only if they are already zero from row k down;
  // otherwise pass allColumns.
  const KvSize f = allColumns ? 0 : k;
  if (f >= m_cols) return;
  const KvSize width = m_cols - f;
  double* w = work + f;
  for (KvSize j = 0; j < width; ++j) w[j] = 0.0;
  for (KvSize r = k; r < m_rows; ++r) axpy(w, m_data + r * m_stride + f, V.m_data[r * V.m_stride + k], width);
  for (KvSize j = 0; j < width; ++j) w[j] *= b;
  for (KvSize r = k; r < m_rows; ++r) axpy(m_data + r * m_stride + f, w, -V.m_data[r * V.m_stride + k], width);
}

std::size_t Matrix::factorQRSelfWorkSize(KvSize m, KvSize n) {
  const KvSize k = std::min(m, n);
  return n + k * (m + 1);
}

std::size_t Matrix::factorQRWorkSize(KvSize m, KvSize n) {
  const KvSize k = std::min(m, n);
  // Adds m + 1 doubles to the factorQRSelf size, which covers the m-long row workspace used while
  // building Q.
  return n + (k + 1) * (m + 1);
}

void Matrix::factorQRSelf(double* work) {
  if (m_rows == 0 || m_cols == 0) return;
  QrWorkspace ws(m_rows, m_cols, work, factorQRSelfWorkSize(m_rows, m_cols));
  factorInPlace(*this, ws);
}

void Matrix::factorQR(Matrix& Q, double* work) {
  requireShape(hasShape(Q, m_rows, m_rows), "karvex::Matrix::factorQR ");
  if (m_rows == 0) return;
  if (m_cols == 0) {
    Q.setScaledIdentity(1.0);
    return;
  }
  QrWorkspace ws(m_rows, m_cols, work, factorQRWorkSize(m_rows, m_cols));
  factorInPlace(*this, ws);
  double* qRow = ws.row + m_cols;
  Q.setScaledIdentity(1.0);
  for (KvSize j = std::min(m_rows, m_cols); j-- > 0;) Q.applyHouseholder(ws.V, ws.beta, j, false, qRow);
}

void Matrix::factorQRApply(Matrix& B) {
  requireShape(B.m_rows == m_rows, "karvex::Matrix::factorQRApply ");
  if (m_rows == 0 || m_cols == 0) return;
  const KvSize k = std::min(m_rows, m_cols);
  Matrix V(m_rows, k);
  Vector beta(k);
  Vector row(m_cols);
  // applyHouseholder rejects a null work pointer, hence at least one element even when B has no
  // columns.
  Vector bRow(std::max<KvSize>(B.m_cols, 1));
  for (KvSize i = 0; i < k; ++i) {
    extractHouseholderVec(V, beta.data(), i);
    applyHouseholder(V, beta.data(), i, false, row.data());
  }
  // Forward order yields Q^T B, and B has no known zeros, so its columns are all updated.
  for (KvSize i = 0; i < k; ++i) B.applyHouseholder(V, beta.data(), i, true, bRow.data());
}

double Matrix::determinant() const {
  requireShape(m_rows == m_cols, "karvex::Matrix::determinant ");
  const KvSize n = m_rows;
  if (n == 0) return 1.0;
  Matrix copy(*this);
  QrWorkspace ws(n, n, nullptr, factorQRSelfWorkSize(n, n));
  factorInPlace(copy, ws);
  // Each reflection actually applied (beta != 0) is a true reflection and flips the sign.
  double det = 1.0;
  for (KvSize i = 0; i < n; ++i) {
    det *= copy(i, i);
    // For {{0, 1}, {1, 0}} the first reflection turns the matrix into the identity and flips the
    // sign once, giving -1.
    if (ws.beta[i] != 0.0) det = -det;
  }
  return det;
}

// Solves with the leading m_size rows of L, dividing by its diagonal without a check. Element i of
// b is read before element i is written, so b may be this vector itself.
void Vector::setForwardSubstitution(const KvMatrix& L, const KvVector& b) {
  requireShape(L.m_rows >= m_size && L.m_cols >= m_size && b.m_size >= m_size, "karvex::Vector::setForwardSubstitution ");
  for (KvSize i = 0; i < m_size; ++i) {
    const double* l = L.m_data + i * L.m_stride;
    double sum = b.m_data[i];
    for (KvSize j = 0; j < i; ++j) sum = fmadd(-l[j], m_data[j], sum);
    m_data[i] = sum / l[i];
  }
}

// Uses the leading square of U, so R of a tall matrix can be passed as it is. Elements past n stay
// untouched.
void Vector::setBackSubstitution(const KvMatrix& U, const KvVector& b) {
  const KvSize n = std::min(U.m_rows, U.m_cols);
  requireShape(m_size >= n && b.m_size >= n, "karvex::Vector::setBackSubstitution ");
  for (KvSize i = n; i-- > 0;) {
    const double* u = U.m_data + i * U.m_stride;
    double sum = b.m_data[i];
    for (KvSize j = i + 1; j < n; ++j) sum = fmadd(-u[j], m_data[j], sum);
    m_data[i] = sum / u[i];
  }
}

// Overwrites A: afterwards it holds the transposed factor, because L^T x = y is solved as an upper
// triangular system.
void Vector::setCholeskySolution(const KvVector& b, Matrix& A) {
  requireShape(A.rows() == A.cols() && m_size == A.rows() && b.m_size >= m_size, "karvex::Vector::setCholeskySolution ");
  A.setCholesky(true);
  Vector y(m_size);
  y.setForwardSubstitution(A, b);
  A.setTransposeSelf();
  setBackSubstitution(A, y);
}

void Vector::setLeastSquaresSolution(const KvVector& b, Matrix& A) {
  requireShape(A.rows() >= A.cols() && b.m_size == A.rows() && m_size == A.cols(),
               "karvex::Vector::setLeastSquaresSolution ");
  if (m_size == 0) return;
  Matrix B(A.rows(), 1);
  B.setColumn(b, 0);
  A.factorQRApply(B);
  // The first A.cols() elements of Q^T b determine the solution; the remaining ones contribute
  // only to the residual.
  Vector qtb(A.cols(), B.data());
  setBackSubstitution(A, qtb);
}

}  // namespace karvex
