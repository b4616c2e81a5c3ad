/*
 * Covers the matrix operations that move, reshape, inspect or store elements rather than multiply
 * them. Operands come from seeded random matrices or small hand-written ones, and results are
 * compared element by element with the index rule they should follow. Many cases use a window into
 * a larger matrix or a caller's buffer: such an object has a stride of its own or may not change
 * its size. Requests that leave the bounds must throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kvcommon/matrix.h"
#include "math_test_util.h"

using karvex::Matrix;
using karvex::Vector;
using namespace mathtest;

namespace {

TEST(MatrixLayout, TransposeOfSmallAndQuadrantSplitSizes) {
  // 300x257 and 520x600 go through the parallel quadrant split (twice for the latter).
  for (auto [r, c] : std::vector<std::pair<KvSize, KvSize>>{{3, 5}, {257, 300}, {600, 520}, {1, 9}}) {
    const Matrix a = randomMatrix(r, c, static_cast<unsigned>(r + c));
    Matrix t(c, r);
    t.setTransposeOf(a);
    // One flag for the whole matrix gives a single failure per shape instead of one per element.
    bool same = true;
    for (KvSize i = 0; i < c; ++i)
      for (KvSize j = 0; j < r; ++j) same = same && t(i, j) == a(j, i);
    EXPECT_TRUE(same) << r << "x" << c;
  }
  // A strided view as source.
  const Matrix big = randomMatrix(300, 300, 5);
  // Element (i, j) of the view is big(10 + i, 20 + j). So t(100, 200) is view(200, 100), which is
  // big(210, 120).
  const Matrix view(280, 260, big, 10, 20);
  Matrix t(260, 280);
  t.setTransposeOf(view);
  EXPECT_EQ(t(0, 0), big(10, 20));
  EXPECT_EQ(t(259, 279), big(289, 279));
  EXPECT_EQ(t(100, 200), big(210, 120));
}

TEST(MatrixLayout, TransposeSelf) {
  Matrix sq = randomMatrix(4, 4, 1);
  const Matrix orig = sq;
  sq.setTransposeSelf();
  EXPECT_EQ(sq(1, 3), orig(3, 1));

  // A single row needs no elements moved: the sizes swap, the stride becomes 1 and the data
  // pointer stays the same.
  Matrix row = randomMatrix(1, 5, 2);
  const double* data = row.data();
  row.setTransposeSelf();
  EXPECT_EQ(row.rows(), 5u);
  EXPECT_EQ(row.cols(), 1u);
  EXPECT_EQ(row.stride(), 1u);
  EXPECT_EQ(row.data(), data);

  Matrix rect = randomMatrix(2, 3, 3);
  const Matrix rectOrig = rect;
  rect.setTransposeSelf();
  ASSERT_EQ(rect.rows(), 3u);
  EXPECT_EQ(rect(2, 1), rectOrig(1, 2));

  double buffer[6] = {};
  Matrix foreign(2, 3, 3, buffer, 0);
  expectError([&] { foreign.setTransposeSelf(); },
              "karvex::Matrix::setTransposeSelf Resizing of this object is not allowed");
}

TEST(MatrixLayout, ChangeSize) {
  Matrix m(2, 2);
  m(0, 0) = 1;
  m(0, 1) = 2;
  m(1, 0) = 3;
  m(1, 1) = 4;
  // Old elements keep their row and column although the rows get longer, and the new places read
  // 0.
  m.changeSize(3, 4);
  ASSERT_EQ(m.rows(), 3u);
  ASSERT_EQ(m.cols(), 4u);
  EXPECT_EQ(m(1, 1), 4);
  EXPECT_EQ(m(0, 1), 2);
  EXPECT_EQ(m(2, 3), 0);
  EXPECT_EQ(m(0, 3), 0);
  m.changeSize(1, 1);
  EXPECT_EQ(m(0, 0), 1);

  Matrix empty;
  empty.changeSize(2, 3);
  EXPECT_EQ(empty.stride(), 3u);

  double buffer[4] = {};
  Matrix view(2, 2, 2, buffer, 0);
  expectError([&] { view.changeSize(3, 3); }, "karvex::Matrix::changeSize resizing of this object is not allowed");
}

TEST(MatrixLayout, BlocksRowsColumnsAndViews) {
  Matrix m(4, 5);
  // The arguments after the value are first row, first column, row count and column count: rows 1
  // to 2 and columns 2 to 4 are filled.
  m.fillBlock(7.0, 1, 2, 2, 3);
  EXPECT_EQ(m(1, 2), 7.0);
  EXPECT_EQ(m(2, 4), 7.0);
  EXPECT_EQ(m(0, 2), 0.0);
  // Rows 3 and 4 are asked for, but row 3 is the last one.
  EXPECT_THROW(m.fillBlock(1.0, 3, 3, 2, 2), KvException);

  const Matrix src = randomMatrix(3, 3, 4);
  // The target corner comes first, then the block size, then the source corner, so m(1, 1)
  // receives src(2, 2). The refused call below would need source row 3 of a 3x3 matrix.
  m.setBlock(src, 0, 0, 2, 2, 1, 1);
  EXPECT_EQ(m(1, 1), src(2, 2));
  EXPECT_THROW(m.setBlock(src, 0, 0, 3, 3, 1, 0), KvException);

  Vector r = m.row(1);
  EXPECT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1], src(2, 2));
  Vector c = m.column(2);
  EXPECT_EQ(c.size(), 4u);
  EXPECT_THROW(m.row(4), KvException);

  // The view shares the storage of m from (2, 3) on, so a write through it shows up in m. A third
  // column would be column 5, which m does not have.
  Matrix view(2, 2, m, 2, 3);
  view(0, 0) = 42.0;
  EXPECT_EQ(m(2, 3), 42.0);
  EXPECT_THROW(Matrix(2, 3, m, 2, 3), KvException);

  Matrix s = randomMatrix(3, 3, 9);
  s.symmetrize();
  EXPECT_EQ(s(0, 2), s(2, 0));
  Matrix low = randomMatrix(3, 3, 10);
  Matrix full(3, 3);
  full.setSymmetricFromLower(low);
  EXPECT_EQ(full(0, 2), low(2, 0));
  EXPECT_EQ(full(2, 0), low(2, 0));
}

TEST(MatrixQueries, MaxAbsInvalidAndDeterminant3x3) {
  Matrix m(2, 3);
  const double v[6] = {1, -5, 2, 5, 0, -3};
  m.setFromArray(v);
  // 9 is no valid index here, so outputs left untouched would be noticed. The largest magnitude
  // occurs twice, as -5 at (0, 1) and 5 at (1, 0); the first in row order is reported.
  KvSize r = 9, c = 9;
  EXPECT_EQ(m.maxAbs(&r, &c), 5.0);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(c, 1u);
  EXPECT_EQ(m.maxValue(), 5.0);
  EXPECT_EQ(m.minValue(), -5.0);
  EXPECT_EQ(m.trace(), 1.0);

  // True means that no invalid element was found, and the column then reads KvSize_npos. The
  // column output comes before the row, the reverse of maxAbs.
  EXPECT_TRUE(m.findInvalidElement(0, &c, &r));
  EXPECT_EQ(c, KvSize_npos);
  EXPECT_FALSE(m.isFiniteWithin(4.0));
  m(1, 2) = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(m.findInvalidElement(0, &c, &r));
  EXPECT_EQ(r, 1u);
  EXPECT_EQ(c, 2u);

  Matrix rot(3, 3);
  rot.setRotationX(0.3);
  EXPECT_NEAR(rot.determinant3x3(), 1.0, 1e-15);
  // The call replaces the earlier rotation rather than adding to it, as the plain sine at (1, 0)
  // confirms.
  rot.setRotationZ(-1.1);
  EXPECT_NEAR(rot.determinant3x3(), 1.0, 1e-15);
  EXPECT_NEAR(rot(1, 0), std::sin(-1.1), 1e-15);

  Vector u(3), w(3);
  u[0] = 1, u[1] = 2, u[2] = 3;
  w[0] = -1, w[1] = 0.5, w[2] = 2;
  Matrix skew(3, 3);
  // The sign is such that skew times u gives u x w, not w x u: here (2.5, -5, 2.5).
  skew.setSkewSymmetric(w);
  Vector cross(3);
  cross.setProduct(skew, u);  // cross(u, w)
  EXPECT_DOUBLE_EQ(cross[0], u[1] * w[2] - u[2] * w[1]);
  EXPECT_DOUBLE_EQ(cross[1], u[2] * w[0] - u[0] * w[2]);
  EXPECT_DOUBLE_EQ(cross[2], u[0] * w[1] - u[1] * w[0]);
}

TEST(MatrixForms, BinaryRoundTripAndText) {
  const Matrix big = randomMatrix(5, 6, 3);
  const Matrix m(2, 3, big, 1, 1);  // a strided view writes row by row
  // A null target only asks for the size: six doubles take 48 bytes and 8 more precede or follow
  // them, 56 in all.
  EXPECT_EQ(m.writeBinary(nullptr), 56u);
  std::vector<unsigned char> bytes(56);
  EXPECT_EQ(m.writeBinary(bytes.data()), 56u);
  Matrix back;
  EXPECT_EQ(back.readBinary(bytes.data(), bytes.size()), 56u);
  EXPECT_EQ(maxDifference(back, m), 0.0);
  EXPECT_EQ(back.stride(), 3u);
  EXPECT_THROW(back.readBinary(bytes.data(), 55), KvException);
  EXPECT_THROW(back.readBinary(bytes.data(), 7), KvException);
  double buffer[4];
  // A fixed 2x2 buffer cannot take the 2x3 matrix in the bytes, while the default-constructed one
  // above took its size from them.
  Matrix fixed(2, 2, 2, buffer, 0);
  EXPECT_THROW(fixed.readBinary(bytes.data(), bytes.size()), KvException);

  Matrix t(1, 2);
  t(0, 0) = 1.5;
  t(0, 1) = -2;
  KvString text("x=");
  EXPECT_EQ(t.appendText(text), 12u);
  EXPECT_EQ(text.toStdString(), "x=1,2: 1.5 -2 ");
  char small[5];
  // Four characters and the terminator fit. The return value is still the full length of 12, so a
  // caller can tell that the text was cut.
  EXPECT_EQ(t.formatText(small, sizeof small), 12u);
  EXPECT_STREQ(small, "1,2:");
  EXPECT_EQ(t.formatText(nullptr, 0), 12u);
}

TEST(MatrixElementwise, Combinations) {
  const Matrix a = randomMatrix(3, 4, 1), b = randomMatrix(3, 4, 2);
  Matrix c(3, 4);
  c.setLinearCombination(2.0, a, -3.0, b);
  EXPECT_NEAR(c(2, 3), 2.0 * a(2, 3) - 3.0 * b(2, 3), 1e-15);
  c.setSumScaled(a, 0.5, b);
  EXPECT_NEAR(c(1, 1), a(1, 1) + 0.5 * b(1, 1), 1e-15);
  c.addScaled(-0.5, b);
  EXPECT_NEAR(c(1, 1), a(1, 1), 1e-15);
  c.setElementwiseProduct(a, b);
  EXPECT_DOUBLE_EQ(c(0, 2), a(0, 2) * b(0, 2));
  // It has 12 elements just like a, but the shapes must match, not only the element count.
  Matrix wrong(4, 3);
  EXPECT_THROW(wrong.setScaled(1.0, a), KvException);
}

}  // namespace
