// Cost functions: whitening, gradient and Hessian against finite differences, the kernel rule at
// the break points of robust kernels, and the square-root mode.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "kvcommon/kvexception.h"
#include "qoncore/costfunction.h"
#include "qoncore/euclideanvariables.h"
#include "qoncore/rotationvariables.h"

using namespace qoncore;

namespace {

karvex::Matrix mat(KvSize rows, KvSize cols, std::initializer_list<double> values) {
  karvex::Matrix m(rows, cols);
  // The numbers are taken row by row, and nothing compares the length of the list with rows *
  // cols, so the caller has to supply exactly that many.
  m.setFromArray(std::data(values));
  return m;
}

// Kernels the framework leaves to its users; here to check the kernel rule.
class HuberCost : public RadialCostFunction {
 public:
  double threshold = 0.5;
  void kernel(double* cost, double* d1, double* d2, double s) override {
    // The kernel receives the squared residual norm s, so the threshold, which is a norm, is
    // squared for the comparison.
    const double k = threshold;
    if (s <= k * k) {
      *cost = s;
      *d1 = 1.0;
      *d2 = 0.0;
    } else {
      // Value and slope join at s = k^2, where the cost is 2k^2 - k^2 = k^2 and d1 is 1. For k =
      // 0.5 and s = 1 the cost is 0.75, d1 is 0.5 and d2 is -0.25.
      const double r = std::sqrt(s);
      *cost = 2.0 * k * r - k * k;
      *d1 = k / r;
      *d2 = -0.5 * k / (s * r);
    }
  }
};

class CauchyCost : public RadialCostFunction {
 public:
  double c2 = 1.0;  // the break point of the curvature term lies at s = c2
  void kernel(double* cost, double* d1, double* d2, double s) override {
    // Here 2 d1 + 4 s d2 equals 2/u - 4s/(c2 u^2), which is positive exactly while s < c2. At s =
    // c2 = 1, u is 2 and the two parts are 1 and -1.
    const double u = 1.0 + s / c2;
    *cost = c2 * std::log(u);
    *d1 = 1.0 / u;
    *d2 = -1.0 / (c2 * u * u);
  }
};

// r = R(q) (a x) - target: nonlinear in all three variables.
class RotatedScaledVector : public RadialCostFunction3<VectorVariable<3>, ScalarVariable, QuaternionVariable> {
 public:
  RotatedScaledVector(VectorVariable<3>* x, ScalarVariable* a, QuaternionVariable* q)
      : RadialCostFunction3(x, a, q), target(3) {
    target[0] = 0.2;
    target[1] = -0.5;
    target[2] = 1.0;
  }
  std::string typeName() const override { return "RotatedScaledVector"; }
  int residualDimension() const override { return 3; }
  // The Jacobian columns follow the constructor's variable order: 0 to 2 for x, 3 for a and 4 to 6
  // for the rotation step of q. The step dx in buildRotated uses the same layout.
  void typedResidualAndJacobian(VectorVariable<3>* x, ScalarVariable* a, QuaternionVariable* q, KvVector& r,
                                KvMatrix& J) override {
    karvex::Matrix R(3, 3);
    R.setFromQuaternion(q->value());
    karvex::Vector ax(3), rotated(3);
    ax.setScaled(a->value(), x->value());
    rotated.setProduct(R, ax);
    for (KvSize i = 0; i < 3; ++i) r[i] = rotated[i] - target[i];
    // The derivative by a is R x without the factor a, so it cannot be taken from rotated, which
    // has a in it.
    karvex::Vector Rx(3);
    Rx.setProduct(R, x->value());
    karvex::Matrix K(3, 3);
    // rotatedVectorJacobian already includes the scale of q, so K is copied as it is, while the x
    // and a columns get their scale here.
    q->rotatedVectorJacobian(K, ax);
    for (KvSize i = 0; i < 3; ++i) {
      for (KvSize j = 0; j < 3; ++j) {
        J(i, j) = a->value() * R(i, j) * x->scale();
        J(i, 4 + j) = K(i, j);
      }
      J(i, 3) = Rx[i] * a->scale();
    }
  }
  karvex::Vector target;
};

// r = A x + B y + c z - b: linear, so J^T J and the kernel terms are the exact Hessian.
template <class Kernel>
class LinearResidual : public RadialCostFunction3<VectorVariable<3>, VectorVariable<2>, ScalarVariable, Kernel> {
 public:
  // The base depends on the template parameter, so its short name is not found by plain lookup;
  // the typedef gives the constructor a name to call.
  typedef RadialCostFunction3<VectorVariable<3>, VectorVariable<2>, ScalarVariable, Kernel> Base;
  LinearResidual(VectorVariable<3>* x, VectorVariable<2>* y, ScalarVariable* z) : Base(x, y, z) {}
  std::string typeName() const override { return "LinearResidual"; }
  int residualDimension() const override { return 2; }
  void typedResidualAndJacobian(VectorVariable<3>* x, VectorVariable<2>* y, ScalarVariable* z, KvVector& r,
                                KvMatrix& J) override {
    // In a row of A, entries 0 to 2 multiply x, 3 and 4 multiply y, and 5 multiplies z. The
    // Jacobian keeps these columns and multiplies them by the scale of the variable concerned.
    const double A[2][6] = {{1.0, -0.5, 0.25, 2.0, 0.0, 1.0}, {0.5, 1.5, -1.0, 0.0, -1.0, 0.5}};
    const double b[2] = {0.3, -0.2};
    for (KvSize i = 0; i < 2; ++i) {
      r[i] = A[i][0] * x->value()[0] + A[i][1] * x->value()[1] + A[i][2] * x->value()[2] +
             A[i][3] * y->value()[0] + A[i][4] * y->value()[1] + A[i][5] * z->value() - b[i];
      for (KvSize j = 0; j < 3; ++j) J(i, j) = A[i][j] * x->scale();
      for (KvSize j = 0; j < 2; ++j) J(i, 3 + j) = A[i][3 + j] * y->scale();
      J(i, 5) = A[i][5] * z->scale();
    }
  }
};

// Builds a fresh cost function on fresh variables moved by the tangent step dx, evaluates it, and
// hands it to `inspect`. Deleting the cost function takes its variables with it (it is their only
// watcher).
using Inspect = std::function<void(RadialCostFunction&)>;
using Builder = std::function<RadialCostFunction*(const karvex::Vector& dx)>;

RadialCostFunction* buildRotated(const karvex::Vector& dx, const karvex::Matrix* covariance) {
  VectorVariable<3>* x = new VectorVariable<3>();
  karvex::Vector x0(3);
  x0[0] = 0.7;
  x0[1] = -0.3;
  x0[2] = 1.1;
  x->setValue(x0);
  // Scales other than 1, here and for a below, make a scale factor that is missing or applied
  // twice show up in the comparison with differences.
  x->setScale(0.5);
  ScalarVariable* a = new ScalarVariable(1.3);
  a->setScale(2.0);
  karvex::Quaternion q0;
  double w[3] = {0.4, 1.0, -0.6};
  q0.setFromRotationVector(karvex::Vector(w, 3, 0), true);
  QuaternionVariable* q = new QuaternionVariable(q0);
  // The variables are rebuilt at the same base point on every call and moved by one single
  // increment. The differences therefore measure derivatives at step zero, which matters for the
  // curved rotation variable.
  x->applyIncrement(dx, 0);
  a->applyIncrement(dx, 3);
  q->applyIncrement(dx, 4);
  RotatedScaledVector* cost = new RotatedScaledVector(x, a, q);
  // Without a covariance the cost function keeps its initial weight, a 1 by 1 matrix holding 1, as
  // the singular covariance test checks.
  if (covariance) cost->setCovariance(*covariance);
  return cost;
}

template <class Kernel>
RadialCostFunction* buildLinear(const karvex::Vector& dx, double spread, std::function<void(Kernel&)> configure) {
  VectorVariable<3>* x = new VectorVariable<3>();
  karvex::Vector x0(3);
  // A larger spread moves x and z away from zero in fixed proportion, which lets a test choose
  // which side of a kernel's break point the residual falls on.
  x0[0] = spread;
  x0[1] = -0.5 * spread;
  x0[2] = 0.25 * spread;
  x->setValue(x0);
  VectorVariable<2>* y = new VectorVariable<2>();
  y->setScale(0.5);
  ScalarVariable* z = new ScalarVariable(0.1 * spread);
  x->applyIncrement(dx, 0);
  y->applyIncrement(dx, 3);
  z->applyIncrement(dx, 5);
  LinearResidual<Kernel>* cost = new LinearResidual<Kernel>(x, y, z);
  // The kernel's parameters are set before the first evaluation; the callback sees the object
  // through its Kernel base.
  configure(*cost);
  return cost;
}

void evaluated(const Builder& build, const karvex::Vector& dx, const Inspect& inspect) {
  RadialCostFunction* cost = build(dx);
  cost->evaluate();
  inspect(*cost);
  // The object is gone after this, so an inspect callback has to copy what it wants to keep.
  delete cost;
}

// Central differences of cost (first and second order) and of the whitened residual.
struct Differences {
  karvex::Vector gradient;
  karvex::Matrix hessian;
  karvex::Matrix residualJacobian;
};

Differences differences(const Builder& build, int d, int e) {
  Differences out{karvex::Vector(d), karvex::Matrix(d, d), karvex::Matrix(e, d)};
  // The second difference divides by a step squared, so it needs the wider step: round-off near
  // 1e-16 becomes about 1e-8 with 1e-4, but would become about 1e-4 with 1e-6.
  const double h = 1e-6, h2 = 1e-4;
  auto costAt = [&](const karvex::Vector& dx) {
    double c = 0.0;
    evaluated(build, dx, [&](RadialCostFunction& f) { c = f.cost(); });
    return c;
  };
  for (int j = 0; j < d; ++j) {
    karvex::Vector plus(d), minus(d);
    plus[j] = h;
    minus[j] = -h;
    karvex::Vector rp(e), rm(e);
    double cp = 0.0, cm = 0.0;
    evaluated(build, plus, [&](RadialCostFunction& f) {
      cp = f.cost();
      rp = f.residual();
    });
    evaluated(build, minus, [&](RadialCostFunction& f) {
      cm = f.cost();
      rm = f.residual();
    });
    out.gradient[j] = (cp - cm) / (2 * h);
    for (int i = 0; i < e; ++i) out.residualJacobian(i, j) = (rp[i] - rm[i]) / (2 * h);
    for (int k = 0; k < d; ++k) {
      karvex::Vector pp(d), pm(d), mp(d), mm(d);
      // The shifts are added rather than assigned so that j = k works too: pp then holds 2 h2, mm
      // holds -2 h2, and pm and mp are back at zero. The formula becomes the usual second
      // difference with step 2 h2.
      pp[j] += h2;
      pp[k] += h2;
      pm[j] += h2;
      pm[k] -= h2;
      mp[j] -= h2;
      mp[k] += h2;
      mm[j] -= h2;
      mm[k] -= h2;
      out.hessian(j, k) = (costAt(pp) - costAt(pm) - costAt(mp) + costAt(mm)) / (4 * h2 * h2);
    }
  }
  return out;
}

void expectMatrixNear(const KvMatrix& a, const KvMatrix& b, double tolerance, const std::string& what) {
  // The shapes are asserted because the loops index b with a's bounds. A failed assertion leaves
  // this helper but not the calling test.
  ASSERT_EQ(a.rows(), b.rows()) << what;
  ASSERT_EQ(a.cols(), b.cols()) << what;
  for (KvSize i = 0; i < a.rows(); ++i)
    for (KvSize j = 0; j < a.cols(); ++j)
      EXPECT_NEAR(a(i, j), b(i, j), tolerance * std::fmax(1.0, std::fabs(b(i, j)))) << what << " (" << i << ", " << j << ")";
}

TEST(GaussianCost, WhitenedResidualGradientAndHessianMatchFiniteDifferences) {
  const karvex::Matrix full = mat(3, 3, {0.5, 0.1, 0.0, 0.1, 0.4, -0.05, 0.0, -0.05, 0.3});
  const karvex::Matrix scalar = mat(1, 1, {0.04});
  // The three cases are no covariance, a single number applied to the whole residual, and a full
  // matrix. The cast gives the list one common pointer type.
  for (const karvex::Matrix* covariance : {static_cast<const karvex::Matrix*>(nullptr), &scalar, &full}) {
    const Builder build = [covariance](const karvex::Vector& dx) { return buildRotated(dx, covariance); };
    const Differences fd = differences(build, 7, 3);
    evaluated(build, karvex::Vector(7), [&](RadialCostFunction& f) {
      EXPECT_EQ(f.tangentDimension(), 7);
      EXPECT_EQ(f.variables().size(), 3u);
      // Cost, gradient and Hessian of the quadratic kernel in the whitened residual r and J.
      double rr = 0.0;
      for (KvSize i = 0; i < 3; ++i) rr += f.residual()[i] * f.residual()[i];
      EXPECT_DOUBLE_EQ(f.cost(), 0.5 * rr);
      karvex::Vector expectedGradient(7);
      // The residual and its differenced Jacobian are both whitened already, so J^T r needs no
      // further weight.
      expectedGradient.setTransposeProduct(fd.residualJacobian, f.residual());
      karvex::Matrix JtJ(7, 7);
      JtJ.setProductAtB(fd.residualJacobian, fd.residualJacobian);
      for (KvSize j = 0; j < 7; ++j) {
        // The gradient is checked along two routes: against differences of the cost, and against
        // J^T r. The first ties it to the cost, the second to the residual.
        EXPECT_NEAR(f.gradient()[j], fd.gradient[j], 1e-6 * std::fmax(1.0, std::fabs(fd.gradient[j])));
        EXPECT_NEAR(f.gradient()[j], expectedGradient[j], 1e-6 * std::fmax(1.0, std::fabs(expectedGradient[j])));
      }
      // The comparison is with J^T J and not with fd.hessian, because the residual is nonlinear
      // and the Hessian leaves out its second derivatives.
      expectMatrixNear(f.hessian(), JtJ, 1e-6, "J^T J");
      EXPECT_EQ(f.description(), "");
    });
  }
}

TEST(GaussianCost, FullWeightIsTheInverseCovarianceItself) {
  const karvex::Matrix C = mat(3, 3, {2.0, 0.5, 0.0, 0.5, 1.0, 0.0, 0.0, 0.0, 4.0});
  karvex::Vector raw(3);
  // A run without covariance has unit weight, so its residual is the raw one that the weighted run
  // is compared with.
  evaluated([](const karvex::Vector& dx) { return buildRotated(dx, nullptr); }, karvex::Vector(7),
            [&](RadialCostFunction& f) { raw = f.residual(); });
  evaluated([&](const karvex::Vector& dx) { return buildRotated(dx, &C); }, karvex::Vector(7),
            [&](RadialCostFunction& f) {
              karvex::Matrix W(3, 3);
              W.setInverseOf(C);
              karvex::Vector expected(3);
              // The expected residual is C^-1 r, not a square root of C^-1 times r, so the cost
              // weighs r with the square of the inverse covariance.
              expected.setProduct(W, raw);
              for (KvSize i = 0; i < 3; ++i) EXPECT_NEAR(f.residual()[i], expected[i], 1e-14);
              expectMatrixNear(f.weight(), W, 1e-15, "weight");
            });
}

TEST(GaussianCost, ScalarCovarianceScalesTheCostByItsInverseSquared) {
  double plain = 0.0;
  karvex::Vector raw(3);
  evaluated([](const karvex::Vector& dx) { return buildRotated(dx, nullptr); }, karvex::Vector(7),
            [&](RadialCostFunction& f) {
              plain = f.cost();
              raw = f.residual();
            });
  const karvex::Matrix C = mat(1, 1, {0.0009});
  evaluated([&](const karvex::Vector& dx) { return buildRotated(dx, &C); }, karvex::Vector(7),
            [&](RadialCostFunction& f) {
              EXPECT_NEAR(f.weight()(0, 0), 1111.111111111111, 1e-9);
              for (KvSize i = 0; i < 3; ++i) EXPECT_NEAR(f.residual()[i], raw[i] / 0.0009, 1e-9);
              // The residual grows by 1/0.0009 and the cost by its square, about 1234568. The
              // absolute tolerance of 1e-3 is thus a relative one of about 1e-9.
              EXPECT_NEAR(f.cost() / plain, 1.0 / (0.0009 * 0.0009), 1e-3);
            });
}

TEST(GaussianCost, SingularCovarianceThrowsAndKeepsTheWeight) {
  RadialCostFunction* cost = buildRotated(karvex::Vector(7), nullptr);
  // The second row is twice the first and the determinant is 4 - 4 = 0, so there is no inverse.
  const karvex::Matrix singular = mat(2, 2, {1, 2, 2, 4});
  EXPECT_THROW(cost->setCovariance(singular), KvException);
  EXPECT_EQ(cost->weight().rows(), 1u);
  EXPECT_EQ(cost->weight()(0, 0), 1.0);
  // A weight of the wrong size is a clear error at evaluation, not a read past the residual.
  cost->setCovariance(mat(2, 2, {1, 0, 0, 1}));
  EXPECT_THROW(cost->evaluate(), KvException);
  delete cost;
}

TEST(GaussianCost, SquareRootModeLeavesTheTransposedJacobian) {
  const Builder build = [](const karvex::Vector& dx) { return buildRotated(dx, nullptr); };
  double cost = 0.0;
  karvex::Vector gradient(7);
  karvex::Matrix hessian(7, 7);
  evaluated(build, karvex::Vector(7), [&](RadialCostFunction& f) {
    cost = f.cost();
    gradient = f.gradient();
    hessian = f.hessian();
  });
  RadialCostFunction* f = build(karvex::Vector(7));
  f->setSquareRootMode(true);
  f->evaluate();
  // Exact equality is asked for: switching the mode may change the form of the Hessian, but not a
  // single bit of cost or gradient.
  EXPECT_EQ(f->cost(), cost);
  for (KvSize j = 0; j < 7; ++j) EXPECT_EQ(f->gradient()[j], gradient[j]);
  ASSERT_EQ(f->hessian().rows(), 7u);
  ASSERT_EQ(f->hessian().cols(), 3u);
  karvex::Matrix product(7, 7);
  // In this mode hessian() is the 7 by 3 factor S, and for the quadratic kernel S S^T has to give
  // back the J^T J of the normal mode.
  product.setProductABt(f->hessian(), f->hessian());
  expectMatrixNear(product, hessian, 1e-12, "S S^T");
  // Back to the normal mode: the Hessian takes its square shape again.
  f->setSquareRootMode(false);
  f->evaluate();
  EXPECT_EQ(f->hessian().cols(), 7u);
  delete f;
}

// With a linear residual the kernel rule gives the exact Hessian while 2 rho' + 4 s rho'' > 0,
// and the Gauss-Newton part 2 rho' J^T J alone beyond the break point.
TEST(RobustKernels, CauchyCurvatureTermStopsAtTheBreakPoint) {
  struct Point {
    double spread;
    bool curvature;
  };
  // With c2 = 1: s is about 0.12 at spread 0.3 (below), about 2.9 at spread 1.8 (beyond).
  for (const Point& point : {Point{0.3, true}, Point{1.8, false}}) {
    const Builder build = [&](const karvex::Vector& dx) {
      return buildLinear<CauchyCost>(dx, point.spread, [](CauchyCost&) {});
    };
    const Differences fd = differences(build, 6, 2);
    evaluated(build, karvex::Vector(6), [&](RadialCostFunction& f) {
      double s = 0.0;
      for (KvSize i = 0; i < 2; ++i) s += f.residual()[i] * f.residual()[i];
      // This guards the choice of spread: with c2 = 1 the point must lie on the intended side of
      // the break point, or the wrong Hessian would be expected below.
      ASSERT_EQ(s < 1.0, point.curvature) << "s = " << s;
      for (KvSize j = 0; j < 6; ++j) EXPECT_NEAR(f.gradient()[j], fd.gradient[j], 1e-7);
      karvex::Matrix gaussNewton(6, 6);
      gaussNewton.setProductAtB(fd.residualJacobian, fd.residualJacobian);
      double cost = 0.0, d1 = 0.0, d2 = 0.0;
      // The cast holds because the builder made a LinearResidual with CauchyCost as its kernel
      // base. The call supplies d1 for the Gauss-Newton part.
      static_cast<CauchyCost&>(f).kernel(&cost, &d1, &d2, s);
      // The factor 2 comes from s = r^T r, whose gradient is 2 J^T r. With the plain quadratic
      // cost 0.5 s, d1 is 0.5 and the factor becomes 1.
      for (KvSize i = 0; i < 6; ++i)
        for (KvSize j = 0; j < 6; ++j) gaussNewton(i, j) *= 2.0 * d1;
      expectMatrixNear(f.hessian(), point.curvature ? fd.hessian : gaussNewton, 1e-5, "Cauchy Hessian");
    });
  }
}

TEST(RobustKernels, HuberAtItsThreshold) {
  // The threshold is placed right at the residual norm, then just below and above it: the
  // gradient follows the cost on both sides and, beyond it, 2 d1 + 4 s d2 = 0 keeps the
  // curvature term out.
  double s0 = 0.0;
  // With so large a threshold the kernel stays in its quadratic branch, where the cost is s
  // itself, so cost() delivers the squared residual norm.
  evaluated([](const karvex::Vector& dx) { return buildLinear<HuberCost>(dx, 1.0, [](HuberCost& c) { c.threshold = 1e9; }); },
            karvex::Vector(6), [&](RadialCostFunction& f) { s0 = f.cost(); });
  // Factor 1.01 puts the threshold above the residual norm, so the quadratic branch applies; 0.99
  // puts it below, so the linear one does.
  for (double factor : {1.01, 0.99}) {
    const double threshold = std::sqrt(s0) * factor;
    const Builder build = [threshold](const karvex::Vector& dx) {
      return buildLinear<HuberCost>(dx, 1.0, [threshold](HuberCost& c) { c.threshold = threshold; });
    };
    const Differences fd = differences(build, 6, 2);
    evaluated(build, karvex::Vector(6), [&](RadialCostFunction& f) {
      for (KvSize j = 0; j < 6; ++j) EXPECT_NEAR(f.gradient()[j], fd.gradient[j], 1e-7) << "factor " << factor;
      karvex::Matrix gaussNewton(6, 6);
      gaussNewton.setProductAtB(fd.residualJacobian, fd.residualJacobian);
      // Inside the threshold the slope is 1 and the expected Hessian is 2 J^T J. Outside, d1 is
      // threshold / norm = 0.99, which gives 1.98 J^T J.
      const double d1 = factor > 1.0 ? 1.0 : threshold / std::sqrt(s0);
      for (KvSize i = 0; i < 6; ++i)
        for (KvSize j = 0; j < 6; ++j) gaussNewton(i, j) *= 2.0 * d1;
      expectMatrixNear(f.hessian(), gaussNewton, 1e-5, "Huber Hessian");
    });
  }
}

TEST(RadialCostFunction3, SameVariableTwiceIsListedTwiceAndWatchedOnce) {
  struct Sum : RadialCostFunction3<ScalarVariable, ScalarVariable, ScalarVariable> {
    using RadialCostFunction3::RadialCostFunction3;
    std::string typeName() const override { return "Sum"; }
    int residualDimension() const override { return 1; }
    void typedResidualAndJacobian(ScalarVariable* a, ScalarVariable* b, ScalarVariable* c, KvVector& r,
                                  KvMatrix& J) override {
      r[0] = a->value() + b->value() + c->value();
      // The Jacobian has one column per argument, so a variable passed twice keeps two columns and
      // its derivatives are not merged.
      J(0, 0) = J(0, 1) = J(0, 2) = 1.0;
    }
  };
  ScalarVariable* a = new ScalarVariable(1.0);
  ScalarVariable* b = new ScalarVariable(2.0);
  Sum* sum = new Sum(a, a, b);
  EXPECT_EQ(sum->variables().size(), 3u);
  EXPECT_EQ(sum->variables()[1], a);
  // The variable's own list names the cost function once although two arguments refer to it, so
  // deleting the cost function ends a single link.
  EXPECT_EQ(a->costFunctions().size(), 1u);
  EXPECT_EQ(sum->tangentDimension(), 3);
  EXPECT_EQ(sum->firstVariable(), a);
  sum->evaluate();
  // The residual is 1 + 1 + 2 = 4, because a enters twice, and half its square is 8.
  EXPECT_EQ(sum->cost(), 0.5 * 16.0);
  delete sum;  // a and b go with it
}

}  // namespace
