// Marginalisation through the Schur complement, reduction cost and variable scaling.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kvcommon/kvexception.h"
#include "problem_fixtures.h"
#include "qoncore/problem.h"
#include "qoncore/reductioncost.h"

using namespace qoncore;
using namespace qoncore_test;

namespace {

// x0 .. x(n-1) in group 0: a prior on x0 at 1, links x(i+1) - x(i) = 1 + 0.1 i, and a loose
// prior on every variable so that the chain is not exactly consistent.
std::vector<ScalarVariable*> chain(Problem& p, int n) {
  std::vector<ScalarVariable*> xs;
  for (int i = 0; i < n; ++i) xs.push_back(new ScalarVariable(0.0));
  // x0 carries two priors, this firm one with residual 3 x0 - 3 and the loose one below with
  // target 0, so its solution is a compromise between them.
  scalarPrior(xs[0], 1.0, 3.0);
  for (int i = 0; i + 1 < n; ++i) scalarLink(xs[i + 1], xs[i], 1.0 + 0.1 * i);
  for (int i = 0; i < n; ++i) scalarPrior(xs[i], 0.5 * i, 0.5);
  // Only the variables are handed to the problem. The costs attached themselves to the variables
  // when they were built, and the problem finds them from there.
  for (ScalarVariable* x : xs) p.addVariable(x, 0);
  return xs;
}

}  // namespace

TEST(Marginalisation, WindowKeepsTheLatestAndTheReductionCostReproducesTheFullSolution) {
  for (int kind : {0, 1, 2}) {
    Problem full(kind);
    std::vector<ScalarVariable*> a = chain(full, 5);
    full.solve();

    // The second problem needs its own variables and costs, because marginalising takes variables
    // out and replaces the costs that touched them.
    Problem windowed(kind);
    std::vector<ScalarVariable*> b = chain(windowed, 5);
    // With a window of 3 out of 5, x0 and x1 are the ones to go and x2 to x4 stay in their order.
    windowed.setWindow(0, 3);
    ReductionCost* reduction = windowed.marginalise();
    ASSERT_NE(reduction, nullptr);
    ASSERT_EQ(windowed.groups().at(0).size(), 3u);
    EXPECT_EQ(windowed.groups().at(0)[0], b[2]);
    // Among the kept variables only x2 shares a cost with a removed one, the link x2 - x1, so the
    // reduction cost covers x2 alone.
    ASSERT_EQ(reduction->variables().size(), 1u);
    EXPECT_EQ(reduction->variables()[0], b[2]);
    windowed.solve();
    // All costs are linear, so the Schur complement is exact and the match can be this tight. The
    // loop starts at 2 because b[0] and b[1] have left the problem.
    for (int i = 2; i < 5; ++i) EXPECT_NEAR(b[i]->value(), a[i]->value(), 1e-10) << "kind " << kind << " x" << i;
  }
}

TEST(Marginalisation, PeriodAndGroupsWithinTheirWindow) {
  Problem p(0);
  std::vector<ScalarVariable*> xs = chain(p, 4);
  p.setWindow(0, 4);
  EXPECT_EQ(p.marginalise(), nullptr);  // the group fits its window
  p.setWindow(0, 2);
  // With period 3 the first two runs of operation 4 leave all four scalars in place, and the third
  // cuts the group down to its window of two.
  p.setMarginalisationPeriod(3);
  p.execOne(4);
  p.execOne(4);
  EXPECT_EQ(p.groups().at(0).size(), 4u);
  p.execOne(4);
  EXPECT_EQ(p.groups().at(0).size(), 2u);
}

// The two scalars share no cost, so eliminating the older one leaves nothing to express on the
// newer one, and the call throws instead of returning an empty reduction cost.
TEST(Marginalisation, NothingToMarginalizeWhenNoCostReachesTheKeptVariables) {
  Problem p(0);
  ScalarVariable* old = new ScalarVariable(0.0);
  ScalarVariable* latest = new ScalarVariable(0.0);
  scalarPrior(old, 1.0);
  scalarPrior(latest, 2.0);
  p.addVariable(old, 0);
  p.addVariable(latest, 0);
  p.setWindow(0, 1);
  try {
    p.marginalise();
    FAIL();
  } catch (const KvException& e) {
    EXPECT_STREQ(e.what(), "Nothing to marginalize");
  }
  // The kept variable's own cost is back on and the problem still solves.
  p.solve();
  EXPECT_NEAR(latest->value(), 2.0, 1e-12);
}

TEST(ReductionCost, PicksKeptBlocksByOffsetAndEvaluatesTheQuadraticModel) {
  Problem p(0);
  VectorVariable<3>* v = new VectorVariable<3>();
  ScalarVariable* s = new ScalarVariable(0.0);
  // The scalar owns row 0 and the vector rows 6 to 8. Rows 1 to 5 belong to neither, so a wrong
  // offset would pick up visibly different numbers.
  s->setKktOffset(0);
  v->setKktOffset(6);
  karvex::Matrix H(9, 9);
  karvex::Vector g(9);
  for (KvSize i = 0; i < 9; ++i) {
    g[i] = 10.0 + i;
    for (KvSize j = 0; j < 9; ++j) H(i, j) = (i == j ? 5.0 : 0.0) + 0.01 * (i + j);
  }
  // The variables are passed as vector first, yet the cost must order them by offset, which puts s
  // at local index 0 and v at 1 to 3.
  ReductionCost* r = new ReductionCost({v, s}, H, g, 0.75);
  p.addVariable(v);
  p.addVariable(s);
  ASSERT_EQ(r->variables()[0], s);
  // Maps each local index of the reduced system to its row in the full one, for example local 2 to
  // row 7.
  const KvSize idx[4] = {0, 6, 7, 8};
  for (KvSize i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(r->gradient()[i], g[idx[i]]);
    for (KvSize j = 0; j < 4; ++j) EXPECT_DOUBLE_EQ(r->hessian()(i, j), H(idx[i], idx[j]));
  }
  r->evaluate();
  EXPECT_DOUBLE_EQ(r->cost(), 0.75);
  s->setValue(1.0);  // delta = (1, 0, 0, 0)
  r->evaluate();
  // The model is 0.5 d'Hd + g'd + c. With d = (1, 0, 0, 0) that is 0.5 * 5 + 10 + 0.75 = 13.25.
  EXPECT_DOUBLE_EQ(r->cost(), 0.5 * H(0, 0) + g[0] + 0.75);
  // The gradient moves with the step as H d + g, here 0.06 + 16 = 16.06 for the vector's first
  // component.
  EXPECT_DOUBLE_EQ(r->gradient()[1], H(6, 0) + g[6]);
}

TEST(Scaling, BadlyScaledVariablesAreRescaledAndTheSolveStillConverges) {
  // Diagonal means 4e6 and 1: the first scale is divided by 2000, the second by 1.
  Problem p(0);
  ScalarVariable* a = new ScalarVariable(0.0);
  ScalarVariable* b = new ScalarVariable(0.0);
  scalarPrior(a, 3.0, 2000.0);
  scalarPrior(b, -1.0, 1.0);
  p.addVariable(a);
  p.addVariable(b);
  p.setScalingMode(2);
  qon_solver::ProtoSparse H[3], g[2];
  bool reuse = false;
  p.assemble(nullptr, H, g, true, reuse);
  // Under scaling mode 2 a first argument of 1 changes nothing, while the next call with 2
  // rescales.
  EXPECT_FALSE(p.autoScale(1, H, g));
  EXPECT_TRUE(p.autoScale(2, H, g));
  EXPECT_DOUBLE_EQ(a->scale(), 1.0 / 2000.0);
  EXPECT_DOUBLE_EQ(b->scale(), 1.0);
  KvMatrix D;
  H[0].toDenseMatrix(D, false);
  // The assembled matrix is rescaled in place without a new assembly: 4e6 / 2000^2 = 1.
  EXPECT_NEAR(D(static_cast<KvSize>(a->kktOffset()), static_cast<KvSize>(a->kktOffset())), 1.0, 1e-12);
  EXPECT_FALSE(p.autoScale(2, H, g));  // now well scaled

  p.solve();
  // Values stay in the variable's own units whatever its scale, so the result is 3 and not 6000.
  EXPECT_NEAR(a->value(), 3.0, 1e-12);
  EXPECT_NEAR(b->value(), -1.0, 1e-12);
}
