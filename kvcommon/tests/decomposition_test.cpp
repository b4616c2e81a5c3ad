/*
 * Checks the matrix decompositions and the solvers built on them by recombining each result and
 * comparing it with the input, or with a reference reached another way. Cholesky factors are
 * multiplied back to A, inverses multiplied against the original, and QR is checked both for an
 * orthogonal Q and for Q times R. Determinants are compared with a separate pivoted elimination,
 * and least squares with the normal equations. Refused input is mostly checked by exact message
 * text, which also shows which routine reported it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kvcommon/matrix.h"
#include "math_test_util.h"

using karvex::Matrix;
using karvex::MatrixE;
using karvex::Vector;
using namespace mathtest;

namespace {

// Reference determinant by LU with partial pivoting.
double luDeterminant(Matrix a) {
  const KvSize n = a.rows();
  double det = 1.0;
  for (KvSize c = 0; c < n; ++c) {
    KvSize p = c;
    for (KvSize r = c + 1; r < n; ++r)
      if (std::fabs(a(r, c)) > std::fabs(a(p, c))) p = r;
    // The largest magnitude left in the column is zero, so the whole column is and the determinant
    // is 0. Returning here also keeps the division by the pivot below defined.
    if (a(p, c) == 0.0) return 0.0;
    if (p != c) {
      for (KvSize j = 0; j < n; ++j) std::swap(a(p, j), a(c, j));
      // Each row exchange flips the sign: {0, 1; 1, 0} needs one exchange and then has pivots 1
      // and 1, which gives -1.
      det = -det;
    }
    det *= a(c, c);
    for (KvSize r = c + 1; r < n; ++r) {
      const double f = a(r, c) / a(c, c);
      for (KvSize j = c; j < n; ++j) a(r, j) -= f * a(c, j);
    }
  }
  return det;
}

TEST(Cholesky, KnownFactorAndFailure) {
  Matrix a(2, 2);
  const double v[4] = {4, 2, 2, 3};
  a.setFromArray(v);
  ASSERT_TRUE(a.setCholesky(false));
  // By hand: 4 gives 2, then 2 / 2 = 1, then sqrt(3 - 1 * 1). The element above the diagonal must
  // be cleared, not left at its input value 2.
  EXPECT_DOUBLE_EQ(a(0, 0), 2.0);
  EXPECT_DOUBLE_EQ(a(0, 1), 0.0);
  EXPECT_DOUBLE_EQ(a(1, 0), 1.0);
  EXPECT_DOUBLE_EQ(a(1, 1), std::sqrt(2.0));

  Matrix b(2, 2);
  // Symmetric but indefinite: the second pivot is 1 - 2 * 2 = -3. The argument selects how that is
  // reported, false by the return value and true by an error.
  const double w[4] = {1, 2, 2, 1};
  b.setFromArray(w);
  Matrix c = b;
  EXPECT_FALSE(b.setCholesky(false));
  expectError([&] { c.setCholesky(true); }, "karvex::Matrix::setCholesky matrix not symmetric positive-definite");

  // Only the last pivot is bad, so the failure comes at the very end. The message names MatrixE
  // where the 2x2 case names Matrix, which shows that this size takes the other path.
  Matrix big = identity(31);
  big(30, 30) = -1.0;
  expectError([&] { big.setCholesky(true); }, "karvex::MatrixE::setCholesky matrix not symmetric positive-definite");
  Matrix nan = identity(3);
  nan(1, 1) = std::numeric_limits<double>::quiet_NaN();
  // Comparisons with NaN are false, so a check that only asked whether a pivot is <= 0 would let
  // this one pass.
  EXPECT_FALSE(nan.setCholesky(false));
}

TEST(Cholesky, ReproducesMatrixBothSidesOfLapackThreshold) {
  for (KvSize n : {1, 5, 29, 30, 45}) {
    SCOPED_TRACE(n);
    const Matrix a = randomSpd(n, static_cast<unsigned>(n));
    Matrix l = a;
    ASSERT_TRUE(l.setCholesky(true));
    for (KvSize i = 0; i < n; ++i)
      for (KvSize j = i + 1; j < n; ++j) ASSERT_EQ(l(i, j), 0.0);
    Matrix llt(n, n);
    llt.setProductABt(l, l);
    EXPECT_LT(maxDifference(llt, a), 1e-11 * static_cast<double>(n));
  }
  // The LAPACK path on a strided view, and through MatrixE directly.
  Matrix storage(40, 50);
  // The rows of the view lie 50 elements apart, not 35, so code that took the row length for the
  // stride would mix up elements.
  Matrix view(35, 35, storage, 2, 3);
  const Matrix a = randomSpd(35, 3);
  view.setBlock(a, 0, 0, 35, 35, 0, 0);
  ASSERT_TRUE(view.setCholesky(true));
  Matrix llt(35, 35);
  llt.setProductABt(view, view);
  EXPECT_LT(maxDifference(llt, a), 1e-10);
  // An element outside the view keeps its initial zero.
  EXPECT_EQ(storage(0, 0), 0.0);
  MatrixE e(3, 3);
  e.setBlock(randomSpd(3, 4), 0, 0, 3, 3, 0, 0);
  EXPECT_TRUE(e.setCholesky(true));
}

TEST(Inverse, TimesOriginalIsIdentityForSizesOneToEight) {
  for (KvSize n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    Matrix a = randomMatrix(n, n, static_cast<unsigned>(100 + n));
    for (KvSize i = 0; i < n; ++i) a(i, i) += 2.0;  // keeps the unpivoted elimination well conditioned
    Matrix inv(n, n);
    inv.setInverseOf(a);
    Matrix prod(n, n);
    prod.setProduct(a, inv);
    EXPECT_LT(maxDifference(prod, identity(n)), 1e-12);
    // Both orders are checked, since rounding can leave one product close to the identity and the
    // other further off.
    prod.setProduct(inv, a);
    EXPECT_LT(maxDifference(prod, identity(n)), 1e-12);
  }
  Matrix a3 = randomMatrix(3, 3, 5);
  Matrix self = a3;
  self.setInverseOf3x3(self);  // the operand may be the result
  Matrix prod(3, 3);
  prod.setProduct(a3, self);
  EXPECT_LT(maxDifference(prod, identity(3)), 1e-12);
}

TEST(Inverse, SingularPivotsThrow) {
  // This matrix has determinant -1 and is its own inverse, so the 2x2 case must cope with the zero
  // at (0, 0). The 4x4 permutation below is just as invertible but must throw, because its first
  // pivot is zero.
  Matrix swap2(2, 2);
  swap2(0, 1) = swap2(1, 0) = 1.0;
  swap2.setInverseSelf();
  EXPECT_EQ(swap2(0, 1), 1.0);

  const std::string msg = "karvex::Matrix::setInverseSelf matrix is singular";
  Matrix perm(4, 4);
  perm(0, 1) = perm(1, 0) = perm(2, 3) = perm(3, 2) = 1.0;
  expectError([&] { perm.setInverseSelf(); }, msg);

  // A(0, 0) is fine but the second pivot vanishes.
  Matrix later(4, 4);
  // Subtracting row 0 from row 1 leaves 1 - 1 = 0 at (1, 1). The determinant is -1, so the message
  // means a vanished pivot here, not that no inverse exists.
  const double v[16] = {1, 1, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 1, 1};
  later.setFromArray(v);
  expectError([&] { later.setInverseSelf(); }, msg);

  Matrix nan = identity(5);
  nan(3, 3) = std::numeric_limits<double>::quiet_NaN();
  expectError([&] { nan.setInverseSelf(); }, msg);

  Matrix one(1, 1);
  expectError([&] { one.setInverseSelf(); }, msg);
  Matrix two(2, 2);
  expectError([&] { two.setInverseSelf(); }, msg);
  Matrix three(3, 3);
  expectError([&] { three.setInverseSelf(); }, "karvex::Matrix::setInverseOf3x3 matrix is singular");
  Matrix rect(2, 3);
  EXPECT_THROW(rect.setInverseSelf(), KvException);
}

TEST(HouseholderQR, QOrthogonalAndQRReproducesA) {
  for (auto [m, n] : std::vector<std::pair<KvSize, KvSize>>{{1, 1}, {4, 4}, {6, 3}, {3, 6}, {9, 9}}) {
    SCOPED_TRACE(testing::Message() << m << "x" << n);
    const Matrix a = randomMatrix(m, n, static_cast<unsigned>(m * 10 + n));
    Matrix r = a, q(m, m);
    r.factorQR(q);
    for (KvSize i = 0; i < m; ++i)
      for (KvSize j = 0; j < i && j < n; ++j) {
        EXPECT_LT(std::fabs(r(i, j)), 1e-14);
        r(i, j) = 0.0;  // drop the reflections' numerical zeros
      }
    Matrix qtq(m, m);
    qtq.setProductAtB(q, q);
    EXPECT_LT(maxDifference(qtq, identity(m)), 1e-14);
    Matrix qr(m, n);
    qr.setProduct(q, r);
    EXPECT_LT(maxDifference(qr, a), 1e-14);

    // factorQRSelf with a caller workspace gives the same R; factorQRApply gives Q^T B.
    Matrix r2 = a;
    // The caller's buffer must hold as many doubles as factorQRSelfWorkSize returns for the same
    // dimensions.
    std::vector<double> work(Matrix::factorQRSelfWorkSize(m, n));
    r2.factorQRSelf(work.data());
    // Only the diagonal and above are compared: r had its lower part cleared, while r2 may still
    // hold residues there.
    for (KvSize i = 0; i < m; ++i)
      for (KvSize j = i; j < n; ++j) EXPECT_NEAR(r2(i, j), r(i, j), 1e-14);
    const Matrix b = randomMatrix(m, 2, 77);
    Matrix qtb = b, r3 = a;
    r3.factorQRApply(qtb);
    Matrix ref(m, 2);
    ref.setProductAtB(q, b);
    EXPECT_LT(maxDifference(qtb, ref), 1e-14);
  }
}

TEST(HouseholderQR, VectorEdgeCases) {
  Matrix a = randomMatrix(3, 3, 1);
  Matrix V(3, 3);
  double beta[3] = {9, 9, 9};
  // The last column has nothing below its diagonal to eliminate, so the reflection is the
  // identity: beta 0 and a leading 1. Starting beta at 9 makes a missing write visible.
  a.extractHouseholderVec(V, beta, 2);
  EXPECT_EQ(beta[2], 0.0);
  EXPECT_EQ(V(2, 2), 1.0);
  Matrix zeros(3, 3);
  zeros(0, 0) = 2.0;
  zeros.extractHouseholderVec(V, beta, 0);
  EXPECT_EQ(beta[0], 0.0);
  a(0, 0) = std::numeric_limits<double>::quiet_NaN();
  expectError([&] { a.extractHouseholderVec(V, beta, 0); }, "karvex::Matrix::extractHouseholderVec illegal value in matrix");
}

TEST(Determinant, MatchesLuReference) {
  EXPECT_DOUBLE_EQ(identity(1).determinant(), 1.0);
  for (KvSize n = 1; n <= 6; ++n) EXPECT_DOUBLE_EQ(identity(n).determinant(), 1.0) << n;
  Matrix diag(4, 4);
  diag(0, 0) = 2, diag(1, 1) = -3, diag(2, 2) = 0.5, diag(3, 3) = 4;
  EXPECT_NEAR(diag.determinant(), -12.0, 1e-13);

  // Permutation matrices: even and odd.
  const std::vector<std::vector<KvSize>> perms = {{1, 0, 2}, {1, 2, 0}, {3, 2, 1, 0}, {1, 0, 3, 2}, {1, 2, 3, 0}, {0, 1, 3, 2, 4}};
  // p[i] is the column of the 1 in row i. {1, 0, 2} is one exchange and gives -1; {1, 2, 0} is two
  // and gives +1.
  for (const auto& p : perms) {
    Matrix m(p.size(), p.size());
    for (KvSize i = 0; i < p.size(); ++i) m(i, p[i]) = 1.0;
    EXPECT_NEAR(m.determinant(), luDeterminant(m), 1e-14);
  }
  for (KvSize n = 1; n <= 7; ++n) {
    const Matrix m = randomMatrix(n, n, static_cast<unsigned>(200 + n));
    EXPECT_NEAR(m.determinant(), luDeterminant(m), 1e-13) << n;
  }
  const Matrix m3 = randomMatrix(3, 3, 9);
  EXPECT_NEAR(m3.determinant(), m3.determinant3x3(), 1e-14);
  Matrix upper = randomMatrix(4, 4, 8);
  for (KvSize i = 0; i < 4; ++i)
    for (KvSize j = 0; j < i; ++j) upper(i, j) = 0.0;
  EXPECT_NEAR(upper.determinant(), upper(0, 0) * upper(1, 1) * upper(2, 2) * upper(3, 3), 1e-14);
}

TEST(Solvers, TriangularCholeskyAndLeastSquares) {
  const KvSize n = 5;
  Matrix a = randomSpd(n, 21);
  // The solver overwrites its matrix with the factor, so the check of A x = b needs the untouched
  // copy.
  const Matrix aCopy = a;
  Vector x(n), b(n);
  for (KvSize i = 0; i < n; ++i) b[i] = static_cast<double>(i) - 2.0;
  x.setCholeskySolution(b, a);
  Vector ax(n);
  ax.setProduct(aCopy, x);
  for (KvSize i = 0; i < n; ++i) EXPECT_NEAR(ax[i], b[i], 1e-12);
  for (KvSize i = 1; i < n; ++i) EXPECT_EQ(a(i, 0), 0.0);  // A ends as L^T

  Matrix lower = aCopy;
  lower.setCholesky(true);
  Vector y(n);
  y.setForwardSubstitution(lower, b);
  Vector ly(n);
  ly.setProduct(lower, y);
  for (KvSize i = 0; i < n; ++i) EXPECT_NEAR(ly[i], b[i], 1e-12);

  // Exact 4x2 system.
  Matrix ls(4, 2);
  // The rows are (1, i) and the right side is 2 + 3i, so the solution (2, 3) fits all four
  // equations with no residual.
  const double v[8] = {1, 0, 1, 1, 1, 2, 1, 3};
  ls.setFromArray(v);
  Vector rhs(4), sol(2);
  for (KvSize i = 0; i < 4; ++i) rhs[i] = 2.0 + 3.0 * static_cast<double>(i);
  Matrix work = ls;
  sol.setLeastSquaresSolution(rhs, work);
  EXPECT_NEAR(sol[0], 2.0, 1e-13);
  EXPECT_NEAR(sol[1], 3.0, 1e-13);

  // Overdetermined noisy system against the normal equations A^T A x = A^T b.
  const Matrix A = randomMatrix(12, 4, 31);
  Vector bb(12);
  for (KvSize i = 0; i < 12; ++i) bb[i] = std::sin(static_cast<double>(i));
  Matrix Awork = A;
  Vector xls(4);
  xls.setLeastSquaresSolution(bb, Awork);
  Matrix ata(4, 4);
  // The residual of the best fit is orthogonal to the columns of A, which gives this 4x4 system.
  // It is solved with the Cholesky solution checked above.
  ata.setProductAtB(A, A);
  Vector atb(4), xne(4);
  atb.setTransposeProduct(A, bb);
  xne.setCholeskySolution(atb, ata);
  for (KvSize i = 0; i < 4; ++i) EXPECT_NEAR(xls[i], xne[i], 1e-12);

  // Two equations cannot determine three unknowns, so a wide system is refused.
  Matrix wide(2, 3);
  Vector s3(3), b2(2);
  EXPECT_THROW(s3.setLeastSquaresSolution(b2, wide), KvException);
}

}  // namespace
