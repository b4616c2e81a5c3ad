// The watch relation: who keeps a variable alive, and the cascade when the last problem goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qoncore/costfunction.h"
#include "qoncore/equalityconstraint.h"
#include "qoncore/euclideanvariables.h"
#include "qoncore/problem.h"

using namespace qoncore;

namespace {

// Every tracked object writes its name here when destroyed.
std::vector<std::string> g_destroyed;

// Built without operator+ on strings: GCC 12 at -O3 warns falsely (-Wrestrict) about those.
std::string numbered(char prefix, int i) {
  // Room for the prefix, an int of up to 11 characters and the closing zero.
  char text[16];
  std::snprintf(text, sizeof text, "%c%d", prefix, i);
  return text;
}

// Counts entries instead of looking for one, so that an object destroyed twice shows up as 2.
int destroyedCount(const std::string& name) {
  return static_cast<int>(std::count(g_destroyed.begin(), g_destroyed.end(), name));
}

class TrackedScalar : public ScalarVariable {
 public:
  explicit TrackedScalar(std::string name) : m_name(std::move(name)) {}
  // Runs before the base class destructors, so the name is recorded before any cleanup done there.
  ~TrackedScalar() override { g_destroyed.push_back(m_name); }

 private:
  std::string m_name;
};

class TrackedMatrix : public SymmetricMatrixVariable {
 public:
  // Sets a 3 x 3 value at once, because a symmetric matrix variable without one has no size and no
  // coordinates.
  explicit TrackedMatrix(std::string name) : m_name(std::move(name)) {
    karvex::Matrix I(3, 3);
    I.setScaledIdentity(1.0);
    setValue(I);
  }
  ~TrackedMatrix() override { g_destroyed.push_back(m_name); }

 private:
  std::string m_name;
};

// Residual: sum of the scalar values; any number of scalar variables.
class TrackedCost : public GaussianCostFunction {
 public:
  TrackedCost(std::string name, const std::vector<Variable*>& variables) : m_name(std::move(name)) {
    for (Variable* v : variables) addVariable(v);
  }
  ~TrackedCost() override { g_destroyed.push_back(m_name); }
  // One column per listed variable, repeats included: the list {a, a} gives 2 although a is
  // watched once.
  int tangentDimension() const override { return static_cast<int>(m_variables.size()); }
  int residualDimension() const override { return 1; }
  std::string typeName() const override { return "TrackedCost"; }
  // Writes one residual and a row of ones. Only element 0 of a variable enters, which fits
  // scalars; the tests that list a matrix do not evaluate their cost.
  void residualAndJacobian(KvVector& r, KvMatrix& J) override {
    r[0] = 0.0;
    for (std::size_t i = 0; i < m_variables.size(); ++i) {
      r[0] += m_variables[i]->toVector()[0];
      J(0, i) = 1.0;
    }
  }

 private:
  std::string m_name;
};

class TrackedTrace : public TraceConstraint {
 public:
  TrackedTrace(std::string name, MatrixVariable* m) : TraceConstraint(m, 1.0), m_name(std::move(name)) {}
  ~TrackedTrace() override { g_destroyed.push_back(m_name); }

 private:
  std::string m_name;
};

class TestProblem : public Problem {
 public:
  explicit TestProblem(std::string name = "problem") : m_name(std::move(name)) {}
  ~TestProblem() override { g_destroyed.push_back(m_name); }
  void hold(Variable* v) { watch(v); }
  void drop(Variable* v) { unwatch(v); }
  // Asks the variable for its type instead of just noting the call, so being told too late would
  // show in the recorded name.
  void released(Variable* v) override {
    // The variable must still be alive while its watchers are told.
    releasedTypes.push_back(v->typeName());
  }
  std::vector<std::string> releasedTypes;

 private:
  std::string m_name;
};

// A watcher outside the three families.
class Bystander : public Watcher<Variable> {
 public:
  Bystander() : Watcher<Variable>(12345) {}
  void released(Variable* v) override { releasedTypes.push_back(v->typeName()); }
  std::vector<std::string> releasedTypes;
};

class WatchTest : public ::testing::Test {
 protected:
  // The list is global and outlives a test, and objects on the stack still add their names when a
  // test ends.
  void SetUp() override { g_destroyed.clear(); }
};

TEST_F(WatchTest, WatchingTwiceKeepsOneEntryOnBothSides) {
  TrackedScalar* a = new TrackedScalar("a");
  TrackedCost* cost = new TrackedCost("cost", {a, a});
  EXPECT_EQ(a->watchers().size(), 1u);
  EXPECT_EQ(a->costFunctions().size(), 1u);
  EXPECT_EQ(cost->watched().size(), 1u);
  EXPECT_EQ(cost->variables().size(), 2u);
  cost->evaluate();
  EXPECT_EQ(cost->tangentDimension(), 2);

  delete cost;  // its only watcher: the variable goes too
  // The cost records its name in its own destructor body; only then does its base let go of the
  // variable, which fixes this order.
  EXPECT_EQ(g_destroyed, (std::vector<std::string>{"cost", "a"}));
}

TEST_F(WatchTest, FamiliesLandInTheirOwnSets) {
  TestProblem* problem = new TestProblem;
  TrackedMatrix* m = new TrackedMatrix("m");
  problem->hold(m);
  new TrackedTrace("trace", m);
  new TrackedCost("cost", {m});
  Bystander bystander;
  bystander.watch(m);
  // Problem, constraint, cost and bystander make four, while each of the three sets below sees
  // just its own member.
  EXPECT_EQ(m->watchers().size(), 4u);
  EXPECT_EQ(m->costFunctions().size(), 1u);
  EXPECT_EQ(m->constraints().size(), 1u);
  EXPECT_EQ(m->problems().size(), 1u);

  // The problem was the only one holding m, so m releases its cost and its constraint and goes
  // itself. The bystander lives on the stack and must only be told.
  delete problem;
  EXPECT_EQ(destroyedCount("trace"), 1);
  EXPECT_EQ(destroyedCount("cost"), 1);
  EXPECT_EQ(destroyedCount("m"), 1);
  EXPECT_EQ(bystander.releasedTypes, (std::vector<std::string>{"MatrixVariable"}));
  // The entry for m has to be gone, or the destructor of the bystander would reach for a destroyed
  // variable.
  EXPECT_TRUE(bystander.watched().empty());
}

TEST_F(WatchTest, CostFunctionTakesOnlyItsUnheldVariables) {
  TestProblem* problem = new TestProblem;
  TrackedScalar* a = new TrackedScalar("a");
  TrackedScalar* b = new TrackedScalar("b");
  problem->hold(b);
  // Deleting the cost takes a along, as nothing else watches it. The problem still holds b, so b
  // stays and only forgets the cost.
  delete new TrackedCost("cost", {a, b});
  EXPECT_EQ(destroyedCount("a"), 1);
  EXPECT_EQ(destroyedCount("b"), 0);
  EXPECT_TRUE(b->costFunctions().empty());
  EXPECT_EQ(b->watchers().size(), 1u);

  delete problem;
  EXPECT_EQ(destroyedCount("b"), 1);
}

TEST_F(WatchTest, LastProblemReleasesEveryCostAndConstraintOnce) {
  TestProblem* problem = new TestProblem;
  TrackedScalar* v1 = new TrackedScalar("v1");
  TrackedScalar* v2 = new TrackedScalar("v2");
  TrackedScalar* v3 = new TrackedScalar("v3");
  TrackedScalar* loose = new TrackedScalar("loose");  // watched by a cost function only
  TrackedMatrix* m = new TrackedMatrix("m");
  for (Variable* v : std::vector<Variable*>{v1, v2, v3, m}) problem->hold(v);
  new TrackedCost("c12", {v1, v2});
  new TrackedCost("c23", {v2, v3});
  new TrackedCost("c123", {v3, v1, v2});
  // Goes with v1 and takes loose with it, since it is the only watcher of loose.
  new TrackedCost("c1loose", {v1, loose});
  new TrackedCost("cm3", {m, v3});
  new TrackedTrace("trace", m);

  delete problem;
  const std::vector<std::string> all = {"v1", "v2",   "v3",  "loose", "m",      "c12",
                                        "c23", "c123", "cm3", "trace", "c1loose", "problem"};
  // c123 is reachable from three variables and still may be destroyed only once: whichever
  // variable releases it first must remove it from the others.
  for (const std::string& name : all) EXPECT_EQ(destroyedCount(name), 1) << name;
  // Twelve names for twelve objects; the size rules out entries beyond those counted above.
  EXPECT_EQ(g_destroyed.size(), all.size());
  // The problem's own part runs first; every variable goes after the watchers released with it.
  EXPECT_EQ(g_destroyed.front(), "problem");
}

TEST_F(WatchTest, RemovingAVariableFromItsLastProblemCascades) {
  TestProblem problem;
  TrackedScalar* a = new TrackedScalar("a");
  TrackedScalar* b = new TrackedScalar("b");
  problem.hold(a);
  problem.hold(b);
  new TrackedCost("cab", {a, b});
  // The problem lets go of a, its last holder. The shared cost goes with a and is removed from b,
  // which the problem still holds.
  problem.drop(a);
  EXPECT_EQ(destroyedCount("cab"), 1);
  EXPECT_EQ(destroyedCount("a"), 1);
  EXPECT_EQ(destroyedCount("b"), 0);
  EXPECT_TRUE(b->costFunctions().empty());
  EXPECT_TRUE(problem.releasedTypes.empty());  // it let go itself; nothing to tell it
  // The entry was already removed by drop, so there is nothing left to let go and the answer is
  // false.
  EXPECT_FALSE(problem.unwatch(a));
}

TEST_F(WatchTest, VariableHeldByTwoProblemsSurvivesOne) {
  TestProblem* p1 = new TestProblem("p1");
  TestProblem* p2 = new TestProblem("p2");
  TrackedScalar* v = new TrackedScalar("v");
  p1->hold(v);
  p2->hold(v);
  new TrackedCost("cost", {v});
  delete p1;
  // The whole list is compared: the first problem may take nothing with it while the second still
  // holds v.
  EXPECT_EQ(g_destroyed, (std::vector<std::string>{"p1"}));
  EXPECT_EQ(v->problems().size(), 1u);
  EXPECT_EQ(v->costFunctions().size(), 1u);

  delete p2;
  EXPECT_EQ(destroyedCount("v"), 1);
  EXPECT_EQ(destroyedCount("cost"), 1);
}

TEST_F(WatchTest, ProblemAloneOnAVariableDestroysIt) {
  TestProblem* problem = new TestProblem;
  // No cost function or constraint is involved here, so letting go of the last watcher must
  // destroy the variable by itself.
  problem->hold(new TrackedScalar("v"));
  delete problem;
  EXPECT_EQ(destroyedCount("v"), 1);
}

TEST_F(WatchTest, SecondProblemIsToldAboutNothingWhileFirstKeepsVariable) {
  // A variable held by one problem and released through another: the cascade only starts once
  // no problem is left, so the holder is never told.
  TestProblem keeper("keeper");
  TrackedScalar* v = new TrackedScalar("v");
  keeper.hold(v);
  {
    // The inner block ends the second problem while the first still holds v.
    TestProblem other("other");
    other.hold(v);
  }
  EXPECT_EQ(destroyedCount("v"), 0);
  EXPECT_TRUE(keeper.releasedTypes.empty());
  // Now the last holder lets go by its own call, and only this destroys v.
  keeper.drop(v);
  EXPECT_EQ(destroyedCount("v"), 1);
}

// Random graphs of variables, cost functions, constraints and problems; problems are destroyed
// in random order. Every object must be destroyed exactly once and nothing may remain.
TEST_F(WatchTest, RandomGraphsReleaseEverythingExactlyOnce) {
  // The fixed seed makes the same sequence of draws on each run, so the round number in a failure
  // message points to a graph that can be built again.
  std::mt19937 random(1234);
  for (int round = 0; round < 40; ++round) {
    g_destroyed.clear();
    std::vector<std::string> names;
    std::vector<Variable*> variables;
    std::vector<TrackedMatrix*> matrices;
    // Between 3 and 14 variables.
    const int variableCount = 3 + static_cast<int>(random() % 12);
    for (int i = 0; i < variableCount; ++i) {
      const std::string name = numbered('v', static_cast<int>(i));
      names.push_back(name);
      // The variables 3, 7 and 11 are matrices, as far as the count reaches; a round with only
      // three variables has none and therefore no trace constraint.
      if (i % 4 == 3) {
        matrices.push_back(new TrackedMatrix(name));
        variables.push_back(matrices.back());
      } else {
        variables.push_back(new TrackedScalar(name));
      }
    }
    std::vector<TestProblem*> problems;
    const int problemCount = 1 + static_cast<int>(random() % 3);
    for (int p = 0; p < problemCount; ++p) {
      problems.push_back(new TestProblem(numbered('p', static_cast<int>(p))));
      names.push_back(numbered('p', static_cast<int>(p)));
    }
    // Every variable is held by at least one problem, so that each one is reachable.
    for (int i = 0; i < variableCount; ++i) {
      problems[random() % problems.size()]->hold(variables[i]);
      // One time in three the variable is held once more. The draw may hit the same problem, which
      // adds no second entry, or another one, which lets the variable outlive the first.
      if (random() % 3 == 0) problems[random() % problems.size()]->hold(variables[i]);
    }
    const int costCount = static_cast<int>(random() % 20);
    for (int c = 0; c < costCount; ++c) {
      std::vector<Variable*> on;
      const int arity = 1 + static_cast<int>(random() % 4);
      // Draws with repeats, so a cost may list the same variable several times and may link
      // variables of different problems.
      for (int k = 0; k < arity; ++k) on.push_back(variables[random() % variables.size()]);
      names.push_back(numbered('c', static_cast<int>(c)));
      new TrackedCost(names.back(), on);
    }
    for (std::size_t t = 0; t < matrices.size(); ++t) {
      names.push_back(numbered('t', static_cast<int>(t)));
      new TrackedTrace(names.back(), matrices[t]);
    }
    std::shuffle(problems.begin(), problems.end(), random);
    // Which problem is the last holder of a variable depends on the shuffled order, so the
    // cascades start at different places from round to round.
    for (TestProblem* p : problems) delete p;

    for (const std::string& name : names) ASSERT_EQ(destroyedCount(name), 1) << name << " round " << round;
    // Each name was counted once above; equal sizes mean that no other entry is in the list.
    ASSERT_EQ(g_destroyed.size(), names.size());
  }
}

TEST(VariableBasics, ScalarElementCountAndStdDev) {
  ScalarVariable s(2.0);
  EXPECT_EQ(s.elementCount(), 1u);
  VectorVariable<3> v;
  v.setScale(2.0);
  double diagonal[6] = {9, 9, 1, 2, 3, 9};
  // Reads three entries from offset 2, which are 1, 2 and 3, and multiplies them by the scale 2.
  // The 9s around them would show up as 18 if the offset were wrong.
  v.setStdDev(karvex::Vector(diagonal, 6, 0), 2);
  ASSERT_EQ(v.stdDev().size(), 3u);
  EXPECT_EQ(v.stdDev()[0], 2.0);
  EXPECT_EQ(v.stdDev()[1], 4.0);
  EXPECT_EQ(v.stdDev()[2], 6.0);
  EXPECT_FALSE(v.hasKktOffset());
  // Zero is a valid offset, so having one cannot be decided by comparing with zero.
  v.setKktOffset(0);
  EXPECT_TRUE(v.hasKktOffset());
}

}  // namespace
