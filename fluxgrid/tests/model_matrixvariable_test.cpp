// Field-map matrix variables: column-major coordinates, the planar map's form and its
// Jacobians against numerical derivatives.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fluxgrid/gorvmatrixvariable.h"

using QonGORV::MatrixVariable2D;
using qoncore::GORVMatrixVariable;

namespace {

// The values are read row by row, and the list must hold r * c of them because only a bare pointer
// is passed on.
karvex::Matrix matrixOf(KvSize r, KvSize c, std::initializer_list<double> values) {
  karvex::Matrix M(r, c);
  M.setFromArray(values.begin());
  return M;
}

karvex::Vector vectorOf(std::initializer_list<double> values) {
  return karvex::Vector(static_cast<KvSize>(values.size()), values.begin());
}

// The shape checks come first because ASSERT leaves this function on a mismatch, before an element
// outside the smaller matrix is read. The calling test carries on.
void expectMatrixNear(const KvMatrix& expected, const KvMatrix& actual, double tol) {
  ASSERT_EQ(expected.rows(), actual.rows());
  ASSERT_EQ(expected.cols(), actual.cols());
  for (KvSize i = 0; i < expected.rows(); ++i)
    for (KvSize j = 0; j < expected.cols(); ++j) EXPECT_NEAR(expected(i, j), actual(i, j), tol) << i << "," << j;
}

/// Central differences of f(value) over the tangent coordinates of a copy of `base`, moved by
/// applyIncrement. f returns the quantity as a vector.
karvex::Matrix numericJacobian(const std::function<qoncore::GORVMatrixVariable*()>& copy,
                               const std::function<karvex::Vector(const karvex::Matrix&)>& f) {
  // The truncation error of a central difference grows with h * h, about 1e-12 here, while
  // rounding adds roughly 1e-10 for values near 1; both stay below the 1e-8 tolerance of the
  // callers.
  const double h = 1e-6;
  // Each call of copy must hand over a new heap object, since this function deletes what it
  // receives. The first one only supplies the two dimensions of J.
  GORVMatrixVariable* probe = copy();
  const int t = probe->tangentDimension();
  const KvSize rows = f(probe->value()).size();
  delete probe;
  karvex::Matrix J(rows, static_cast<KvSize>(t));
  for (int k = 0; k < t; ++k) {
    // A single nonzero entry selects tangent coordinate k. The scale set by copy acts inside
    // applyIncrement, so the quotient is a derivative by the unscaled increment and contains that
    // scale.
    karvex::Vector dx(static_cast<KvSize>(t));
    GORVMatrixVariable* plus = copy();
    dx[k] = h;
    plus->applyIncrement(dx, 0);
    GORVMatrixVariable* minus = copy();
    dx[k] = -h;
    minus->applyIncrement(dx, 0);
    const karvex::Vector fp = f(plus->value()), fm = f(minus->value());
    for (KvSize i = 0; i < rows; ++i) J(i, static_cast<KvSize>(k)) = (fp[i] - fm[i]) / (2.0 * h);
    delete plus;
    delete minus;
  }
  return J;
}

/// Column-major elements.
karvex::Vector columnMajor(const karvex::Matrix& M) {
  karvex::Vector v(M.rows() * M.cols());
  // Here i runs over columns and j over rows. In a 2 x 3 matrix, M(1, 2) lands at 2 * 2 + 1 = 5.
  for (KvSize i = 0; i < M.cols(); ++i)
    for (KvSize j = 0; j < M.rows(); ++j) v[i * M.rows() + j] = M(j, i);
  return v;
}

}  // namespace

TEST(GORVMatrixVariable, ElementsInColumnMajorOrder) {
  GORVMatrixVariable v(karvex::Matrix(2, 2));
  EXPECT_EQ(v.tangentDimension(), 4);
  EXPECT_EQ(v.typeName(), "GORVMatrixVariable");
  EXPECT_EQ(v.shape()[0], 2u);
  EXPECT_EQ(v.shape()[1], 2u);
  EXPECT_EQ(v.stdDev().size(), 4u);
  // The increment fills the first column with 1, 2 and then the second with 3, 4, which reads 1,
  // 3, 2, 4 by rows. The exact comparison also needs the new matrix to start at zero.
  v.applyIncrement(vectorOf({1, 2, 3, 4}), 0);
  expectMatrixNear(matrixOf(2, 2, {1, 3, 2, 4}), v.value(), 0.0);

  v.setValue(matrixOf(2, 2, {1, 2, 3, 4}));
  const karvex::Vector e = v.toVector();
  EXPECT_EQ(e[0], 1.0);
  EXPECT_EQ(e[1], 3.0);
  EXPECT_EQ(e[2], 2.0);
  EXPECT_EQ(e[3], 4.0);

  // The tensor is row-major; the local difference inverts a scaled increment.
  const karvex::Tensor t = v.toTensor();
  // Index 1 is M(0, 1) = 2 in the tensor, while the same index in toVector is M(1, 0) = 3.
  EXPECT_EQ(t.data()[1], 2.0);
  v.setScale(0.5);
  GORVMatrixVariable moved(v.value());
  moved.setScale(0.5);
  // With scale 0.5 the last entry moves by 0.5 * 2.0 = 1.0, and localDifference divides by the
  // scale of v to get 2.0 back. Both variables therefore need the same scale.
  moved.applyIncrement(vectorOf({0.2, -0.4, 1.0, 2.0}), 0);
  karvex::Vector out(4);
  v.localDifference(out, moved.toVector(), 1.0);
  EXPECT_NEAR(out[0], 0.2, 1e-15);
  EXPECT_NEAR(out[1], -0.4, 1e-15);
  EXPECT_NEAR(out[3], 2.0, 1e-15);

  // A Variant of another kind goes through a matrix conversion; createLike is empty.
  v.fromVariant(Variant(matrixOf(2, 3, {1, 2, 3, 4, 5, 6})));
  // The new 2 x 3 shape replaces the 2 x 2 one, and the tangent dimension and standard deviations
  // must grow with it from 4 to 6.
  EXPECT_EQ(v.tangentDimension(), 6);
  EXPECT_EQ(v.stdDev().size(), 6u);
  // The new variable takes over the type and the scale but neither shape nor value, and the caller
  // has to delete it.
  qoncore::Variable* like = v.createLike();
  EXPECT_EQ(like->tangentDimension(), 0);
  EXPECT_EQ(like->scale(), 0.5);
  EXPECT_TRUE(like->isKindOf(typeid(GORVMatrixVariable)));
  EXPECT_TRUE(like->isKindOf(typeid(qoncore::Variable)));
  delete like;
}

TEST(GORVMatrixVariable, ProductJacobianOfAVector) {
  GORVMatrixVariable v(karvex::Matrix(3, 3));
  karvex::Matrix out(3, 9);
  v.productJacobian(out, matrixOf(3, 1, {1, 2, 3}));
  for (KvSize j = 0; j < 3; ++j)
    for (KvSize p = 0; p < 9; ++p) {
      // Coordinate p stands for element (p % 3, p / 3), and the derivative of (M m)[j] by M(j, c)
      // is m[c]. For p = 4 that is row 1, column 1, so only j = 1 gets the value 2.
      const double expected = p == j ? 1.0 : p == 3 + j ? 2.0 : p == 6 + j ? 3.0 : 0.0;
      EXPECT_EQ(out(j, p), expected) << j << "," << p;
    }
}

TEST(GORVMatrixVariable, ProductJacobiansMatchNumericalDerivatives) {
  const karvex::Matrix M0 = matrixOf(2, 3, {0.3, -1.2, 0.7, 2.1, 0.4, -0.5});
  // The scale must equal that of v below; otherwise the numerical and analytic Jacobians would
  // differ by the ratio of the two scales.
  auto copy = [&M0]() {
    GORVMatrixVariable* v = new GORVMatrixVariable(M0);
    v->setScale(0.7);
    return v;
  };
  GORVMatrixVariable v(M0);
  v.setScale(0.7);

  const karvex::Matrix m = matrixOf(3, 1, {0.5, -2.0, 1.5});
  karvex::Matrix J(2, 6);
  v.productJacobian(J, m);
  expectMatrixNear(numericJacobian(copy, [&m](const karvex::Matrix& M) {
                     karvex::Vector y(2);
                     y.setProduct(M, m.column(0));
                     return y;
                   }),
                   J, 1e-8);

  // A 1 x 2 row times the 2 x 3 value gives three entries, hence three rows in Jr and one column
  // for each of the six elements.
  const karvex::Matrix w = matrixOf(1, 2, {1.5, -0.25});
  karvex::Matrix Jr(3, 6);
  v.rowProductJacobian(Jr, w);
  expectMatrixNear(numericJacobian(copy, [&w](const karvex::Matrix& M) {
                     karvex::Vector y(3);
                     y.setRowVectorProduct(w.row(0), M);
                     return y;
                   }),
                   Jr, 1e-8);

  // The product A M B is 2 x 2; its four entries are stacked by columns to match the row order of
  // Js.
  const karvex::Matrix A = matrixOf(2, 2, {1.0, 0.5, -0.3, 2.0});
  const karvex::Matrix B = matrixOf(3, 2, {0.2, 1.0, -1.0, 0.4, 0.6, 0.8});
  karvex::Matrix Js(4, 6);
  v.sandwichJacobian(Js, A, B);
  expectMatrixNear(numericJacobian(copy, [&A, &B](const karvex::Matrix& M) {
                     karvex::Matrix AM(2, 3), AMB(2, 2);
                     AM.setProduct(A, M);
                     AMB.setProduct(AM, B);
                     return columnMajor(AMB);
                   }),
                   Js, 1e-8);
}

TEST(GORVMatrixVariable, TraceJacobianOfASquareValue) {
  GORVMatrixVariable v(matrixOf(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
  v.setScale(2.0);
  karvex::Matrix row(1, 9);
  v.traceJacobian(row, 0.5);
  // Diagonal elements of a 3 x 3 value sit at column-major positions 0, 4 and 8. Their derivative
  // is factor times scale, 0.5 * 2.0 = 1.
  for (KvSize p = 0; p < 9; ++p) EXPECT_EQ(row(0, p), (p % 4 == 0) ? 1.0 : 0.0) << p;
}

TEST(MatrixVariable2D, ValueKeepsTheNormalInItsKernel) {
  MatrixVariable2D fresh;
  EXPECT_EQ(fresh.tangentDimension(), 3);
  EXPECT_EQ(fresh.typeName(), "MatrixVariable2D");
  EXPECT_EQ(fresh.shape()[0], 2u);
  EXPECT_EQ(fresh.shape()[1], 3u);
  EXPECT_EQ(fresh.stdDev().size(), 3u);
  EXPECT_EQ(fresh.normal()[2], 1.0);

  // n = (0, 1, 1), a, b, c = 1, 2, 3; the normal is kept normalised.
  MatrixVariable2D v(matrixOf(2, 3, {1, 2, 0, 0, 3, 0}), karvex::Vector(vectorOf({0, 1, 1})));
  // The third column is fixed by M n = 0: with n along (0, 1, 1), row 0 needs 2 + x = 0 and row 1
  // needs 3 + y = 0, giving -2 and -3. The length of n does not matter for this.
  expectMatrixNear(matrixOf(2, 3, {1, 2, -2, 0, 3, -3}), v.value(), 1e-15);
  EXPECT_NEAR(v.normal()[1], std::sqrt(0.5), 1e-15);
  karvex::Vector Mn(2);
  Mn.setProduct(v.value(), v.normal());
  EXPECT_NEAR(Mn[0], 0.0, 1e-15);
  EXPECT_NEAR(Mn[1], 0.0, 1e-15);

  // A 2 x 3 input keeps a, b, c and recomputes the rest.
  v.setValue(matrixOf(2, 3, {1, 2, 9, 9, 3, 9}));
  expectMatrixNear(matrixOf(2, 3, {1, 2, -2, 0, 3, -3}), v.value(), 1e-15);
}

TEST(MatrixVariable2D, ThreeRowInputIsReadFromTheMapEntries) {
  // An upper-triangular soft-iron matrix gives its own leading 2 x 2 block, not a degenerate map.
  const karvex::Matrix D = matrixOf(3, 3, {1.5, 0.2, 0.7, 0.0, 1.1, -0.4, 0.0, 0.0, 0.0});
  MatrixVariable2D v(D, karvex::Vector(vectorOf({0, 0, 1})));
  expectMatrixNear(matrixOf(2, 3, {1.5, 0.2, 0.0, 0.0, 1.1, 0.0}), v.value(), 0.0);

  // From the full matrix 1, 2 and 5 are kept. The 4 below the diagonal and the whole third row are
  // dropped, and the z normal makes the third column zero.
  MatrixVariable2D full(matrixOf(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}), karvex::Vector(vectorOf({0, 0, 1})));
  expectMatrixNear(matrixOf(2, 3, {1, 2, 0, 0, 5, 0}), full.value(), 0.0);
}

TEST(MatrixVariable2D, IncrementsAndTheirJacobian) {
  const karvex::Vector n = vectorOf({0.3, -0.5, 0.8});
  // The zeros in the third column are not kept: the normal turns (0, 2) into -(1.2 * 0.3 + 0.3 *
  // 0.5) / 0.8 = -0.6375.
  const karvex::Matrix D0 = matrixOf(2, 3, {1.2, -0.3, 0, 0, 0.9, 0});
  auto copy = [&]() -> GORVMatrixVariable* {
    MatrixVariable2D* v = new MatrixVariable2D(D0, karvex::VectorF<3>(n));
    v->setScale(1.7);
    return v;
  };
  MatrixVariable2D v(D0, karvex::VectorF<3>(n));
  v.setScale(1.7);
  // Six column-major elements depend on three coordinates. The last two rows belong to the third
  // column, which moves with the coordinates through the normal.
  karvex::Matrix J(6, 3);
  v.fillIncrementJacobian(J, 1.0);
  expectMatrixNear(numericJacobian(copy, [](const karvex::Matrix& M) { return columnMajor(M); }), J, 1e-8);
  EXPECT_EQ(v.incrementJacobian().rows(), 6u);
  // 18 is 6 elements times 3 coordinates.
  EXPECT_EQ(v.incrementHessian().rows(), 18u);

  // The magnetic measurement's product Jacobian goes through the planar coordinates.
  const karvex::Matrix m = matrixOf(3, 1, {0.4, 1.1, -0.6});
  // Two rows by three planar coordinates, not by the six matrix elements, so the derivative must
  // be chained through the increment Jacobian.
  karvex::Matrix P(2, 3);
  v.productJacobian(P, m);
  expectMatrixNear(numericJacobian(copy, [&m](const karvex::Matrix& M) {
                     karvex::Vector y(2);
                     y.setProduct(M, m.column(0));
                     return y;
                   }),
                   P, 1e-8);

  // The local difference inverts an increment.
  GORVMatrixVariable* moved = copy();
  moved->applyIncrement(vectorOf({0.1, -0.2, 0.3}), 0);
  karvex::Vector out(3);
  v.localDifference(out, moved->toVector(), 1.0);
  EXPECT_NEAR(out[0], 0.1, 1e-12);
  EXPECT_NEAR(out[1], -0.2, 1e-12);
  EXPECT_NEAR(out[2], 0.3, 1e-12);
  delete moved;

  qoncore::Variable* like = v.createLike();
  EXPECT_TRUE(like->isKindOf(typeid(MatrixVariable2D)));
  EXPECT_TRUE(like->isKindOf(typeid(GORVMatrixVariable)));
  // The normal falls back to (0, 0, 1) and is not taken from v, whereas the scale 1.7 is.
  EXPECT_EQ(static_cast<MatrixVariable2D*>(like)->normal()[2], 1.0);
  EXPECT_EQ(like->scale(), 1.7);
  delete like;
}
