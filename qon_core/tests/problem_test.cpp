// Problem: construction, kinds, stages, exec order, groups and the ownership cascade.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kvcommon/kvexception.h"
#include "problem_fixtures.h"
#include "qoncore/problem.h"
#include "qoncore/stagesolver.h"

using namespace qoncore;
using namespace qoncore_test;

namespace {

// Runs f and returns the text of its KvException, after checking the code. The fallback text makes
// a missing exception show up as a readable mismatch, and exceptions of other types pass through.
std::string messageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const KvException& e) {
    EXPECT_EQ(e.code(), 256);
    return e.what();
  }
  return "(no exception)";
}

// Appends its name to a log it does not own, so the log must outlive the problem that runs it. The
// exec test declares the log before the problem for that reason.
struct Recorder : Propagator {
  Recorder(std::vector<std::string>* log, std::string name) : m_log(log), m_name(std::move(name)) {}
  void run() override { m_log->push_back(m_name); }
  std::string name() const override { return m_name; }
  std::vector<std::string>* m_log;
  std::string m_name;
};

}  // namespace

TEST(Problem, NewProblemHasOneStageAndSolverByKind) {
  Problem sparse(0);
  ASSERT_EQ(sparse.stageCount(), 1);
  EXPECT_EQ(sparse.stage(0).maxIterations, 10);
  EXPECT_DOUBLE_EQ(sparse.stage(0).tolerance, 1e-9);
  EXPECT_NE(dynamic_cast<SsNewton*>(sparse.defaultStageSolver().get()), nullptr);
  // Stage index -1 is accepted even though only stage 0 exists, whereas index 1 throws below.
  sparse.setMaxIterations(20, -1);
  EXPECT_EQ(sparse.stage(0).maxIterations, 20);
  EXPECT_EQ(messageOf([&] { sparse.setMaxIterations(5, 1); }), "Index out of range");

  sparse.setStageCount(3);
  EXPECT_EQ(sparse.stage(2).index, 2);
  // Added stages start with the 20 iterations set earlier, not with the default of 10.
  EXPECT_EQ(sparse.stage(2).maxIterations, 20);
  sparse.setStageCount(1);
  EXPECT_EQ(sparse.stageCount(), 1);

  // Kind 2 uses the dense solver class as well, so the class alone does not tell kinds 1 and 2
  // apart.
  Problem dense(2);
  EXPECT_NE(dynamic_cast<DenseSolver*>(dense.defaultStageSolver().get()), nullptr);
}

TEST(Problem, SetDenseSwitchesKindAndSolverOnlyOnChange) {
  Problem p(0);
  p.setDense(true);
  EXPECT_EQ(p.kind(), 1);
  // The address is kept to show that a repeated setDense(true) leaves the same solver object in
  // place instead of building a new one.
  StageSolver* first = p.defaultStageSolver().get();
  EXPECT_NE(dynamic_cast<DenseSolver*>(first), nullptr);
  p.setDense(true);
  EXPECT_EQ(p.defaultStageSolver().get(), first);
  Problem q(2);
  // Leaving kind 2 through setDense(false) leads to the sparse kind 0.
  q.setDense(false);
  EXPECT_EQ(q.kind(), 0);
  EXPECT_NE(dynamic_cast<SsNewton*>(q.defaultStageSolver().get()), nullptr);
}

TEST(Problem, ExecRunsPropagateMarginaliseSolveInOrderAndIgnoresUnknownOperations) {
  std::vector<std::string> log;
  Problem p(0);
  ScalarVariable* x = new ScalarVariable(0.0);
  LinearCost* prior = scalarPrior(x, 2.0);
  // Every evaluation of the cost logs an entry, and a solve may evaluate more than once. That is
  // why the log's size is checked only for a minimum and just the first three entries are
  // compared.
  prior->onEvaluate = [&log] { log.push_back("solve"); };
  p.addVariable(x);
  // "b" is registered first but with the higher number, so the expected order a, b shows that
  // propagators run by number and not by insertion.
  p.addPropagator(2, std::unique_ptr<Propagator>(new Recorder(&log, "b")));
  p.addPropagator(1, std::unique_ptr<Propagator>(new Recorder(&log, "a")));
  // An operation the problem does not know is passed over: no propagator runs and no cost is
  // evaluated.
  p.exec({3});
  EXPECT_TRUE(log.empty());
  // An empty list stands for the full default sequence, so the propagators run before the solve.
  p.exec({});
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "a");
  EXPECT_EQ(log[1], "b");
  EXPECT_EQ(log[2], "solve");
  EXPECT_NEAR(x->value(), 2.0, 1e-14);
}

TEST(Problem, AddAndRemoveVariableErrorsAndGroups) {
  Problem p(0);
  ScalarVariable* a = new ScalarVariable(1.0);
  ScalarVariable* b = new ScalarVariable(2.0);
  p.addVariable(a, 5);
  p.addVariable(b, 5);
  // A variable can be in a problem only once, and asking for a different group does not get around
  // that.
  EXPECT_EQ(messageOf([&] { p.addVariable(a, 1); }), "Variable is already added to this problem");
  ASSERT_EQ(p.groups().at(5).size(), 2u);
  p.removeVariable(a);  // a's last watcher: destroyed
  EXPECT_EQ(messageOf([&] { p.removeVariable(a); }), "Variable is not part of this problem");
  p.removeVariable(b);
  // Removing the last member drops the group's entry itself, so the map never shows an empty group
  // 5.
  EXPECT_EQ(p.groups().count(5), 0u);
}

TEST(Problem, VariableInTwoProblemsSurvivesOneAndTheLastTakesTheCascade) {
  // The counter is shared by the whole process, so the checks compare against a baseline and not
  // against zero.
  const int before = LiveCount::costs();
  ScalarVariable* x = new ScalarVariable(1.0);
  ScalarVariable* y = new ScalarVariable(2.0);
  scalarPrior(x, 1.0);
  scalarLink(x, y, 0.5);
  {
    Problem p1(0);
    // Held by pointer so that it can be destroyed while p1 still watches the variables.
    auto p2 = std::make_unique<Problem>(0);
    p1.addVariable(x);
    p1.addVariable(y);
    p2->addVariable(x);
    p2->removeVariable(x);
    // p1 still holds x, so leaving p2 must destroy neither x nor its two costs.
    EXPECT_EQ(LiveCount::costs(), before + 2);
    EXPECT_EQ(x->problems().size(), 1u);
    p2->addVariable(y);
    // Destroying p2 while it still contains y counts as one more watcher leaving, and p1 keeps y
    // and the link alive.
    p2.reset();
    EXPECT_EQ(LiveCount::costs(), before + 2);
    EXPECT_EQ(y->costFunctions().size(), 1u);
  }
  // The end of p1 removes the last watcher of both variables. The link hangs on x and y but must
  // be destroyed only once, which brings the count back exactly to the baseline.
  EXPECT_EQ(LiveCount::costs(), before);
}

TEST(Problem, VariableWithOnlyInactiveCostsGetsNoOffsetAndIsLeftUnchanged) {
  Problem p(0);
  ScalarVariable* x = new ScalarVariable(3.0);
  ScalarVariable* y = new ScalarVariable(0.0);
  scalarPrior(x, 7.0)->setActive(false);
  scalarPrior(y, 1.0);
  p.addVariable(x);
  p.addVariable(y);
  p.execOne(1);
  // An offset of -1 means the variable has no rows in the KKT system. No step can reach it, so it
  // keeps its 3.0 although the inactive prior asks for 7.
  EXPECT_EQ(x->kktOffset(), -1);
  EXPECT_DOUBLE_EQ(x->value(), 3.0);
  EXPECT_NEAR(y->value(), 1.0, 1e-14);
}

TEST(Problem, NothingToEstimateIsRefusedBeforeAnySolverRuns) {
  // Said in the caller's terms, before the sparse solver meets an empty KKT system: no
  // factorisation library's text on standard error, and the variables keep their values.
  struct Case {
    const char* name;
    int variables;    // scalars added to the problem
    bool activeCost;  // whether their prior is active
    const char* message;
  };
  const Case cases[] = {
      {"no variable", 0, false, "qoncore::Problem::solve the problem has no unknowns: no variable was added"},
      {"no cost", 1, false,
       "qoncore::Problem::solve the problem has no unknowns: no active cost function or constraint uses its variables"},
      {"inactive cost", 2, false, "the problem has no unknowns: no active cost function or constraint"},
  };
  // Three cases, three kinds and two entry points give 18 runs, since the refusal must not depend
  // on the solver or on how the solve was started.
  for (const Case& c : cases) {
    for (int kind : {0, 1, 2}) {
      for (bool viaExec : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(kind) + (viaExec ? " exec" : " solve"));
        Problem p(kind);
        std::vector<ScalarVariable*> xs;
        for (int k = 0; k < c.variables; ++k) {
          xs.push_back(new ScalarVariable(3.0));
          // The first scalar never gets a prior. The one-variable case therefore has no cost at
          // all, and the two-variable case mixes a bare scalar with one whose prior is inactive.
          if (k > 0) scalarPrior(xs.back(), 7.0)->setActive(c.activeCost);
          p.addVariable(xs.back());
        }
        // Capturing starts after the setup and must be ended by GetCapturedStderr below on every
        // path before the next run starts it again.
        testing::internal::CaptureStderr();
        try {
          if (viaExec)
            p.exec({});
          else
            p.solve();
          // ADD_FAILURE records the failure and carries on, while FAIL would leave the test with
          // the capture still open.
          ADD_FAILURE() << "no exception";
        } catch (const KvException& e) {
          EXPECT_EQ(e.code(), KRV_INVALIDOPERATION);
          // A substring search, because the third case lists only the middle part of the message.
          EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Exact comparison is right here: a refused solve applies no step, so the values must be
        // untouched and not merely close.
        for (ScalarVariable* x : xs) EXPECT_EQ(x->value(), 3.0);
      }
    }
  }
}
