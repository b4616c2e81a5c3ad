/*
 * Compares the matrix and vector products with plain triple loops, within a small rounding
 * tolerance. Sizes are picked around the points where the implementation changes its method, so
 * that both paths meet the same reference. Further cases write into windows of larger matrices,
 * reuse an operand as the result, and pass shapes that do not fit. The block forms at the end have
 * their expected values spelled out as index sums.
 */
#include <gtest/gtest.h>

#include "kvcommon/matrix.h"
#include "math_test_util.h"

using karvex::Matrix;
using karvex::Vector;
using namespace mathtest;

namespace {

// An m x k matrix times a k x n matrix gives m x n results, each a sum of k terms. For example,
// {3, 5, 5} gives 15 results and {4, 4, 4} gives 16, one on each side of the threshold.
struct Shape {
  KvSize m, k, n;
};

// Result sizes on both sides of the 16-element BLAS threshold, and short inner sums (under 8) with
// large results, which A^T B forms without BLAS.
const Shape kShapes[] = {{3, 5, 5}, {4, 4, 4}, {1, 7, 15}, {2, 3, 8}, {5, 1, 3}, {17, 9, 11}, {15, 3, 15}, {12, 1, 12}, {9, 7, 20}};

TEST(MatrixProducts, AllFormsMatchNaiveLoopsAcrossThreshold) {
  unsigned seed = 1;
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(testing::Message() << s.m << "x" << s.k << "x" << s.n);
    const Matrix a = randomMatrix(s.m, s.k, seed++), b = randomMatrix(s.k, s.n, seed++);
    Matrix c(s.m, s.n);
    c.setProduct(a, b);
    EXPECT_LT(maxDifference(c, naiveProduct(a, b)), 1e-13);
    c.setScaledProduct(2.5, a, b);
    Matrix ref = naiveProduct(a, b);
    // Source and target are the same matrix here, which is fine for scaling because each result
    // depends on its own element alone.
    ref.setScaled(2.5, ref);
    EXPECT_LT(maxDifference(c, ref), 1e-13);

    // Stored as n x k, so that its transpose is the k x n right operand and the result still fits
    // c.
    const Matrix bt = randomMatrix(s.n, s.k, seed++);
    c.setProductABt(a, bt);
    EXPECT_LT(maxDifference(c, naiveProduct(a, bt, false, true)), 1e-13);

    const Matrix at = randomMatrix(s.k, s.m, seed++);
    c.setProductAtB(at, b);
    EXPECT_LT(maxDifference(c, naiveProduct(at, b, true, false)), 1e-13);
  }
}

TEST(MatrixProducts, StridedViewsMatchNaiveLoops) {
  const Matrix bigA = randomMatrix(20, 30, 7), bigB = randomMatrix(25, 30, 8);
  Matrix bigC(40, 40);
  // With 7 columns, m = 2 gives 14 results, below the threshold of 16, while 3 and 6 give 21 and
  // 42.
  for (KvSize m : {2, 3, 6}) {
    const Matrix a(m, 5, bigA, 3, 4);   // stride 30
    const Matrix b(5, 7, bigB, 10, 2);  // stride 30
    Matrix c(m, 7, bigC, 1, 1);         // stride 40
    c.setProduct(a, b);
    EXPECT_LT(maxDifference(c, naiveProduct(a, b)), 1e-13);
    // The window covers rows 1 to m and columns 1 to 7. The two probes are the element diagonally
    // before its corner and the one just right of its first row; writing with a wrong stride or
    // width could hit them.
    EXPECT_EQ(bigC(0, 0), 0.0);  // nothing written outside the window
    EXPECT_EQ(bigC(1, 8), 0.0);
  }
  const Matrix a(9, 4, bigA, 1, 1);
  const Matrix b(6, 4, bigB, 2, 3);
  Matrix c(9, 6, bigC, 0, 20);
  c.setProductABt(a, b);
  EXPECT_LT(maxDifference(c, naiveProduct(a, b, false, true)), 1e-13);
  Matrix d(4, 4, bigC, 30, 30);
  const Matrix b2(9, 4, bigB, 3, 0);
  d.setProductAtB(a, b2);
  EXPECT_LT(maxDifference(d, naiveProduct(a, b2, true, false)), 1e-13);
}

TEST(MatrixProducts, VectorFormsAcrossThresholds) {
  for (KvSize rows : {3, 7, 8, 9, 12}) {
    SCOPED_TRACE(rows);
    const Matrix a = randomMatrix(rows, 5, static_cast<unsigned>(rows));
    Vector x(5);
    // Gives -1, -0.5, 0, 0.5 and 1, so terms of both signs and a zero take part.
    for (KvSize i = 0; i < 5; ++i) x[i] = 0.5 * static_cast<double>(i) - 1.0;
    Matrix xm(5, 1);
    xm.setColumn(x, 0);
    // With x as a 5x1 matrix, one reference serves all the forms below.
    const Matrix ref = naiveProduct(a, xm);

    // Into a column of a wider strided matrix: incy is its stride.
    Matrix storage(rows, 3);
    // The result is the middle column of three; the columns beside it must stay 0.
    Matrix col(rows, 1, storage, 0, 1);
    col.setMatrixVectorProduct(a, x);
    EXPECT_LT(maxDifference(col, ref), 1e-13);
    EXPECT_EQ(storage(0, 0), 0.0);
    EXPECT_EQ(storage(0, 2), 0.0);

    Vector y(rows);
    y.setProduct(a, x);
    for (KvSize i = 0; i < rows; ++i) EXPECT_NEAR(y[i], ref(i, 0), 1e-13);

    // Row-vector forms: x^T B with B = a^T (cols = rows).
    Matrix b(5, rows);
    // Since b is the transpose of a, both x^T b and b^T x hold the same numbers as a x, and the
    // three results can share ref.
    b.setTransposeOf(a);
    Matrix r(1, rows);
    r.setRowVectorProduct(x, b);
    Vector rv(rows);
    rv.setRowVectorProduct(x, b);
    Vector tv(rows);
    tv.setTransposeProduct(b, x);
    for (KvSize i = 0; i < rows; ++i) {
      EXPECT_NEAR(r(0, i), ref(i, 0), 1e-13);
      EXPECT_NEAR(rv[i], ref(i, 0), 1e-13);
      EXPECT_NEAR(tv[i], ref(i, 0), 1e-13);
    }
  }
}

TEST(MatrixProducts, AliasedResultIsComputedAside) {
  Matrix a = randomMatrix(5, 5, 3);
  const Matrix ref = naiveProduct(a, a);
  // Writing straight into a would overwrite elements that later sums still read. The reference is
  // formed first because this call replaces the operand.
  a.setProduct(a, a);
  EXPECT_LT(maxDifference(a, ref), 1e-13);
}

TEST(MatrixProducts, WrongShapesAreRefused) {
  // The inner sizes 4 and 5 disagree although c has the right outer size. In the second case the
  // operands fit, but the result should be 3x2 and is 2x2.
  const Matrix a(3, 4), b(5, 2);
  Matrix c(3, 2);
  expectError([&] { c.setProduct(a, b); }, "karvex::Matrix::setProduct operand sizes do not match");
  Matrix wrong(2, 2);
  const Matrix b2(4, 2);
  expectError([&] { wrong.setProduct(a, b2); }, "karvex::Matrix::setProduct operand sizes do not match");
  Vector x(3);
  Matrix col(3, 1);
  EXPECT_THROW(col.setMatrixVectorProduct(a, x), KvException);
  Vector y(2);
  // Here the operand has the right length 4, and the result is too short: 2 instead of 3.
  EXPECT_THROW(y.setProduct(a, Vector(4)), KvException);
}

TEST(MatrixProducts, BlockForms) {
  const Matrix a = randomMatrix(2, 3, 11), b = randomMatrix(2, 2, 12);
  Matrix k(6, 4);
  // Each element of the transposed a scales one whole copy of b, which itself is not transposed.
  // The 3x2 grid of 2x2 blocks makes 6x4; for example, k(5, 2) is a(1, 2) * b(1, 0).
  k.setKroneckerTransposed(a, b);
  for (KvSize i = 0; i < 6; ++i)
    for (KvSize j = 0; j < 4; ++j) EXPECT_DOUBLE_EQ(k(i, j), a(j / 2, i / 2) * b(i % 2, j % 2));

  // Stack of five 2x3 blocks.
  const Matrix stack = randomMatrix(10, 3, 13);
  for (KvSize n = 1; n <= 5; ++n) {
    Vector c(n);
    // The weights 1, 2, 3 and so on differ, so mixed-up blocks would change the sum. For n = 2 the
    // result is the first block plus twice the second.
    for (KvSize i = 0; i < n; ++i) c[i] = 1.0 + static_cast<double>(i);
    Matrix sum(2, 3);
    sum.setBlockCombination(c, Matrix(2 * n, 3, stack, 0, 0));
    for (KvSize i = 0; i < 2; ++i)
      for (KvSize j = 0; j < 3; ++j) {
        double ref = 0;
        for (KvSize q = 0; q < n; ++q) ref += c[q] * stack(2 * q + i, j);
        EXPECT_NEAR(sum(i, j), ref, 1e-14);
      }
  }
  const Matrix C = randomMatrix(3, 5, 14);
  Matrix bp(6, 3);
  // Each row of C combines the five blocks into one 2x3 block of the result. Rows 4 and 5 of bp,
  // for example, use the weights in row 2 of C.
  bp.setBlockProduct(C, stack);
  for (KvSize i = 0; i < 3; ++i)
    for (KvSize r = 0; r < 2; ++r)
      for (KvSize j = 0; j < 3; ++j) {
        double ref = 0;
        for (KvSize q = 0; q < 5; ++q) ref += C(i, q) * stack(2 * q + r, j);
        EXPECT_NEAR(bp(2 * i + r, j), ref, 1e-14);
      }
}

}  // namespace
