// Field-mapping measurements: residuals at known points and Jacobians against central
// differences over every variable's tangent coordinates, with scales other than 1.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fluxgrid/gorvmeasurements.h"
#include "kvcommon/kvexception.h"

using namespace QonGORV;
using qoncore::QuaternionVariable;
using qoncore::ScalarVariable;
using qoncore::UnitCircleVariable;
using qoncore::UnitSphereVariable;

namespace {

// The length follows from the list, which lets the wrong-length test below build references of two
// and four entries.
karvex::Vector vectorOf(std::initializer_list<double> values) {
  return karvex::Vector(static_cast<KvSize>(values.size()), values.begin());
}

karvex::Matrix matrixOf(KvSize r, KvSize c, std::initializer_list<double> values) {
  karvex::Matrix M(r, c);
  M.setFromArray(values.begin());
  return M;
}

/// Builds a measurement over fresh variables; the variable `moved` (or none when -1) is first
/// moved by an increment of h on tangent coordinate `coordinate`.
typedef std::function<qoncore::RadialCostFunction*(int moved, int coordinate, double h)> Factory;

// Steps along one tangent coordinate and leaves the others at zero. The step passes through the
// variable's own scale, so a difference quotient taken over h already includes it.
void moveVariable(qoncore::Variable* v, int coordinate, double h) {
  karvex::Vector dx(static_cast<KvSize>(v->tangentDimension()));
  dx[static_cast<KvSize>(coordinate)] = h;
  v->applyIncrement(dx, 0);
}

/// The measurement's Jacobian matches central differences of its residual.
void expectJacobianMatches(const Factory& make, double tol) {
  // Index -1 matches no variable, so this measurement stands at the point where the derivatives
  // are taken.
  qoncore::RadialCostFunction* base = make(-1, 0, 0.0);
  const int e = base->residualDimension(), d = base->tangentDimension();
  karvex::Vector r(e);
  karvex::Matrix J(e, d);
  base->residualAndJacobian(r, J);
  std::vector<int> dims;
  // The dimensions are copied out now because the variables no longer exist after the delete
  // below.
  for (qoncore::Variable* v : base->variables()) dims.push_back(v->tangentDimension());
  delete base;  // the only watcher: the variables go with it

  const double h = 1e-6;
  // The column count runs on across the variables in the order of variables(), so a Jacobian whose
  // blocks were swapped would fail even if the blocks themselves were right.
  int column = 0;
  for (int var = 0; var < static_cast<int>(dims.size()); ++var)
    for (int k = 0; k < dims[var]; ++k, ++column) {
      // Both sides are built from scratch, so no step is left over from an earlier coordinate, and
      // deleting a measurement frees its variables as well.
      qoncore::RadialCostFunction* plus = make(var, k, h);
      qoncore::RadialCostFunction* minus = make(var, k, -h);
      karvex::Vector rp(e), rm(e);
      karvex::Matrix unused(e, d);
      plus->residualAndJacobian(rp, unused);
      minus->residualAndJacobian(rm, unused);
      for (int i = 0; i < e; ++i)
        EXPECT_NEAR(J(i, column), (rp[i] - rm[i]) / (2.0 * h), tol) << "row " << i << " column " << column;
      delete plus;
      delete minus;
    }
  // Confirms that the variables' dimensions add up to the tangent dimension; without it, surplus
  // Jacobian columns would go unchecked.
  EXPECT_EQ(column, d);
}

karvex::Quaternion someRotation() {
  // The squares add up to 0.93, so the components need normalising before they describe a
  // rotation.
  karvex::Quaternion q(0.8, -0.3, 0.4, 0.2);
  q.normalize();
  return q;
}

// Returns a new variable that nobody owns yet; the measurement built on it takes it over and
// deletes it when it was the last watcher. The rotation and scalar helpers work the same way.
UnitSphereVariable* sphere(const karvex::Vector& v, double scale) {
  UnitSphereVariable* h = new UnitSphereVariable();
  h->setValue(v);
  h->setScale(scale);
  return h;
}

QuaternionVariable* rotation(const karvex::Quaternion& q, double scale) {
  QuaternionVariable* v = new QuaternionVariable(q);
  v->setScale(scale);
  return v;
}

ScalarVariable* scalar(double value, double scale) {
  ScalarVariable* v = new ScalarVariable(value);
  v->setScale(scale);
  return v;
}

// Moves v only if its position equals the requested one, and passes it through so that it can be
// used inside a constructor call. The template keeps the concrete type, and index must equal the
// variable's position in variables(), since the coordinate range is taken from there.
template <class V>
V* moved(V* v, int index, int which, int coordinate, double h) {
  if (index == which) moveVariable(v, coordinate, h);
  return v;
}

}  // namespace

TEST(DipAngleMeasurement, ResidualAndJacobianAtTheIdentity) {
  DipAngleMeasurement* m = new DipAngleMeasurement(vectorOf({0, 0, 1}), sphere(vectorOf({1, 0, 0}), 1.0),
                                                   scalar(0.5, 1.0), rotation(karvex::Quaternion(), 1.0));
  EXPECT_EQ(m->typeName(), "DipAngleMeasurement");
  // Two coordinates for the direction, one for the scalar and three for the rotation, in this
  // column order.
  EXPECT_EQ(m->tangentDimension(), 6);
  karvex::Vector r(1);
  karvex::Matrix J(1, 6);
  m->residualAndJacobian(r, J);
  // The direction (1, 0, 0) and the vertical (0, 0, 1) have product 0, and the scalar 0.5 is
  // subtracted from it.
  EXPECT_NEAR(r[0], -0.5, 1e-15);
  // Moving the direction towards z changes the product, which gives the 1. The scalar enters with
  // -1, and of the three rotation axes only y carries z onto x, so the entries beside it are zero.
  const double expected[6] = {0, 1, -1, 0, -1, 0};
  for (KvSize k = 0; k < 6; ++k) EXPECT_NEAR(J(0, k), expected[k], 1e-15) << k;
  delete m;
}

TEST(DipAngleMeasurement, JacobianMatchesNumericalDerivatives) {
  const karvex::Vector v = vectorOf({0.2, -0.5, 0.84});
  expectJacobianMatches(
      [&](int which, int k, double h) -> qoncore::RadialCostFunction* {
        // The scales 1.5, 2.0 and 0.7 all differ, so a column that lacks its scale or uses a
        // neighbour's is noticed.
        return new DipAngleMeasurement(v, moved(sphere(vectorOf({0.3, 0.9, -0.4}), 1.5), 0, which, k, h),
                                       moved(scalar(0.3, 2.0), 1, which, k, h),
                                       moved(rotation(someRotation(), 0.7), 2, which, k, h));
      },
      1e-8);
}

TEST(VerticalMeasurement2D, ResidualAtTheIdentity) {
  UnitCircleVariable* u = new UnitCircleVariable();
  u->setValue(vectorOf({1, 0}));
  VerticalMeasurement2D* m =
      new VerticalMeasurement2D(vectorOf({0.1, 0.2, 0.9}), u, scalar(0.0, 1.0), rotation(karvex::Quaternion(), 1.0));
  EXPECT_EQ(m->typeName(), "VerticalMeasurement2D");
  // One coordinate for the circle, one for the angle and three for the rotation.
  EXPECT_EQ(m->tangentDimension(), 5);
  karvex::Vector r(3);
  karvex::Matrix J(3, 5);
  m->residualAndJacobian(r, J);
  // At angle 0 and with no rotation the predicted vector is (1, 0, 0), and the residual is
  // prediction minus measurement: 1 - 0.1, 0 - 0.2 and 0 - 0.9.
  EXPECT_NEAR(r[0], 0.9, 1e-15);
  EXPECT_NEAR(r[1], -0.2, 1e-15);
  EXPECT_NEAR(r[2], -0.9, 1e-15);
  delete m;
}

TEST(VerticalMeasurement2D, JacobianMatchesNumericalDerivatives) {
  const karvex::Vector v = vectorOf({0.1, 0.3, 0.95});
  expectJacobianMatches(
      [&](int which, int k, double h) -> qoncore::RadialCostFunction* {
        UnitCircleVariable* u = new UnitCircleVariable();
        u->setValue(vectorOf({0.6, 0.8}));
        u->setScale(1.3);
        // The angle's scale is not 1, so a column missing it would show.
        return new VerticalMeasurement2D(v, moved(u, 0, which, k, h), moved(scalar(0.4, 0.5), 1, which, k, h),
                                         moved(rotation(someRotation(), 0.9), 2, which, k, h));
      },
      1e-8);
}

TEST(EllipseMeasurement, UnitSphereHasZeroResidualOnItsPoints) {
  // With A the identity, b zero and c = -1 the quadric is |x|^2 - 1. The rows (1, 0, 0) and (0.6,
  // 0.8, 0) lie on it, while (1, 2, 2) gives 9 - 1 = 8.
  qoncore::SymmetricMatrixVariable* A = new qoncore::SymmetricMatrixVariable();
  karvex::Matrix I(3, 3);
  I.setScaledIdentity(1.0);
  A->setValue(I);
  const karvex::Matrix X = matrixOf(3, 3, {1, 0, 0, 0.6, 0.8, 0, 1, 2, 2});
  EllipseMeasurement* m = new EllipseMeasurement(X, A, new qoncore::VectorVariable<3>(), scalar(-1.0, 1.0));
  EXPECT_EQ(m->typeName(), "EllipseMeasurement");
  EXPECT_EQ(m->residualDimension(), 3);
  // Six coordinates for the symmetric matrix, three for the linear term and one for the constant.
  EXPECT_EQ(m->tangentDimension(), 10);
  EXPECT_EQ(m->quadraticRows()(2, 5), 4.0);  // X(2, 2) X(2, 1)
  karvex::Vector r(3);
  karvex::Matrix J(3, 10);
  m->residualAndJacobian(r, J);
  EXPECT_NEAR(r[0], 0.0, 1e-15);
  EXPECT_NEAR(r[1], 0.0, 1e-15);
  EXPECT_NEAR(r[2], 8.0, 1e-15);
  delete m;
}

TEST(EllipseMeasurement, JacobianMatchesNumericalDerivativesIn3DAnd2D) {
  // Each sample row gives one residual entry, so this Jacobian is 4 x 10.
  const karvex::Matrix X3 = matrixOf(4, 3, {1.0, 0.5, -0.2, -0.3, 1.2, 0.8, 0.4, -0.9, 1.1, 2.0, 0.1, -0.7});
  expectJacobianMatches(
      [&](int which, int k, double h) -> qoncore::RadialCostFunction* {
        qoncore::SymmetricMatrixVariable* A = new qoncore::SymmetricMatrixVariable();
        A->setValue(matrixOf(3, 3, {1.2, 0.1, -0.3, 0.1, 0.8, 0.2, -0.3, 0.2, 1.5}));
        A->setScale(0.8);
        qoncore::VectorVariable<3>* b = new qoncore::VectorVariable<3>();
        b->setValue(vectorOf({0.3, -0.2, 0.5}));
        b->setScale(1.2);
        return new EllipseMeasurement(X3, moved(A, 0, which, k, h), moved(b, 1, which, k, h),
                                      moved(scalar(-0.7, 0.9), 2, which, k, h));
      },
      1e-7);

  // Two-column samples need a 2 x 2 matrix and a two-entry linear term, which leaves 3 + 2 + 1 = 6
  // coordinates.
  const karvex::Matrix X2 = matrixOf(3, 2, {1.0, 0.5, -0.3, 1.2, 0.4, -0.9});
  expectJacobianMatches(
      [&](int which, int k, double h) -> qoncore::RadialCostFunction* {
        qoncore::SymmetricMatrixVariable* A = new qoncore::SymmetricMatrixVariable();
        A->setValue(matrixOf(2, 2, {0.6, 0.1, 0.1, 0.4}));
        qoncore::VectorVariable<2>* b = new qoncore::VectorVariable<2>();
        b->setValue(vectorOf({0.3, -0.2}));
        return new EllipseMeasurement(X2, moved(A, 0, which, k, h), moved(b, 1, which, k, h),
                                      moved(scalar(-1.0, 1.0), 2, which, k, h));
      },
      1e-7);
}

// The one-pass evaluation against J^T J and J^T r formed from the full Jacobian, with scales
// other than 1, a scalar weight and a planar fit; the square-root form keeps the full factor.
TEST(EllipseMeasurement, EvaluationMatchesTheProductsOfTheFullJacobian) {
  struct Case {
    KvSize n;
    double covariance;
    bool squareRoot;
  };
  for (const Case& cs : {Case{3, 1.0, false}, Case{3, 0.25, false}, Case{2, 1.0, false}, Case{3, 0.5, true}}) {
    // Names the case in any failure message from this pass of the loop, where the line number
    // alone would not tell the cases apart.
    SCOPED_TRACE("n=" + std::to_string(cs.n) + " covariance=" + std::to_string(cs.covariance) +
                 " squareRoot=" + std::to_string(cs.squareRoot));
    // Seven samples differ from both tangent dimensions, 10 in 3-D and 6 in the plane, so the
    // shape checks below can tell a d x d matrix from a d x N factor.
    const KvSize N = 7;
    karvex::Matrix X(N, cs.n);
    // The sine gives scattered yet repeatable samples without a random generator.
    for (KvSize i = 0; i < N; ++i)
      for (KvSize k = 0; k < cs.n; ++k) X(i, k) = std::sin(1.0 + 3.0 * static_cast<double>(i) + static_cast<double>(k));
    qoncore::SymmetricMatrixVariable* A = new qoncore::SymmetricMatrixVariable();
    // The base pointer lets one constructor call serve both branches; the length of b and the size
    // of A must equal the number of columns of X.
    qoncore::GenericVectorVariable* b;
    if (cs.n == 3) {
      A->setValue(matrixOf(3, 3, {1.2, 0.1, -0.3, 0.1, 0.8, 0.2, -0.3, 0.2, 1.5}));
      qoncore::VectorVariable<3>* b3 = new qoncore::VectorVariable<3>();
      b3->setValue(vectorOf({0.3, -0.2, 0.5}));
      b = b3;
    } else {
      A->setValue(matrixOf(2, 2, {0.6, 0.1, 0.1, 0.4}));
      qoncore::VectorVariable<2>* b2 = new qoncore::VectorVariable<2>();
      b2->setValue(vectorOf({0.3, -0.2}));
      b = b2;
    }
    A->setScale(0.8);
    b->setScale(1.2);
    EllipseMeasurement* m = new EllipseMeasurement(X, A, b, scalar(-0.7, 0.9));
    // A single 1 x 1 covariance applies to the N residual entries alike.
    karvex::Matrix C(1, 1);
    C(0, 0) = cs.covariance;
    m->setCovariance(C);
    // Covariance and mode have to be set before evaluate, which forms the residual, cost, gradient
    // and Hessian from them.
    m->setSquareRootMode(cs.squareRoot);
    m->evaluate();

    const KvSize d = static_cast<KvSize>(m->tangentDimension());
    karvex::Vector r(N);
    karvex::Matrix J(N, d);
    // This call returns residual and Jacobian without the weight, so the loops below apply w
    // themselves and form an independent reference.
    m->residualAndJacobian(r, J);
    // A covariance of 0.25 gives w = 4. The stored residual carries w once, while cost, gradient
    // and the full Hessian carry w * w = 16.
    const double w = 1.0 / cs.covariance;
    double cost = 0.0;
    for (KvSize i = 0; i < N; ++i) {
      EXPECT_NEAR(m->residual()[i], w * r[i], 1e-13);
      cost += 0.5 * w * w * r[i] * r[i];
    }
    EXPECT_NEAR(m->cost(), cost, 1e-12);
    for (KvSize j = 0; j < d; ++j) {
      double g = 0.0;
      for (KvSize i = 0; i < N; ++i) g += w * w * J(i, j) * r[i];
      EXPECT_NEAR(m->gradient()[j], g, 1e-12) << "gradient " << j;
    }
    // In square-root mode hessian() holds the factor w J^T with one column per sample, not the
    // product. Cost and gradient keep the same values in both modes.
    if (cs.squareRoot) {
      ASSERT_EQ(m->hessian().cols(), N);
      for (KvSize j = 0; j < d; ++j)
        for (KvSize i = 0; i < N; ++i) EXPECT_NEAR(m->hessian()(j, i), w * J(i, j), 1e-13);
    } else {
      ASSERT_EQ(m->hessian().rows(), d);
      ASSERT_EQ(m->hessian().cols(), d);
      for (KvSize j = 0; j < d; ++j)
        for (KvSize k = 0; k < d; ++k) {
          double h = 0.0;
          for (KvSize i = 0; i < N; ++i) h += w * w * J(i, j) * J(i, k);
          EXPECT_NEAR(m->hessian()(j, k), h, 1e-12) << "hessian " << j << "," << k;
        }
    }
    delete m;
  }
}

TEST(MagneticMeasurement, IdentityMapOfTheDirectionItselfHasZeroResidual) {
  const karvex::Vector m = vectorOf({0.48, 0.6, 0.64});
  karvex::Matrix I(3, 3);
  I.setScaledIdentity(1.0);
  // The identity map sends the reading onto itself and the offset starts at zero, so choosing the
  // reading as the direction cancels the residual. The components 0.48, 0.6 and 0.64 already have
  // unit length.
  MagneticMeasurement* meas = new MagneticMeasurement(m, sphere(m, 1.0), new qoncore::GORVMatrixVariable(I),
                                                      new qoncore::VectorVariable<3>());
  EXPECT_EQ(meas->typeName(), "MagneticMeasurement");
  EXPECT_EQ(meas->residualDimension(), 3);
  EXPECT_EQ(meas->tangentDimension(), 2 + 9 + 3);
  karvex::Vector r(3);
  karvex::Matrix J(3, 14);
  meas->residualAndJacobian(r, J);
  for (KvSize i = 0; i < 3; ++i) EXPECT_NEAR(r[i], 0.0, 1e-15);
  delete meas;

  // A planar map has two residual entries.
  UnitCircleVariable* u = new UnitCircleVariable();
  u->setValue(vectorOf({0.6, 0.8}));
  // A new planar map has its three coordinates at zero, so the mapped reading vanishes and the
  // residual is minus the circle direction.
  MagneticMeasurement* planar =
      new MagneticMeasurement(m, u, new MatrixVariable2D(), new qoncore::VectorVariable<2>());
  EXPECT_EQ(planar->residualDimension(), 2);
  // One coordinate for the circle, three for the planar map and two for the offset.
  EXPECT_EQ(planar->tangentDimension(), 1 + 3 + 2);
  karvex::Vector r2(2);
  karvex::Matrix J2(2, 6);
  planar->residualAndJacobian(r2, J2);
  EXPECT_NEAR(r2[0], -0.6, 1e-15);
  EXPECT_NEAR(r2[1], -0.8, 1e-15);
  delete planar;
}

TEST(MagneticMeasurement, JacobianMatchesNumericalDerivativesIn3DAnd2D) {
  const karvex::Vector m = vectorOf({0.7, -1.3, 0.4});
  expectJacobianMatches(
      [&](int which, int k, double h) -> qoncore::RadialCostFunction* {
        // An unsymmetric map makes a mix-up of rows and columns visible, which the identity used
        // above would hide.
        qoncore::GORVMatrixVariable* D =
            new qoncore::GORVMatrixVariable(matrixOf(3, 3, {1.1, 0.2, -0.1, 0.05, 0.9, 0.3, -0.2, 0.1, 1.3}));
        D->setScale(0.6);
        qoncore::VectorVariable<3>* o = new qoncore::VectorVariable<3>();
        o->setValue(vectorOf({0.2, -0.1, 0.3}));
        o->setScale(1.4);
        return new MagneticMeasurement(m, moved(sphere(vectorOf({0.5, 0.5, 0.7}), 1.2), 0, which, k, h),
                                       moved(D, 1, which, k, h), moved(o, 2, which, k, h));
      },
      1e-8);

  expectJacobianMatches(
      [&](int which, int k, double h) -> qoncore::RadialCostFunction* {
        UnitCircleVariable* u = new UnitCircleVariable();
        u->setValue(vectorOf({-0.28, 0.96}));
        u->setScale(0.8);
        // The tilted normal makes the third column of the map nonzero, so the third reading
        // component contributes to the derivatives by the map's coordinates.
        MatrixVariable2D* D =
            new MatrixVariable2D(matrixOf(2, 3, {1.2, -0.2, 0, 0, 0.9, 0}), karvex::VectorF<3>(vectorOf({0.2, -0.3, 0.9})));
        D->setScale(1.1);
        qoncore::VectorVariable<2>* o = new qoncore::VectorVariable<2>();
        o->setValue(vectorOf({0.1, 0.4}));
        return new MagneticMeasurement(m, moved(u, 0, which, k, h), moved(D, 1, which, k, h), moved(o, 2, which, k, h));
      },
      1e-8);
}

TEST(Measurements, AReferenceOfTheWrongLengthIsRefusedAndLeavesTheVariablesAlive) {
  struct Case {
    std::string name;
    std::function<void(const KvVector&)> build;
  };
  // The builders share these variables, which works because a refused construction must not
  // register with them.
  UnitSphereVariable* h = new UnitSphereVariable();
  ScalarVariable* c = new ScalarVariable();
  QuaternionVariable* q = new QuaternionVariable();
  UnitCircleVariable* u = new UnitCircleVariable();
  qoncore::GORVMatrixVariable* D = new qoncore::GORVMatrixVariable(karvex::Matrix(3, 3));
  qoncore::VectorVariable<3>* o = new qoncore::VectorVariable<3>();
  const std::vector<Case> cases = {
      {"dip", [&](const KvVector& v) { new DipAngleMeasurement(v, h, c, q); }},
      {"vertical", [&](const KvVector& v) { new VerticalMeasurement2D(v, u, c, q); }},
      {"magnetic", [&](const KvVector& v) { new MagneticMeasurement(v, h, D, o); }},
  };
  for (const Case& t : cases) {
    // Lengths 2 and 4 lie on either side of the required 3, and each has its own message.
    for (const auto& reference : {std::make_pair(vectorOf({1, 2}), std::string("Source vector too small")),
                                  std::make_pair(vectorOf({1, 2, 3, 4}), std::string("Source vector too large"))}) {
      try {
        // The constructor is expected to throw here; the new expression then releases the
        // measurement's memory itself, so nothing has to be deleted.
        t.build(reference.first);
        ADD_FAILURE() << t.name << ": no exception";
      } catch (const KvException& e) {
        EXPECT_EQ(e.code(), 256) << t.name;
        EXPECT_EQ(std::string(e.what()), "karvex::VectorF<3>::VectorF " + reference.second) << t.name;
      }
    }
  }
  // Nothing watches the variables: they are still ours to delete.
  for (qoncore::Variable* v : std::vector<qoncore::Variable*>{h, c, q, u, D, o}) {
    // An empty watcher list shows that no half-built measurement still refers to the variable, so
    // the delete below is the only one.
    EXPECT_TRUE(v->watchers().empty());
    delete v;
  }
}

TEST(Measurements, KroneckerHelpers) {
  const karvex::Vector k = kroneckerVector(vectorOf({1, 2}), vectorOf({3, 4, 5}));
  ASSERT_EQ(k.size(), 6u);
  // Entry i * 3 + j is a[i] b[j], so index 4 means i = 1, j = 1 and gives 2 * 4 = 8.
  EXPECT_EQ(k[4], 8.0);  // a[1] b[1]
  // Row i of the result is the Kronecker product of row i of both inputs, so the row counts must
  // agree and the column counts multiply to 2 * 3 = 6.
  const karvex::Matrix R = rowwiseKronecker(matrixOf(2, 2, {1, 2, 3, 4}), matrixOf(2, 3, {1, 0, -1, 2, 5, 7}));
  ASSERT_EQ(R.rows(), 2u);
  ASSERT_EQ(R.cols(), 6u);
  EXPECT_EQ(R(1, 3 + 2), 4.0 * 7.0);  // M(1, 1) N(1, 2)
  EXPECT_EQ(R(0, 2), -1.0);           // M(0, 0) N(0, 2)
}
