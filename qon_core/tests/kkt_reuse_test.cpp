// The sparse Newton step's reuse: the triplet map writes the same KKT system as the triplet
// builders, and a solve of an unchanged pattern neither analyses nor maps again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "problem_fixtures.h"
#include "qon_solver/solver.h"
#include "qoncore/problem.h"
#include "qoncore/stagesolver.h"

using namespace qoncore;
using namespace qoncore_test;

namespace {

// Checks that the fast route to the sparse KKT system equals the slow one bit for bit, and that
// repeated solves reuse earlier work. Small problems are assembled once through the triplet map
// and once through the builders, then compared in structure, values and right-hand side. Solves of
// a nonlinear chain are then repeated from the same start while counters for map builds, analyses
// and reused analyses are watched. Those counters accumulate over the life of a problem and its
// solver, so the expected numbers depend on the order of the solves.
bool sameBits(const double* a, const double* b, size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

/// x y = target, with the Hessian [0 1; 1 0] so that the multiplier-weighted block is nonzero.
class ProductConstraint : public EqualityConstraint {
 public:
  // All three results get their size here, since eval() refuses to run a constraint with an empty
  // value, Jacobian or Hessian.
  ProductConstraint(ScalarVariable* x, ScalarVariable* y, double target) : m_target(target) {
    addVariable(x);
    addVariable(y);
    m_value = karvex::Vector(1);
    m_jacobian = karvex::Matrix(1, 2);
    m_hessian = karvex::Matrix(2, 2);
  }
  int constraintDimension() const override { return 1; }
  int rowCount() const override { return 1; }
  std::string typeName() const override { return "ProductConstraint"; }
  // The variables are read back in the order the constructor added them. With x = 0.9, y = 1.1 and
  // target 2, the value is 0.99 - 2 = -1.01 and the Jacobian is [1.1 0.9].
  void evaluate(KvVector& value, KvMatrix& jacobian, KvMatrix& hessian) override {
    const double x = static_cast<ScalarVariable*>(m_variables[0])->value();
    const double y = static_cast<ScalarVariable*>(m_variables[1])->value();
    value[0] = x * y - m_target;
    jacobian(0, 0) = y;
    jacobian(0, 1) = x;
    hessian(0, 0) = hessian(1, 1) = 0.0;
    hessian(0, 1) = hessian(1, 0) = 1.0;
  }

 private:
  double m_target;
};

/// b - a + 0.1 sin(a) = d between two scalars: nonlinear, so a solve takes several steps.
class Link : public GaussianCostFunction {
 public:
  Link(ScalarVariable* a, ScalarVariable* b, double d) : m_d(d) {
    addVariable(a);
    addVariable(b);
  }
  int tangentDimension() const override { return 2; }
  int residualDimension() const override { return 1; }
  std::string typeName() const override { return "Link"; }
  void residualAndJacobian(KvVector& r, KvMatrix& J) override {
    const double a = static_cast<ScalarVariable*>(m_variables[0])->value();
    const double b = static_cast<ScalarVariable*>(m_variables[1])->value();
    r[0] = b - a + 0.1 * std::sin(a) - m_d;
    // This is the derivative of the residual with respect to a. It stays between -1.1 and -0.9, so
    // it never vanishes and each link keeps a real coupling between its scalars.
    J(0, 0) = -1.0 + 0.1 * std::cos(a);
    J(0, 1) = 1.0;
  }

 private:
  double m_d;
};

// The entries depend only on the position and the seed, so each run sees the same matrices, with
// values between -1 and 1.
karvex::Matrix pseudoRandom(KvSize rows, KvSize cols, int seed) {
  karvex::Matrix A(rows, cols);
  for (KvSize i = 0; i < rows; ++i)
    for (KvSize j = 0; j < cols; ++j) A(i, j) = std::sin(1.7 * static_cast<double>(seed + 13 * i + 5 * j) + 0.3);
  return A;
}

/// The system the triplet map gives against the one the builders give after compress.
void expectSameSystem(Problem& p) {
  bool reuse = false;
  karvex::Vector rhs;
  const qon_solver::CompressedColumns* mapped = p.assembleCompressed(rhs, reuse);
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(reuse);
  // A copy is taken because the same problem is assembled again below, and the comparison must not
  // depend on what that does to the mapped result.
  const qon_solver::CompressedColumns fast = *mapped;
  qon_solver::ProtoSparse H[3], g[2];
  p.assemble(nullptr, H, g, true, reuse);
  H[0].compressWith(1);
  const qon_solver::CompressedColumns built = H[0].toCompressedColumns();
  karvex::Vector g0;
  g[0].toDenseVector(g0);
  EXPECT_EQ(fast.m, built.m);
  EXPECT_EQ(fast.colPtr, built.colPtr);
  EXPECT_EQ(fast.rowIndex, built.rowIndex);
  // Equal sizes are asserted first, because the byte comparison reads as many values from both
  // arrays.
  ASSERT_EQ(fast.values.size(), built.values.size());
  // Comparing bytes is stricter than comparing numbers: 0.0 and -0.0 differ here, so both routes
  // have to add the same terms in the same order.
  EXPECT_TRUE(sameBits(fast.values.data(), built.values.data(), fast.values.size()));
  ASSERT_EQ(rhs.size(), g0.size());
  EXPECT_TRUE(sameBits(rhs.data(), g0.data(), rhs.size()));
}

}  // namespace

TEST(KktReuse, TripletMapWritesTheBuildersSystem) {
  struct Case {
    const char* name;
    std::function<void(Problem&)> build;
  };
  const std::vector<Case> cases = {
      {"chain of scalars filling the gaps",
       [](Problem& p) {
         std::vector<ScalarVariable*> xs;
         for (int i = 0; i < 40; ++i) {
           xs.push_back(new ScalarVariable(0.1 * i));
           p.addVariable(xs.back());
         }
         scalarPrior(xs[0], 1.0);
         for (int i = 0; i + 1 < 40; ++i) new Link(xs[i], xs[i + 1], 0.01 * (i % 7));
       }},
      {"mixed dimensions, a repeated variable, a fixed one and many sums at one position",
       [](Problem& p) {
         ScalarVariable* a = new ScalarVariable(0.5);
         VectorVariable<2>* b = new VectorVariable<2>();
         VectorVariable<3>* c = new VectorVariable<3>();
         MatrixVariable* M = new MatrixVariable();
         M->setValue(pseudoRandom(2, 2, 1));
         ScalarVariable* fixed = new ScalarVariable(2.0);
         for (Variable* v : std::vector<Variable*>{a, b, c, M}) p.addVariable(v);
         new LinearCost({a, b, c}, pseudoRandom(4, 6, 2), karvex::Vector(4));
         // Because a appears twice, local columns 4 and 5 both land on the same KKT index, and
         // their contributions, cross terms included, must be summed there.
         new LinearCost({M, a, a}, pseudoRandom(5, 6, 3), karvex::Vector(5));
         // The variable called fixed is never added to the problem, so local column 3 has no KKT
         // index and must be skipped without shifting the two columns of b behind it.
         new LinearCost({c, fixed, b}, pseudoRandom(3, 6, 4), karvex::Vector(3));
         // The last argument runs from 1e-4 to 1e4, so 25 terms of very different size meet on one
         // diagonal entry, where a changed summation order is likely to show.
         for (int k = 0; k < 25; ++k) scalarPrior(a, 0.1 * k, std::pow(10.0, k % 9 - 4));
       }},
      {"zero columns and entries that cancel",
       [](Problem& p) {
         ScalarVariable* x = new ScalarVariable(0.0);
         ScalarVariable* y = new ScalarVariable(0.0);
         VectorVariable<3>* v = new VectorVariable<3>();
         p.addVariable(x);
         p.addVariable(y);
         p.addVariable(v);
         karvex::Matrix plus(1, 2), minus(1, 2);
         plus(0, 0) = plus(0, 1) = 1.0;
         minus(0, 0) = 1.0;
         minus(0, 1) = -1.0;
         new LinearCost({x, y}, plus, karvex::Vector(1));   // +1 off the diagonal
         new LinearCost({x, y}, minus, karvex::Vector(1));  // -1: the pair cancels to nothing
         karvex::Matrix zeroColumn = pseudoRandom(3, 3, 5);
         // The middle coordinate of v gets a zero row and column in this cost's Hessian, which
         // tests that both routes treat explicit zeros alike.
         for (KvSize i = 0; i < 3; ++i) zeroColumn(i, 1) = 0.0;
         new LinearCost({v}, zeroColumn, karvex::Vector(3));
         scalarPrior(x, 1.0);
       }},
      {"constraints with multipliers, alignment rows and weighted Hessians",
       [](Problem& p) {
         std::vector<ScalarVariable*> xs;
         for (int i = 0; i < 5; ++i) {
           xs.push_back(new ScalarVariable(0.3 + 0.2 * i));
           p.addVariable(xs.back());
           scalarPrior(xs.back(), 0.5 * i);
         }
         new SumConstraint({xs[0], xs[1], xs[2]}, 1.0);
         new ProductConstraint(xs[3], xs[4], 2.0);
         // The constraint rows are counted only after this update, and the multiplier vector takes
         // its length from that count. Its entries start 0.7, -0.2, so they are nonzero and differ
         // in sign.
         p.updateIndexCaches();
         karvex::Vector mu(static_cast<KvSize>(p.constraintRows()));
         for (KvSize i = 0; i < mu.size(); ++i) mu[i] = 0.7 - 0.9 * static_cast<double>(i);
         p.updateMultipliers(mu);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p(0);
    c.build(p);
    expectSameSystem(p);
    expectSameSystem(p);  // through the kept map
    // Two comparisons, each with its own mapped assembly, may build the map just once; a second
    // build would mean the kept one was dropped.
    EXPECT_EQ(p.tripletMapBuilds(), 1);
  }
}

TEST(KktReuse, SecondSolveOfTheSamePatternDoesNotAnalyseAgain) {
  for (bool constrained : {false, true}) {
    SCOPED_TRACE(constrained ? "LU path" : "Cholesky path");
    Problem p(0);
    std::vector<ScalarVariable*> xs;
    for (int i = 0; i < 300; ++i) {
      xs.push_back(new ScalarVariable(0.5));
      p.addVariable(xs.back());
    }
    scalarPrior(xs[0], 1.0);
    for (int i = 0; i + 1 < 300; ++i) new Link(xs[i], xs[i + 1], 0.01 * (1 + i % 7));
    if (constrained) new ProductConstraint(xs[10], xs[20], 1.5);
    p.setMaxIterations(30);
    // The reference is taken once and used across all solves, so its counters include the earlier
    // ones.
    const qon_solver::Solver& solver = *p.defaultStageSolver()->solver();

    p.solve();
    const int iterations = p.defaultStageSolver()->lastIterations();
    EXPECT_GT(iterations, 2);
    std::vector<double> first;
    for (ScalarVariable* x : xs) first.push_back(x->value());
    // With a constraint, the first step has no multipliers yet and so fewer entries.
    const int64_t analyses = solver.analysisCount();
    EXPECT_EQ(analyses, constrained ? 2 : 1);
    // Every iteration either analyses or reuses an analysis, so the two counts add up to the
    // iterations. With 6 iterations, for example, the constrained run would show 2 and 4.
    EXPECT_EQ(solver.reusedAnalysisCount(), iterations - analyses);
    EXPECT_EQ(p.tripletMapBuilds(), 1);

    // Going back to the same start makes the second solve retrace the first, which is what allows
    // equal iteration counts and identical bits to be demanded.
    for (ScalarVariable* x : xs) x->setValue(0.5);
    p.solve();
    EXPECT_EQ(p.defaultStageSolver()->lastIterations(), iterations);
    std::vector<double> second;
    for (ScalarVariable* x : xs) second.push_back(x->value());
    EXPECT_TRUE(sameBits(first.data(), second.data(), first.size()));
    EXPECT_EQ(solver.analysisCount(), analyses);
    // The second solve adds only reuses: the total is now twice the iterations, while the number
    // of analyses has not moved.
    EXPECT_EQ(solver.reusedAnalysisCount(), 2 * iterations - analyses);
    EXPECT_EQ(p.tripletMapBuilds(), 1);

    // A new cost changes the pattern: mapped and analysed once more.
    new Link(xs[0], xs[299], 1.0);
    p.solve();
    // The new link joins the two ends of the chain, which no earlier cost coupled, so the kept map
    // no longer fits. The following check asks only for more analyses, not for an exact number.
    EXPECT_EQ(p.tripletMapBuilds(), 2);
    EXPECT_GT(solver.analysisCount(), analyses);
  }
}
