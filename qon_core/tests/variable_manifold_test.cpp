// One table over every variable kind: retraction and local difference invert each other, and
// the increment Jacobian and Hessian match finite differences of the retraction.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qoncore/euclideanvariables.h"
#include "qoncore/rotationvariables.h"

using namespace qoncore;

namespace {

const double kPi = 3.14159265358979323846;

// Takes its length from the list, so the cases can give start values of any size.
karvex::Vector vec(std::initializer_list<double> values) {
  karvex::Vector v(values.size());
  KvSize i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

// Reads the values row by row; the list must hold rows * cols of them.
karvex::Matrix mat(KvSize rows, KvSize cols, std::initializer_list<double> values) {
  karvex::Matrix m(rows, cols);
  m.setFromArray(std::data(values));
  return m;
}

// Scales the axis to the length of the angle, so callers may give an axis of any length except
// zero, which would divide by zero. For example (1, -2, 0.5) is first divided by its length of
// about 2.29.
karvex::Quaternion rotation(double angle, double ax, double ay, double az) {
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  double w[3] = {angle * ax / n, angle * ay / n, angle * az / n};
  karvex::Quaternion q;
  q.setFromRotationVector(karvex::Vector(w, 3, 0), false);
  return q;
}

// One row of the table. The function make returns a new variable at the same start value on each
// call, owned by the caller, so a test can move one copy and keep another at the start. The
// tangent count and the element count differ for some kinds: a quaternion has 3 coordinates but 4
// elements.
struct Case {
  std::string label;
  std::function<Variable*()> make;
  std::string typeName;
  int tangent;
  uint32_t elements;
  // A moderate increment and, for the curved kinds, one near their limit (empty: none).
  std::vector<double> step;
  std::vector<double> largeStep;
};

// V has to be named by the caller, since it cannot be deduced from the generic lambdas passed as
// init. Both arguments are captured by value, so the returned function can outlive this call.
template <class V>
std::function<Variable*()> scaled(double scale, std::function<void(V&)> init) {
  return [scale, init]() {
    V* v = new V();
    init(*v);
    v->setScale(scale);
    return v;
  };
}

// Captures a copy of the quaternion, because the callers pass temporaries.
std::function<Variable*()> quaternion(const karvex::Quaternion& q, double scale) {
  return [q, scale]() {
    QuaternionVariable* v = new QuaternionVariable(q);
    v->setScale(scale);
    return v;
  };
}

std::vector<Case> cases() {
  std::vector<Case> all;
  all.push_back({"scalar", [] { return new ScalarVariable(1.5); }, "ScalarVariable", 1, 1, {0.25}, {}});
  all.push_back({"scalar scaled",
                 [] {
                   ScalarVariable* v = new ScalarVariable(-0.3);
                   v->setScale(0.5);
                   return v;
                 },
                 "ScalarVariable", 1, 1, {-2.0}, {}});
  all.push_back({"vector2", scaled<VectorVariable<2>>(1.0, [](auto& v) { v.setValue(vec({1, -2})); }),
                 "Vector2Variable", 2, 2, {0.1, -0.4}, {}});
  all.push_back({"vector3 scaled", scaled<VectorVariable<3>>(2.0, [](auto& v) { v.setValue(vec({0.1, 0.2, 0.3})); }),
                 "Vector3Variable", 3, 3, {0.3, -0.2, 0.1}, {}});
  all.push_back({"matrix 2x3",
                 scaled<MatrixVariable>(0.5, [](auto& v) { v.setValue(mat(2, 3, {1, 2, 3, 4, 5, 6})); }),
                 "MatrixVariable", 6, 6, {0.1, 0.2, 0.3, -0.1, -0.2, -0.3}, {}});
  // The step has 6 entries for 9 elements. The start value is symmetric, so storing it changes
  // nothing. The type name is that of the general matrix kind.
  all.push_back({"symmetric 3x3",
                 scaled<SymmetricMatrixVariable>(1.5, [](auto& v) { v.setValue(mat(3, 3, {4, 1, 2, 1, 5, 3, 2, 3, 6})); }),
                 "MatrixVariable", 6, 9, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, {}});
  // The large step turns by just under half a turn. Beyond pi the same rotation has a shorter way
  // round, and the difference would return that instead of the step.
  all.push_back({"quaternion identity", quaternion(karvex::Quaternion(), 1.0), "QuaternionVariable", 3, 4,
                 {0.1, -0.2, 0.3}, {kPi - 1e-3, 0.0, 0.0}});
  // The two equal parts of the large step are divided by sqrt(2), so its length is pi - 1e-4.
  all.push_back({"quaternion general", quaternion(rotation(1.1, 1, -2, 0.5), 1.0), "QuaternionVariable", 3, 4,
                 {0.3, 0.1, -0.2}, {0.0, -(kPi - 1e-4) / std::sqrt(2.0), (kPi - 1e-4) / std::sqrt(2.0)}});
  // The start itself is almost a half turn, so w is close to zero and even the small step can
  // change its sign. The large step (1, 2, 2) has length 3, still below pi.
  all.push_back({"quaternion near pi", quaternion(rotation(kPi - 1e-6, 0.3, 0.4, -1), 1.0), "QuaternionVariable", 3,
                 4, {0.2, 0.2, -0.1}, {1.0, 2.0, 2.0}});
  all.push_back({"quaternion half turn", quaternion(karvex::Quaternion(0, 1, 0, 0), 1.0), "QuaternionVariable", 3, 4,
                 {-0.1, 0.3, 0.2}, {0.0, 3.1, 0.0}});
  // The half angle is above pi / 2, and cos((pi + 0.2) / 2) is about -0.1, which gives the
  // negative w. The large step has length 6, but the scale 0.5 makes it a turn of 3 radians, below
  // the limit of pi.
  all.push_back({"quaternion negative w", quaternion(rotation(kPi + 0.2, 0, 1, 1), 0.5), "QuaternionVariable", 3, 4,
                 {0.4, 0.0, -0.4}, {4.0, -4.0, 2.0}});
  all.push_back({"unit sphere",
                 scaled<UnitSphereVariable>(1.0, [](auto& v) { v.setValue(vec({1.0 / 3, 2.0 / 3, -2.0 / 3})); }),
                 "UnitSphereVariable", 2, 3, {0.2, -0.3}, {3.0, 1.5}});
  // Close to the z axis a small move can change the angle in the x-y plane by a lot, which makes
  // this start hard for a kind described by angles.
  all.push_back({"unit sphere near pole",
                 scaled<UnitSphereVariable>(0.8, [](auto& v) { v.setValue(vec({0.01, -0.02, 1.0})); }),
                 "UnitSphereVariable", 2, 3, {-0.2, 0.1}, {}});
  // The start angle is 2.0, so the large step ends at 5.1, past the cut at pi. The difference must
  // still come back as 3.1 and not as a wrapped angle.
  all.push_back({"unit circle", scaled<UnitCircleVariable>(1.0, [](auto& v) { v.setValue(vec({std::cos(2.0), std::sin(2.0)})); }),
                 "UnitCircleVariable", 1, 2, {0.4}, {3.1}});
  // Starts a hair below pi, so the step of 0.3 crosses the cut at once. With the scale 2 the large
  // step of -1.5 is a turn of -3.
  all.push_back({"unit circle near pi", scaled<UnitCircleVariable>(2.0, [](auto& v) { v.setValue(vec({-1.0, 1e-9})); }),
                 "UnitCircleVariable", 1, 2, {0.3}, {-1.5}});
  return all;
}

// toVector of a fresh copy of the case's variable after an increment (placed at offset 2).
karvex::Vector valueAfter(const Case& c, const std::vector<double>& step) {
  std::unique_ptr<Variable> v(c.make());
  // The two leading zeros stand for the coordinates of other variables. A kind that ignored the
  // offset would read them and move by the wrong step.
  karvex::Vector dx(step.size() + 2);
  for (std::size_t i = 0; i < step.size(); ++i) dx[i + 2] = step[i];
  v->applyIncrement(dx, 2);
  return v->toVector();
}

void expectNear(const KvVector& a, const KvVector& b, double tolerance, const std::string& what) {
  // A failed assertion leaves only this helper, which keeps the loop below from reading past the
  // shorter vector.
  ASSERT_EQ(a.size(), b.size()) << what;
  for (KvSize i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tolerance) << what << " [" << i << "]";
}

TEST(ManifoldTable, DescribesItself) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Variable> v(c.make());
    EXPECT_EQ(v->typeName(), c.typeName);
    EXPECT_EQ(v->tangentDimension(), c.tangent);
    EXPECT_EQ(v->elementCount(), c.elements);
    EXPECT_EQ(v->toVector().size(), c.elements);
    // The deviations belong to the coordinates, not to the stored elements: 3 for a quaternion,
    // whose toVector has 4.
    EXPECT_EQ(v->stdDev().size(), static_cast<KvSize>(c.tangent));
    const karvex::Tensor t = v->toTensor();
    EXPECT_EQ(t.count(), c.elements);
    EXPECT_EQ(static_cast<int>(t.order()), v->dimensionCount());
    std::unique_ptr<Variable> like(v->createLike());
    EXPECT_EQ(like->typeName(), c.typeName);
    EXPECT_EQ(like->scale(), v->scale());
    EXPECT_TRUE(v->isKindOf(typeid(*v)));
    EXPECT_TRUE(v->isKindOf(typeid(Variable)));
    EXPECT_FALSE(v->isKindOf(typeid(int)));
  }
}

TEST(ManifoldTable, ZeroIncrementKeepsTheValue) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Variable> v(c.make());
    // The tolerance allows for kinds that rebuild their value from angles or a product even when
    // the step is zero.
    expectNear(valueAfter(c, std::vector<double>(c.tangent, 0.0)), v->toVector(), 1e-14, c.label);
  }
}

TEST(ManifoldTable, LocalDifferenceInvertsTheIncrement) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    std::vector<std::vector<double>> steps = {c.step};
    if (!c.largeStep.empty()) steps.push_back(c.largeStep);
    for (const std::vector<double>& step : steps) {
      std::unique_ptr<Variable> x(c.make());
      const karvex::Vector moved = valueAfter(c, step);
      // (x + d) - x = d, written at offset 1 with factor 1 ...
      karvex::Vector d(c.tangent + 1);
      // The view shares the storage of d, so what is written to out shows up in d from element 1
      // on. The checks and applyIncrement below read d itself and depend on this.
      karvex::Vector out(d.size() - 1, d, 1);  // view from element 1
      x->localDifference(out, moved, 1.0);
      // Holds only while the step stays within the limit of its kind; that is why the large steps
      // stop just short of it.
      for (int i = 0; i < c.tangent; ++i) EXPECT_NEAR(d[i + 1], step[i], 1e-9) << c.label << " coordinate " << i;
      // ... and x + (y - x) = y.
      x->applyIncrement(d, 1);
      const karvex::Vector back = x->toVector();
      double sign = 1.0;  // a quaternion comes back up to its sign
      // q and -q are the same rotation, so the result may differ from the target by its sign. The
      // sign of the dot product tells which of the two came back.
      if (c.typeName == "QuaternionVariable") {
        double dot = 0.0;
        for (KvSize i = 0; i < 4; ++i) dot += back[i] * moved[i];
        sign = dot < 0.0 ? -1.0 : 1.0;
      }
      for (KvSize i = 0; i < back.size(); ++i) EXPECT_NEAR(sign * back[i], moved[i], 1e-9) << c.label;
      // A factor scales the difference.
      karvex::Vector twice(c.tangent);
      // x was moved by the increment above, so the scaled difference needs a new copy at the start
      // value.
      x.reset(c.make());
      x->localDifference(twice, moved, -2.0);
      // Twice the values of the first check, so twice its tolerance.
      for (int i = 0; i < c.tangent; ++i) EXPECT_NEAR(twice[i], -2.0 * step[i], 2e-9) << c.label;
    }
  }
}

TEST(ManifoldTable, IncrementJacobianMatchesFiniteDifferences) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Variable> v(c.make());
    const karvex::Matrix J = v->incrementJacobian();
    ASSERT_EQ(J.rows(), c.elements);
    ASSERT_EQ(J.cols(), static_cast<KvSize>(c.tangent));
    const double h = 1e-6;
    for (int j = 0; j < c.tangent; ++j) {
      std::vector<double> plus(c.tangent, 0.0), minus(c.tangent, 0.0);
      plus[j] = h;
      minus[j] = -h;
      const karvex::Vector a = valueAfter(c, plus), b = valueAfter(c, minus);
      // Rows are stored elements and columns are coordinates. The columns are compared with
      // central differences, whose rounding error of about 1e-16 / h = 1e-10 leaves room below
      // 1e-8.
      for (KvSize k = 0; k < c.elements; ++k)
        EXPECT_NEAR(J(k, j), (a[k] - b[k]) / (2 * h), 1e-8) << c.label << " element " << k << " coordinate " << j;
    }
    // The fill variant must give the same matrix times its factor. The negative factor also shows
    // a lost sign.
    karvex::Matrix scaledJ(c.elements, c.tangent);
    v->fillIncrementJacobian(scaledJ, -3.0);
    for (KvSize k = 0; k < c.elements; ++k)
      for (int j = 0; j < c.tangent; ++j) EXPECT_DOUBLE_EQ(scaledJ(k, j), -3.0 * J(k, j)) << c.label;
  }
}

TEST(ManifoldTable, IncrementHessianMatchesFiniteDifferences) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Variable> v(c.make());
    const int t = c.tangent;
    const karvex::Matrix H = v->incrementHessian();
    // The second derivatives are stacked by element, one t x t block after the other. For a
    // quaternion (t = 3, 4 elements) the matrix is 12 x 3, and the derivative of element 2 by
    // coordinates 1 and 0 is at row 2 * 3 + 1 = 7, column 0.
    ASSERT_EQ(H.rows(), c.elements * static_cast<KvSize>(t));
    ASSERT_EQ(H.cols(), static_cast<KvSize>(t));
    // Larger than the step for the Jacobian because the estimate divides by h squared: with 1e-6,
    // rounding errors of 1e-16 would grow to about 1e-16 / 4e-12, more than the tolerance of 1e-5.
    const double h = 1e-4;
    for (int i = 0; i < t; ++i) {
      for (int j = 0; j < t; ++j) {
        auto at = [&](double si, double sj) {
          std::vector<double> step(t, 0.0);
          // Adding instead of assigning matters when i equals j. The four points are then +2h, 0,
          // 0 and -2h, and the formula below becomes (f(2h) - 2 f(0) + f(-2h)) / (2h)^2, the usual
          // second difference.
          step[i] += si * h;
          step[j] += sj * h;
          return valueAfter(c, step);
        };
        const karvex::Vector pp = at(1, 1), pm = at(1, -1), mp = at(-1, 1), mm = at(-1, -1);
        for (KvSize k = 0; k < c.elements; ++k) {
          const double estimate = (pp[k] - pm[k] - mp[k] + mm[k]) / (4 * h * h);
          EXPECT_NEAR(H(k * t + i, j), estimate, 1e-5) << c.label << " element " << k << " (" << i << ", " << j << ")";
        }
      }
    }
    karvex::Matrix scaledH(H.rows(), H.cols());
    v->fillIncrementHessian(scaledH, 0.5);
    for (KvSize r = 0; r < H.rows(); ++r)
      for (KvSize col = 0; col < H.cols(); ++col) EXPECT_DOUBLE_EQ(scaledH(r, col), 0.5 * H(r, col)) << c.label;
  }
}

TEST(ManifoldTable, VariantRoundTripKeepsTheValue) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Variable> v(c.make());
    // The copy has the kind and the scale but not the value, so a match afterwards can only come
    // through the variant. The tolerance leaves room for the kinds that normalise what they are
    // given.
    std::unique_ptr<Variable> copy(v->createLike());
    copy->fromVariant(v->toVariant());
    expectNear(copy->toVector(), v->toVector(), 1e-15, c.label);
  }
}


}  // namespace
