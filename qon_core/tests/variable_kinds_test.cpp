// Behaviour particular to each variable kind: value rules, layouts, conversions and errors.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "kvcommon/kvexception.h"
#include "qoncore/euclideanvariables.h"
#include "qoncore/rotationvariables.h"

using namespace qoncore;

namespace {

const double kPi = 3.14159265358979323846;

// Copies the braced values in order, so the vector has exactly as many elements as the list; tests
// of wrong lengths rely on that.
karvex::Vector vec(std::initializer_list<double> values) {
  karvex::Vector v(values.size());
  KvSize i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

// The values are read row by row: {1, 2, 3, 4} as 2 x 2 puts 3 at (1, 0). The list must hold rows
// * cols numbers, because only its bare pointer is passed on.
karvex::Matrix mat(KvSize rows, KvSize cols, std::initializer_list<double> values) {
  karvex::Matrix m(rows, cols);
  m.setFromArray(std::data(values));
  return m;
}

// Passes only if the call throws a KvException with the code KRV_ERROR and exactly this message,
// not just a part of it. An exception of another type is not caught here and fails the test
// through the framework.
void expectThrowsWith(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const KvException& e) {
    EXPECT_EQ(e.code(), KRV_ERROR);
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(SymmetricMatrixVariable, StoresTheMirroredLowerTriangle) {
  SymmetricMatrixVariable v;
  // Without a value the variable has no size yet, hence no coordinates.
  EXPECT_EQ(v.tangentDimension(), 0);
  // The input has 2 above the diagonal and 3 below it. The lower entry wins, so 3 is expected in
  // both places and the 2 is dropped.
  v.setValue(mat(2, 2, {1, 2, 3, 4}));
  const karvex::Matrix& m = v.value();
  EXPECT_EQ(m(0, 0), 1);
  EXPECT_EQ(m(0, 1), 3);
  EXPECT_EQ(m(1, 0), 3);
  EXPECT_EQ(m(1, 1), 4);
  EXPECT_EQ(v.typeName(), "MatrixVariable");
}

TEST(SymmetricMatrixVariable, DuplicationAndTraceJacobianOfThreeByThree) {
  SymmetricMatrixVariable v;
  karvex::Matrix I(3, 3);
  I.setScaledIdentity(1.0);
  v.setValue(I);
  // A symmetric n x n matrix has n(n+1)/2 free entries: 3 * 4 / 2 = 6 coordinates for 9 stored
  // elements.
  ASSERT_EQ(v.tangentDimension(), 6);
  EXPECT_EQ(v.stdDev().size(), 6u);
  const karvex::Matrix J = v.incrementJacobian();
  ASSERT_EQ(J.rows(), 9u);
  ASSERT_EQ(J.cols(), 6u);
  // Pairs of {element, coordinate}, with element = 3 * row + column. A diagonal coordinate moves
  // one element, an off-diagonal one moves two: coordinate 1 moves elements 1 and 3, which are (0,
  // 1) and (1, 0).
  const int ones[9][2] = {{0, 0}, {1, 1}, {3, 1}, {2, 2}, {6, 2}, {4, 3}, {5, 4}, {7, 4}, {8, 5}};
  double total = 0.0;
  for (const auto& one : ones) EXPECT_EQ(J(one[0], one[1]), 1.0);
  for (KvSize i = 0; i < 9; ++i)
    for (KvSize j = 0; j < 6; ++j) total += J(i, j);
  // The nine listed entries are already known to be 1, so a total of 9 leaves a sum of zero for
  // the other 45 entries.
  EXPECT_EQ(total, 9.0);

  karvex::Matrix row(1, 6);
  v.traceJacobian(row, 1.0);
  // Only the diagonal elements count in the trace; in the coordinate order above they are the
  // coordinates 0, 3 and 5.
  const double expected[6] = {1, 0, 0, 1, 0, 1};
  for (KvSize j = 0; j < 6; ++j) EXPECT_EQ(row(0, j), expected[j]);
  // The row needs one column per coordinate, so five columns for six coordinates must be refused.
  karvex::Matrix wrong(1, 5);
  EXPECT_THROW(v.traceJacobian(wrong, 1.0), KvException);
}

TEST(SymmetricMatrixVariable, DifferenceAndIncrementReachTheSymmetricTarget) {
  SymmetricMatrixVariable v;
  v.setValue(mat(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // y is not symmetric: its lower triangle is what the variable can reach.
  const karvex::Vector y = vec({2, 9, 9, 4, 5, 9, 7, 8, 6});
  karvex::Vector d(6);
  // From the identity with scale 1 the difference is {1, 4, 7, 4, 8, 5}: for instance 2 - 1 for
  // (0, 0) and 4 - 0 for (1, 0). The 9s above the diagonal of y must not enter it.
  v.localDifference(d, y, 1.0);
  v.applyIncrement(d, 0);
  const karvex::Matrix& m = v.value();
  const double expected[9] = {2, 4, 7, 4, 5, 8, 7, 8, 6};
  for (KvSize i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(m(i / 3, i % 3), expected[i]) << i;
}

TEST(EuclideanVariables, NamesTraitsAndKinds) {
  VectorVariable<3> v3;
  VectorVariable<2> v2;
  EXPECT_EQ(v3.typeName(), "Vector3Variable");
  EXPECT_EQ(v2.typeName(), "Vector2Variable");
  EXPECT_TRUE(v3.traitA() && v3.traitB() && v3.traitC());
  EXPECT_TRUE(v3.isKindOf(typeid(GenericVectorVariable)));
  // Vectors of different lengths share the generic base but are distinct kinds, so one must not
  // pass for the other.
  EXPECT_FALSE(v3.isKindOf(typeid(VectorVariable<2>)));
  SymmetricMatrixVariable s;
  EXPECT_TRUE(s.isKindOf(typeid(MatrixVariable)));
  EXPECT_FALSE(s.isKindOf(typeid(GenericVectorVariable)));
  ScalarVariable x;
  EXPECT_TRUE(x.isKindOf(typeid(VariableT<double, Variable, double>)));
  // A scalar counts as a tensor of order zero, not as a vector of length one.
  EXPECT_EQ(x.dimensionCount(), 0);
}

TEST(EuclideanVariables, CreateLikeCopiesTheScaleNotTheValue) {
  VectorVariable<3> v;
  v.setValue(vec({1, 2, 3}));
  v.setScale(4.0);
  // The caller owns what createLike returns, hence the unique_ptr.
  std::unique_ptr<Variable> like(v.createLike());
  EXPECT_EQ(like->scale(), 4.0);
  const karvex::Vector value = like->toVector();
  for (KvSize i = 0; i < 3; ++i) EXPECT_EQ(value[i], 0.0);
  MatrixVariable m;
  m.setValue(mat(1, 2, {1, 2}));
  std::unique_ptr<Variable> emptyLike(m.createLike());
  // The copy of a 1 x 2 matrix variable does not take over the shape either: it has no coordinates
  // until it gets a value.
  EXPECT_EQ(emptyLike->tangentDimension(), 0);
}

TEST(EuclideanVariables, SetFromVectorMatrixAndTensor) {
  ScalarVariable s;
  s.setFromVector(vec({2.5}));
  EXPECT_EQ(s.value(), 2.5);
  EXPECT_EQ(s.toVariant().type(), Variant::Double);

  VectorVariable<3> v;
  // The window covers columns 1 to 3 of row 1, so a conversion that started at the first element
  // of the wide matrix would not find 7, 8, 9.
  karvex::Matrix wide(2, 4);
  const karvex::Matrix source = mat(1, 3, {7, 8, 9});
  // A 1 x 3 window of a wider matrix: read through its stride.
  wide.setBlock(source, 1, 1, 1, 3, 0, 0);
  v.setFromMatrix(karvex::Matrix(1, 3, wide, 1, 1));
  EXPECT_EQ(v.value()[0], 7);
  EXPECT_EQ(v.value()[2], 9);
  EXPECT_EQ(v.toVariant().type(), Variant::VectorType);

  MatrixVariable m;
  m.setFromMatrix(mat(2, 2, {1, 2, 3, 4}));
  EXPECT_EQ(m.tangentDimension(), 4);
  EXPECT_EQ(m.toVariant().type(), Variant::MatrixType);
  // Starts without a size and has to take both shape and elements from the tensor. Element (1, 0)
  // being 3 shows that the row order survives the round trip.
  MatrixVariable fromTensor;
  fromTensor.setFromTensor(m.toTensor());
  EXPECT_EQ(fromTensor.value()(1, 0), 3);
  EXPECT_EQ(fromTensor.shape()[0], 2u);
}

TEST(EuclideanVariables, FailedConversionLeavesTheValue) {
  VectorVariable<3> v;
  v.setValue(vec({1, 2, 3}));
  // The length has to be checked before anything is written; otherwise the first two elements
  // could change although the call throws.
  EXPECT_THROW(v.setFromVector(vec({1, 2})), KvException);
  EXPECT_EQ(v.value()[2], 3);
  ScalarVariable s(1.0);
  // A quaternion cannot be turned into a scalar, so the conversion must throw and leave 1.0 in
  // place.
  EXPECT_THROW(s.fromVariant(Variant(karvex::Quaternion())), KvException);
  EXPECT_EQ(s.value(), 1.0);
}

TEST(QuaternionVariable, HalfTurnFromIdentityKeepsThePositiveTinyW) {
  QuaternionVariable q;
  // A rotation by the angle t has w = cos(t / 2) and a vector part of length sin(t / 2). For t =
  // kPi that gives x = 1 and a w of about 6e-17, positive because kPi is rounded slightly below
  // pi. The comparison with w is exact, so rounding w to zero or flipping the sign of the
  // quaternion would fail.
  q.applyIncrement(vec({kPi, 0, 0}), 0);
  EXPECT_EQ(q.value().w(), std::cos(kPi / 2));
  EXPECT_GT(q.value().w(), 0.0);
  EXPECT_DOUBLE_EQ(q.value().x(), 1.0);
  EXPECT_EQ(q.value().y(), 0.0);
  EXPECT_FALSE(q.traitA() || q.traitB() || q.traitC());
  EXPECT_EQ(q.toVariant().type(), Variant::QuaternionType);
}

TEST(QuaternionVariable, KeepsTheLengthItWasGiven) {
  // The start has length 2. An increment multiplies by a unit rotation, which keeps the length, so
  // a result of length 1 would mean that the update normalises.
  QuaternionVariable q(karvex::Quaternion(2, 0, 0, 0));
  q.applyIncrement(vec({0.3, -0.2, 0.1}), 0);
  const karvex::Quaternion& v = q.value();
  EXPECT_NEAR(std::sqrt(v.w() * v.w() + v.x() * v.x() + v.y() * v.y() + v.z() * v.z()), 2.0, 1e-14);
}

TEST(QuaternionVariable, RotatedVectorJacobianMatchesFiniteDifferences) {
  karvex::Quaternion start;
  double axis[3] = {0.4, -1.2, 0.7};
  start.setFromRotationVector(karvex::Vector(axis, 3, 0), true);
  const karvex::Vector v = vec({0.3, -2.0, 1.5});
  // The scale acts on the increment and so on the Jacobian too; a second value shows whether both
  // treat it alike.
  for (double scale : {1.0, 0.25}) {
    QuaternionVariable q(start);
    q.setScale(scale);
    karvex::Matrix J(3, 3);
    q.rotatedVectorJacobian(J, v);
    const double h = 1e-6;
    for (int j = 0; j < 3; ++j) {
      karvex::Vector rotated[2] = {karvex::Vector(3), karvex::Vector(3)};
      for (int side = 0; side < 2; ++side) {
        // Each side starts again from the same rotation, so the steps of +h and -h do not add up
        // over the loop.
        QuaternionVariable moved(start);
        moved.setScale(scale);
        karvex::Vector dx(3);
        dx[j] = side == 0 ? h : -h;
        moved.applyIncrement(dx, 0);
        rotated[side].setRotated(moved.value(), v);
      }
      for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(J(i, j), (rotated[0][i] - rotated[1][i]) / (2 * h), 1e-8) << "scale " << scale;
    }
  }
}

TEST(UnitSphereVariable, SetValueTakesTheDirection) {
  UnitSphereVariable u;
  // The length is 5, so the stored direction is (0.6, 0.8, 0). The first angle is measured in the
  // x-y plane, and the second is zero because z is zero.
  u.setValue(vec({3, 4, 0}));
  EXPECT_NEAR(u.value()[0], 0.6, 1e-15);
  EXPECT_NEAR(u.value()[1], 0.8, 1e-15);
  EXPECT_EQ(u.value()[2], 0.0);
  EXPECT_DOUBLE_EQ(u.angles()[0], std::atan2(4.0, 3.0));
  EXPECT_EQ(u.angles()[1], 0.0);
  // A vector of another length names its own direction, not the pole.
  u.setValue(vec({1, 1, 1}));
  for (KvSize i = 0; i < 3; ++i) EXPECT_NEAR(u.value()[i], 1.0 / std::sqrt(3.0), 1e-15);
  // A zero vector has no direction; the variable falls back to the x axis instead of dividing by
  // zero.
  u.setValue(vec({0, 0, 0}));
  EXPECT_EQ(u.value()[0], 1.0);
  EXPECT_TRUE(u.traitA());
  EXPECT_FALSE(u.traitB());
}

TEST(UnitSphereVariable, ZeroStepAndSelfDifference) {
  UnitSphereVariable u;
  // Already of unit length (0.2304 + 0.36 + 0.4096 = 1) and off all the axes, so no coordinate is
  // zero by accident.
  u.setValue(vec({0.48, -0.6, 0.64}));
  karvex::Vector d(2);
  u.localDifference(d, u.toVector(), 1.0);
  EXPECT_NEAR(d[0], 0.0, 1e-15);
  EXPECT_NEAR(d[1], 0.0, 1e-15);
}

TEST(UnitSphereVariable, WrongLengthThrowsAndKeepsTheValue) {
  UnitSphereVariable u;
  u.setValue(vec({0, 1, 0}));
  expectThrowsWith([&] { u.setValue(vec({1, 0})); }, "karvex::VectorF<3>::VectorF Source vector too small");
  expectThrowsWith([&] { u.setFromVector(vec({1, 0, 0, 0})); }, "karvex::VectorF<3>::VectorF Source vector too large");
  // Both refused calls must leave the y axis that was set first.
  EXPECT_EQ(u.value()[1], 1.0);
}

TEST(UnitSphereVariable, CreateLikeHasAZeroValueAndTheAngles) {
  UnitSphereVariable u;
  u.setValue(vec({0, 1, 0}));
  std::unique_ptr<Variable> like(u.createLike());
  const karvex::Vector value = like->toVector();
  // The zero vector does not lie on the sphere, so the copy needs a value before it can serve as a
  // direction. Its angles are taken over all the same: atan2(1, 0) = pi / 2.
  for (KvSize i = 0; i < 3; ++i) EXPECT_EQ(value[i], 0.0);
  EXPECT_DOUBLE_EQ(static_cast<UnitSphereVariable&>(*like).angles()[0], kPi / 2);
}

TEST(UnitCircleVariable, FullTurnDifferenceToItselfIsZero) {
  UnitCircleVariable c;
  c.setValue(vec({1, 0}));
  // Eight steps of pi / 4 add up in the stored angle, which is not wrapped back to zero. The
  // difference therefore has to remove the full turn itself, or it would report 2 pi for two equal
  // points.
  for (int i = 0; i < 8; ++i) c.applyIncrement(vec({kPi / 4}), 0);
  EXPECT_NEAR(c.angle(), 2 * kPi, 1e-14);
  karvex::Vector d(1);
  c.localDifference(d, c.toVector(), 1.0);
  EXPECT_NEAR(d[0], 0.0, 1e-14);
  // Across the cut at pi the difference is the short way round.
  UnitCircleVariable near;
  near.setValue(vec({std::cos(3.0), std::sin(3.0)}));
  near.localDifference(d, vec({std::cos(-3.0), std::sin(-3.0)}), 1.0);
  // Going from 3.0 to -3.0 is -6 by plain subtraction; adding a full turn gives 2 pi - 6, about
  // 0.283.
  EXPECT_NEAR(d[0], 2 * kPi - 6.0, 1e-14);
}

TEST(UnitCircleVariable, WrongLengthThrows) {
  UnitCircleVariable c;
  expectThrowsWith([&] { c.setValue(vec({1, 0, 0})); }, "karvex::VectorF<2>::VectorF Source vector too large");
  expectThrowsWith([&] { c.setValue(vec({1})); }, "karvex::VectorF<2>::VectorF Source vector too small");
  std::unique_ptr<Variable> like(c.createLike());
  EXPECT_EQ(like->toVector()[0], 0.0);
}

}  // namespace
