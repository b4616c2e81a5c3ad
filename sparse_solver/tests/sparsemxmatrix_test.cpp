/*
 * Small matrices with known dense forms are written straight into the compressed-column arrays,
 * changed by one operation of the class under test, then expanded back to a dense array and
 * compared exactly. Going through the dense form also checks the storage order, since the
 * expansion expects strictly ascending rows within each column.
 */
#include "karvex/sparsemxmatrix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using Sparse = karvex::SparseMxMatrix<int, double>;

namespace {

/// Fills a matrix from a dense row-major array (zeros skipped).
void fill(Sparse& S, const std::vector<double>& dense) {
  // Nothing here grows the arrays, so S must already have room for the nonzeros of `dense`.
  // Scanning column by column is what makes k usable as the column start and leaves the rows
  // ascending.
  int k = 0;
  for (int j = 0; j < S.ncol; ++j) {
    S.p[j] = k;
    for (int i = 0; i < S.nrow; ++i) {
      const double v = dense[static_cast<size_t>(i) * S.ncol + j];
      if (v != 0.0) {
        S.i[k] = i;
        S.x[k++] = v;
      }
    }
  }
  S.p[S.ncol] = k;
}

std::vector<double> toDense(const Sparse& S) {
  std::vector<double> d(static_cast<size_t>(S.nrow) * S.ncol, 0.0);
  for (int j = 0; j < S.ncol; ++j) {
    for (int q = S.p[j]; q < S.p[j + 1]; ++q) {
      // The first entry of a column has no predecessor to compare with; the one before it belongs
      // to another column.
      if (q > S.p[j]) {
        EXPECT_LT(S.i[q - 1], S.i[q]) << "rows not ascending in column " << j;
      }
      d[static_cast<size_t>(S.i[q]) * S.ncol + j] = S.x[q];
    }
  }
  return d;
}

}  // namespace

TEST(SparseMxMatrix, ConstructionAlignmentAndDiagonal) {
  Sparse S(3, 3, 0, true);
  EXPECT_EQ(S.nzmax, 1);
  EXPECT_EQ(std::vector<int>(S.p, S.p + 4), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(S.x) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(S.i) % 16, 0u);

  Sparse D(3, 3, 9, true);
  fill(D, {1, 0, 0, 2, 3, 4, 0, 0, 0});
  double diag[3];
  D.diagonal(diag);
  EXPECT_EQ(diag[0], 1.0);
  EXPECT_EQ(diag[1], 3.0);
  EXPECT_EQ(diag[2], 0.0);
}

TEST(SparseMxMatrix, TransposePermuteAndRename) {
  Sparse A(2, 3, 6, true);
  const std::vector<double> a{1, 0, 2, 0, 3, 4};
  fill(A, a);
  Sparse T(3, 2, 0, true);
  // T was built with capacity 0 and receives four entries, so this also checks that the storage
  // grows.
  T.setTransposeOf(A);
  ASSERT_EQ(T.nrow, 3);
  ASSERT_EQ(T.ncol, 2);
  EXPECT_EQ(toDense(T), (std::vector<double>{1, 0, 0, 3, 2, 4}));

  Sparse B(3, 3, 9, true);
  const std::vector<double> b{1, 2, 0, 3, 4, 5, 0, 6, 7};
  fill(B, b);
  const int rowOrder[] = {2, 0, 1}, colOrder[] = {1, 2, 0};
  // Entry (0,0) of the result is b(2,1) = 6.
  B.setPermuted(B, rowOrder, colOrder);  // in place
  const auto p = toDense(B);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(p[i * 3 + j], b[rowOrder[i] * 3 + colOrder[j]]);

  Sparse I(3, 4, 0, true);
  I.setScaledIdentity(2.5);
  EXPECT_EQ(toDense(I), (std::vector<double>{2.5, 0, 0, 0, 0, 2.5, 0, 0, 0, 0, 2.5, 0}));
}

TEST(SparseMxMatrix, UpdateColumnAddsColumnAndRowInOrder) {
  Sparse S(3, 3, 9, true);
  fill(S, {1, 0, 0, 0, 2, 3, 4, 0, 5});
  // Column 1 gains s; row 1 of the other columns gains r (column 0 has no row-1 entry yet).
  double s[] = {0.5, 0, 1};
  double r[] = {5, 9, 0.25};
  // The diagonal entry receives s[1] + r[1] = 0 + 9.
  S.updateColumn(1, s, r, true);
  EXPECT_EQ(s[0], 0.5);  // inputs copied
  EXPECT_EQ(toDense(S), (std::vector<double>{1, 0.5, 0, 5, 2 + 9, 3.25, 4, 1, 5}));
}

TEST(SparseMxMatrix, ReplaceColumnAndOwnershipTransfer) {
  Sparse S(3, 2, 2, true);
  fill(S, {1, 0, 0, 2, 0, 0});
  const double column[] = {0, 7, 8};
  // Column 0 swaps one entry for two, so three are needed where two fitted.
  S.replaceColumn(0, column, 1);  // capacity grows to what the result needs
  EXPECT_GE(S.nzmax, 3);
  EXPECT_EQ(toDense(S), (std::vector<double>{0, 0, 7, 2, 8, 0}));

  Sparse other(1, 1, 1, true);
  other.takeArrays(S, true);
  EXPECT_TRUE(other.owns);
  EXPECT_FALSE(S.owns);  // S no longer frees them: no double free at destruction
  EXPECT_EQ(other.ncol, 2);
  Sparse viewer(1, 1, 0, false);
  viewer.takeArrays(other, false);
  EXPECT_FALSE(viewer.owns);
  EXPECT_TRUE(other.owns);
}
