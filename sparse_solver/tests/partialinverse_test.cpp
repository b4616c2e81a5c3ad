/*
 * Checks the diagonal of a matrix inverse, and its entries on the factor's pattern, against a full
 * dense inverse of the same matrix. Small examples with answers worked out by hand come first,
 * then generated matrices and a stored one. A generator returns a Dense, from which a case takes
 * both the reference inverse and the ProtoSparse input, whole or as its upper triangle. Other
 * tests cover refused input and the pattern that the minimal set reports. The message sink
 * outlives a test, so the refusal test changes it for those that follow.
 */
#include "qon_solver/partialinverse.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "kvcommon/kvexception.h"
#include "qon_solver/library.h"
#include "selectedinverse.h"
#include "testmatrices.h"

using qon_solver::ProtoSparse;
using testing_sparse::Dense;

namespace {

// The triplets are left uncompressed, and the values are powers of two so that the reciprocals
// 0.5, 0.25 and 0.125 are exact.
ProtoSparse diag3() {
  ProtoSparse A(3, 3, ProtoSparse::Sparse);
  A.addElement(0, 0, 2.0);
  A.addElement(1, 1, 4.0);
  A.addElement(2, 2, 8.0);
  return A;
}

/// norm(pattern .* (Z - inv(A)), 1) / norm(inv(A), 1) over the stored entries of W.
double patternError(const karvex::SparseMxMatrix<int, double>& W, const Dense& inv) {
  // Positions that W does not store stay zero in diff and add nothing to the norm, so missing
  // entries go unnoticed here; callers check nnz() separately.
  Dense diff(inv.m, inv.n);
  for (int j = 0; j < W.ncol; ++j)
    for (int q = W.p[j]; q < W.p[j + 1]; ++q) diff(W.i[q], j) = W.x[q] - inv(W.i[q], j);
  return testing_sparse::norm1(diff) / testing_sparse::norm1(inv);
}

}  // namespace

TEST(PartialInverse, SmallExamples) {
  KvVector d(3);
  qon_solver::partialInverseChol(diag3(), d);
  EXPECT_DOUBLE_EQ(d[0], 0.5);
  EXPECT_DOUBLE_EQ(d[1], 0.25);
  EXPECT_DOUBLE_EQ(d[2], 0.125);
  KvVector e(3);
  qon_solver::partialInverse(diag3(), false, e);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(e[i], d[i]);

  ProtoSparse T(3, 3, ProtoSparse::Sparse);
  const double t[3][3] = {{4, 1, 0}, {1, 4, 1}, {0, 1, 4}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) T.addElement(i, j, t[i][j]);
  T.compress();
  qon_solver::partialInverse(T, true, d);
  // The determinant is 4 * 15 - 1 * 4 = 56, and the diagonal cofactors are 15, 16 and 15.
  EXPECT_NEAR(d[0], 15.0 / 56, 1e-15);
  EXPECT_NEAR(d[1], 16.0 / 56, 1e-15);
  EXPECT_NEAR(d[2], 15.0 / 56, 1e-15);

  const double r[] = {2, 1, 0, 1};
  KvVector s(2);
  qon_solver::partialInverseSqrt(KvMatrix(2, 2, 2, r), s);
  EXPECT_DOUBLE_EQ(s[0], 0.5);
  EXPECT_DOUBLE_EQ(s[1], 1.0);
}

TEST(PartialInverse, SelectedEntriesEqualTheDenseInverseOnTheFactorPattern) {
  const std::vector<std::pair<const char*, std::function<Dense()>>> cases = {
      {"random sparse SPD", [] { return testing_sparse::randomSpd(90, 0.04, 21); }},
      {"2-D Laplacian", [] { return testing_sparse::laplacian2d(12); }},
      {"block arrow", [] { return testing_sparse::blockArrow(7, 9, 4, 22); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const Dense D = c.second();
    const Dense inv = testing_sparse::inverse(D);
    const ProtoSparse A = testing_sparse::fromDense(D);
    auto W = qon_solver::detail::selectedInverse(A);
    // The pattern holds at least the n diagonal entries; this catches an empty W, for which
    // patternError would be 0.
    EXPECT_GE(W->nnz(), D.n);
    EXPECT_LT(patternError(*W, inv), 1e-12);

    KvVector chol(static_cast<KvSize>(D.n)), lu(static_cast<KvSize>(D.n));
    qon_solver::partialInverseChol(testing_sparse::fromDense(D, true), chol);  // upper triangle only
    qon_solver::partialInverseLU(A, lu);
    for (int i = 0; i < D.n; ++i) {
      // The inverse of a positive definite matrix has a positive diagonal, so inv(i, i) can scale
      // the tolerance without making it zero or negative.
      EXPECT_NEAR(chol[i], inv(i, i), 1e-12 * inv(i, i));
      EXPECT_NEAR(lu[i], inv(i, i), 1e-12 * inv(i, i));
    }
  }
}

namespace {

/// Seven-point Laplacian on a k x k x k grid.
Dense laplacian3d(int k) {
  const int n = k * k * k;
  Dense D(n, n);
  for (int z = 0; z < k; ++z)
    for (int y = 0; y < k; ++y)
      for (int x = 0; x < k; ++x) {
        // x runs fastest, so neighbours along x, y and z are 1, k and k * k apart. For k = 6 the
        // point (x, y, z) = (1, 2, 3) has i = (18 + 2) * 6 + 1 = 121, with neighbours at 121 ± 1,
        // ± 6 and ± 36.
        const int i = (z * k + y) * k + x;
        D(i, i) = 6.0;
        const int step[3] = {1, k, k * k};
        // Without these bounds a step of 1 at the end of a grid line would link to the start of
        // the next line. Border points keep 6 on the diagonal with fewer neighbours, which makes
        // the matrix positive definite and not merely semidefinite.
        const bool lower[3] = {x > 0, y > 0, z > 0}, upper[3] = {x + 1 < k, y + 1 < k, z + 1 < k};
        for (int a = 0; a < 3; ++a) {
          if (lower[a]) D(i, i - step[a]) = -1.0;
          if (upper[a]) D(i, i + step[a]) = -1.0;
        }
      }
  return D;
}

Dense bcsstk01() {
  ProtoSparse L;
  L.readFromCsv(KvString(testing_sparse::sharedData("matrices/bcsstk01.txt")));
  Dense D(L.m(), L.n());
  // The file holds one triangle, so each entry is mirrored. Plain assignment suffices because the
  // reader has already summed repeated positions; a diagonal entry is just written twice.
  for (const auto& e : L.elements()) D(e.row(), e.col()) = D(e.col(), e.row()) = e.value();
  return D;
}

/// Dense SPD with no zero: its factor is one supernode.
Dense denseSpd(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.1, 1.0);
  Dense D(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) D(i, j) = D(j, i) = u(rng);
  // Makes each row strictly diagonally dominant, hence the matrix positive definite: for n = 40
  // the 39 other entries sum to less than 39, while the diagonal is at least 40.1.
  for (int i = 0; i < n; ++i) D(i, i) = n + u(rng);
  return D;
}

Dense diagonal(int n) {
  Dense D(n, n);
  for (int i = 0; i < n; ++i) D(i, i) = 1.0 + 0.25 * i;
  return D;
}

}  // namespace

TEST(PartialInverse, SupernodalInverseEqualsTheDenseInverse) {
  struct Case {
    const char* name;
    std::function<Dense()> make;
    double tolerance;  // relative, on the diagonal; grows with the condition number
  };
  const std::vector<Case> cases = {
      {"2-D Laplacian 12 x 12", [] { return testing_sparse::laplacian2d(12); }, 1e-12},
      {"3-D Laplacian 6 x 6 x 6", [] { return laplacian3d(6); }, 1e-12},
      {"bcsstk01 (condition ~1e6)", bcsstk01, 1e-9},
      {"one supernode", [] { return denseSpd(40, 5); }, 1e-12},
      {"diagonal", [] { return diagonal(30); }, 1e-15},
      {"1 x 1", [] { return diagonal(1); }, 1e-15},
      {"block arrow", [] { return testing_sparse::blockArrow(12, 6, 9, 23); }, 1e-12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Dense D = c.make();
    const Dense inv = testing_sparse::inverse(D);
    // The Cholesky path gets the upper triangle alone, while the reference inverse comes from the
    // whole symmetric matrix.
    const ProtoSparse upper = testing_sparse::fromDense(D, true);
    KvVector d(static_cast<KvSize>(D.n));
    qon_solver::partialInverseChol(upper, d);
    for (int i = 0; i < D.n; ++i) EXPECT_NEAR(d[i], inv(i, i), c.tolerance * inv(i, i)) << "i = " << i;

    // Every entry on the pattern, on either kind of factor, also when Z(R, R) is gathered in
    // narrow panels.
    using qon_solver::detail::FactorKind;
    // Four runs per matrix. The strip of 7 values forces the gathering into small pieces, and 1 <<
    // 22 leaves room for these small matrices in one; the result must not depend on the choice.
    for (FactorKind kind : {FactorKind::Simplicial, FactorKind::Supernodal})
      for (int64_t stripValues : {int64_t(1) << 22, int64_t(7)}) {
        auto W = qon_solver::detail::selectedInverse(upper, kind, stripValues);
        EXPECT_GE(W->nnz(), D.n);
        EXPECT_LT(patternError(*W, inv), c.tolerance)
            << (kind == FactorKind::Simplicial ? "simplicial" : "supernodal") << ", strip of " << stripValues;
        // W holds the lower triangle, although the input was the upper one: a row index is at
        // least its column index.
        for (int j = 0; j < W->ncol; ++j)
          for (int q = W->p[j]; q < W->p[j + 1]; ++q) EXPECT_GE(W->i[q], j);
      }
  }
}

TEST(PartialInverse, UnsymmetricDiagonalOfTheInverseByLU) {
  const Dense D = testing_sparse::unsymmetricDominant(60, 0.08, 31);
  const Dense inv = testing_sparse::inverse(D);
  KvVector d(60);
  qon_solver::partialInverseLU(testing_sparse::fromDense(D), d);
  // The tolerance is absolute here, as the diagonal of an unsymmetric inverse need not be
  // positive.
  for (int i = 0; i < 60; ++i) EXPECT_NEAR(d[i], inv(i, i), 1e-12);
}

TEST(PartialInverse, RefusesWhatItCannotInvert) {
  qon_solver::setMessageSink(nullptr);
  ProtoSparse rect(3, 2, ProtoSparse::Sparse);
  rect.addElement(0, 0, 1.0);
  KvVector d(3);
  EXPECT_THROW(qon_solver::partialInverseChol(rect, d), KvException);
  EXPECT_THROW(qon_solver::partialInverseLU(rect, d), KvException);
  EXPECT_THROW(qon_solver::partialInverseLDLMinimalSet(rect, rect), KvException);

  Dense indefinite = testing_sparse::laplacian2d(3);
  indefinite(4, 4) = -1.0;
  EXPECT_THROW(qon_solver::partialInverseChol(testing_sparse::fromDense(indefinite), d), KvException);

  // A triangular factor with a zero on its diagonal has no inverse.
  const double singular[] = {1, 2, 0, 0};
  KvVector s(2);
  EXPECT_THROW(qon_solver::partialInverseSqrt(KvMatrix(2, 2, 2, singular), s), KvException);
  KvVector tooLong(3);
  const double r[] = {2, 1, 0, 1};
  // The same factor is accepted in SmallExamples with a vector of length 2, so the length 3 is
  // what gets refused.
  EXPECT_THROW(qon_solver::partialInverseSqrt(KvMatrix(2, 2, 2, r), tooLong), KvException);
  // Leaves a sink that drops messages for the tests that run later in this process.
  qon_solver::setMessageSink([](int, const std::string&) {});
}

TEST(PartialInverse, MinimalSetIsTheUpperPatternOfTheFactor) {
  // Tridiagonal: no fill, so the set is the upper bidiagonal band (the factor's pattern, upper).
  ProtoSparse T(5, 5, ProtoSparse::Sparse);
  for (int i = 0; i < 5; ++i) {
    T.addElement(i, i, 4.0);
    // Both triangles go in, yet the result must hold the upper one alone.
    if (i > 0) T.addElement(i, i - 1, 1.0), T.addElement(i - 1, i, 1.0);
  }
  T.compress();
  ProtoSparse out;
  qon_solver::partialInverseLDLMinimalSet(T, out);
  EXPECT_EQ(out.m(), 5);
  EXPECT_EQ(out.n(), 5);
  EXPECT_TRUE(out.isCompressed());
  Dense pattern = testing_sparse::toDense(out);
  // Nine positions are expected, five on the diagonal and four just above it; the loop also checks
  // that the other sixteen are zero.
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(pattern(i, i), 0.0);
    if (i > 0) {
      EXPECT_NE(pattern(i - 1, i), 0.0);
    }
    for (int j = 0; j < 5; ++j) {
      if (j < i || j > i + 1) {
        EXPECT_EQ(pattern(i, j), 0.0) << i << "," << j;
      }
    }
  }

  ProtoSparse diagonalOnly;
  qon_solver::partialInverseLDLMinimalSet(diag3(), diagonalOnly);
  // With no off-diagonal entries there is nothing to fill in, so the set is the diagonal itself.
  EXPECT_EQ(diagonalOnly.elements().size(), 3u);
}
