/*
 * Checks the symmetric 3x3 eigen solver and the LAPACK singular value decomposition by their
 * defining equations, not by stored results. Eigenpairs must satisfy A v = lambda v with
 * orthonormal vectors, over inputs chosen for repeated eigenvalues and dependent columns. Singular
 * factors must multiply back to the input. Both routines are also run without vectors, where the
 * eigenvalues come back unsorted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kvcommon/matrix.h"
#include "math_test_util.h"

using karvex::Matrix;
using namespace mathtest;

namespace {

Matrix fromArray(KvSize r, KvSize c, std::vector<double> v) {
  Matrix m(r, c);
  m.setFromArray(v.data());
  return m;
}

// A rotation to hide axis-aligned structure.
Matrix rotated(const Matrix& d) {
  // Computes R D R^T with R = Rz Rx, which keeps the eigenvalues of d and makes the columns of R
  // the eigenvectors.
  Matrix rx(3, 3), rz(3, 3), r(3, 3), tmp(3, 3), out(3, 3);
  rx.setRotationX(0.7);
  rz.setRotationZ(-0.4);
  r.setProduct(rz, rx);
  tmp.setProduct(r, d);
  out.setProductABt(tmp, r);
  // Rounding can leave (i, j) and (j, i) slightly different, and the solver under test expects a
  // symmetric matrix.
  out.symmetrize();
  return out;
}

// V orthonormal and A v = lambda v per column. The vectors are checked against their Rayleigh
// quotient to rounding; the values against it within valueTol (the cubic's roots are only good to
// about sqrt(eps) at a repeated eigenvalue).
void expectEigenDecomposition(const Matrix& a, double valueTol) {
  double values[3];
  Matrix v(3, 3);
  karvex::eigenSymmetric3x3(a, values, &v);
  EXPECT_LE(values[0], values[1]);
  EXPECT_LE(values[1], values[2]);
  Matrix vtv(3, 3);
  vtv.setProductAtB(v, v);
  EXPECT_LT(maxDifference(vtv, identity(3)), 1e-12);
  Matrix av(3, 3);
  av.setProduct(a, v);
  for (KvSize j = 0; j < 3; ++j) {
    // v^T A v needs no division by v^T v, because the columns were just shown to have unit length.
    const double rayleigh = v(0, j) * av(0, j) + v(1, j) * av(1, j) + v(2, j) * av(2, j);
    EXPECT_NEAR(values[j], rayleigh, valueTol) << "column " << j;
    for (KvSize i = 0; i < 3; ++i) EXPECT_NEAR(av(i, j), rayleigh * v(i, j), 1e-12) << "column " << j;
  }
}

TEST(EigenSymmetric3x3, EigenpairsAndOrthonormalVectors) {
  const std::pair<Matrix, double> cases[] = {
      {identity(3), 1e-14},
      {fromArray(3, 3, {3, 0, 0, 0, 1, 0, 0, 0, 2}), 1e-12},  // leading columns of A - lambda I dependent
      {fromArray(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 5}), 1e-12},
      {fromArray(3, 3, {2, 0, 0, 0, 7, 0, 0, 0, 7}), 1e-12},
      {fromArray(3, 3, {1, 1, 0, 1, 1, 0, 0, 0, 0.5}), 1e-12},  // two parallel columns
      {rotated(fromArray(3, 3, {2, 0, 0, 0, 2, 0, 0, 0, 5})), 1e-7},
      {rotated(fromArray(3, 3, {-1, 0, 0, 0, 4, 0, 0, 0, 4})), 1e-7},
      {rotated(fromArray(3, 3, {3, 0, 0, 0, 3, 0, 0, 0, 3})), 1e-7},
      {rotated(fromArray(3, 3, {1, 0, 0, 0, 2, 0, 0, 0, 3})), 1e-12},
      {fromArray(3, 3, {4, 1, -2, 1, 2, 0, -2, 0, 3}), 1e-12},
  };
  for (const auto& [a, tol] : cases) {
    SCOPED_TRACE(testing::Message() << a(0, 0) << " " << a(1, 1) << " " << a(2, 2));
    expectEigenDecomposition(a, tol);
  }
}

TEST(EigenSymmetric3x3, ValuesOrderWithoutVectors) {
  double values[3];
  karvex::eigenSymmetric3x3(fromArray(3, 3, {3, 0, 0, 0, 1, 0, 0, 0, 2}), values, nullptr);
  std::vector<double> sorted(values, values + 3);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_NEAR(sorted[0], 1.0, 1e-12);
  EXPECT_NEAR(sorted[1], 2.0, 1e-12);
  EXPECT_NEAR(sorted[2], 3.0, 1e-12);
  // Unsorted: base + c comes first and is the largest for this matrix.
  EXPECT_NEAR(values[0], 3.0, 1e-12);
  Matrix v(3, 3);
  karvex::eigenSymmetric3x3(fromArray(3, 3, {3, 0, 0, 0, 1, 0, 0, 0, 2}), values, &v);
  EXPECT_NEAR(values[0], 1.0, 1e-12);
  // Eigenvalues 1, 2, 3 sit on axes 1, 2, 0 of the diagonal, so the columns are those unit
  // vectors. The sign of an eigenvector is free, hence fabs.
  EXPECT_NEAR(std::fabs(v(1, 0)), 1.0, 1e-12);
  EXPECT_NEAR(std::fabs(v(2, 1)), 1.0, 1e-12);
  EXPECT_NEAR(std::fabs(v(0, 2)), 1.0, 1e-12);
}

TEST(Svd, FactorsReproduceMatrix) {
  for (auto [m, n] : std::vector<std::pair<KvSize, KvSize>>{{3, 3}, {5, 3}, {2, 4}, {1, 1}}) {
    SCOPED_TRACE(testing::Message() << m << "x" << n);
    const Matrix a = randomMatrix(m, n, static_cast<unsigned>(m * 7 + n));
    const KvSize k = std::min(m, n);
    std::vector<double> s(k), sOnly(k);
    Matrix u(m, m), vt(n, n);
    karvex::lapacke::SVDecomposition(a, s.data(), &u, &vt);
    // U times the m x n diagonal matrix of singular values. For 2x4, k is 2 and columns 2 and 3
    // stay zero, so the last two rows of vt add nothing to the product.
    Matrix us(m, n);
    for (KvSize i = 0; i < m; ++i)
      for (KvSize j = 0; j < n; ++j) us(i, j) = j < k ? u(i, j) * s[j] : 0.0;
    Matrix usvt(m, n);
    usvt.setProduct(us, vt);
    EXPECT_LT(maxDifference(usvt, a), 1e-13);
    Matrix utu(m, m);
    utu.setProductAtB(u, u);
    EXPECT_LT(maxDifference(utu, identity(m)), 1e-13);
    for (KvSize i = 1; i < k; ++i) EXPECT_GE(s[i - 1], s[i]);

    // Null factors ask for the values alone, which must agree with those of the full run.
    karvex::lapacke::SVDecomposition(a, sOnly.data(), nullptr, nullptr);
    for (KvSize i = 0; i < k; ++i) EXPECT_NEAR(sOnly[i], s[i], 1e-13);
  }
  Matrix wrong(2, 2);
  std::vector<double> s(3);
  // U of a 3x3 input must be 3x3; a 2x2 result matrix is refused.
  EXPECT_THROW(karvex::lapacke::SVDecomposition(randomMatrix(3, 3, 1), s.data(), &wrong, nullptr), KvException);
}

}  // namespace
