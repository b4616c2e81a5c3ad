// Stage solvers: one-step linear least squares, constrained LU path, retry rule and log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvcommon/journaller.h"
#include "kvcommon/kvexception.h"
#include "problem_fixtures.h"
#include "qoncore/problem.h"
#include "qoncore/stagesolver.h"

using namespace qoncore;
using namespace qoncore_test;

namespace {

// Captures the framework's log lines through the Journaller's debugger output.
class LogCapture {
 public:
  explicit LogCapture(int32_t level = JLL_ERROR) {
    m_path = ::testing::TempDir() + "qoncore_stagesolver.log";
    m_journaller = std::make_unique<Journaller>(KvString(m_path.c_str()), true, level);
    Journaller::setDebugSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(line);
    });
    setJournaller(m_journaller.get());
  }
  ~LogCapture() {
    setJournaller(nullptr);
    Journaller::setDebugSink(Journaller::DebugSink());
    m_journaller.reset();
    std::remove(m_path.c_str());
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  int count(const std::string& text) {
    int n = 0;
    for (const std::string& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  std::string m_path;
  std::unique_ptr<Journaller> m_journaller;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// Overdetermined linear system over a 3-vector and a scalar: 7 rows, 4 unknowns.
struct LinearSystem {
  karvex::Matrix A{7, 4};
  karvex::Vector b{7};
  LinearSystem() {
    for (KvSize i = 0; i < 7; ++i) {
      for (KvSize j = 0; j < 4; ++j) A(i, j) = 1.0 / (1.0 + i + 2.0 * j) + (i == j ? 2.0 : 0.0);
      b[i] = 1.0 + 0.5 * i - 0.1 * i * i;
    }
  }
  karvex::Vector solution() const {
    karvex::Matrix Q(A);
    karvex::Vector x(4);
    x.setLeastSquaresSolution(b, Q);
    return x;
  }
};

}  // namespace

TEST(StageSolver, LinearLeastSquaresInOneStepToMachinePrecisionInEveryKind) {
  LinearSystem sys;
  const karvex::Vector expected = sys.solution();
  for (int kind : {0, 1, 2}) {
    Problem p(kind);
    VectorVariable<3>* v = new VectorVariable<3>();
    ScalarVariable* s = new ScalarVariable(5.0);
    new LinearCost({v, s}, sys.A, sys.b);
    p.addVariable(v);
    p.addVariable(s);
    p.setMaxIterations(1);
    p.solve();
    for (KvSize i = 0; i < 3; ++i) EXPECT_NEAR(v->value()[i], expected[i], 1e-14 * (1 + std::fabs(expected[i]))) << kind;
    EXPECT_NEAR(s->value(), expected[3], 1e-14 * (1 + std::fabs(expected[3]))) << kind;
  }
}

TEST(StageSolver, LinearProblemStopsOnTheSecondStep) {
  LinearSystem sys;
  Problem p(0);
  VectorVariable<3>* v = new VectorVariable<3>();
  ScalarVariable* s = new ScalarVariable(0.0);
  new LinearCost({v, s}, sys.A, sys.b);
  p.addVariable(v);
  p.addVariable(s);
  p.solve();
  EXPECT_EQ(p.defaultStageSolver()->lastIterations(), 2);
}

TEST(StageSolver, ConstrainedProblemOnTheLuPathWithoutLambdaWarning) {
  // min (a-3)^2 + (b-1)^2 subject to a + b = 1: a = 1.5, b = -0.5, multiplier 1.5.
  for (int kind : {0, 1}) {
    LogCapture log;
    Problem p(kind);
    ScalarVariable* a = new ScalarVariable(0.0);
    ScalarVariable* b = new ScalarVariable(0.0);
    scalarPrior(a, 3.0);
    scalarPrior(b, 1.0);
    SumConstraint* sum = new SumConstraint({a, b}, 1.0);
    p.addVariable(a);
    p.addVariable(b);
    p.solve();
    EXPECT_NEAR(a->value(), 1.5, 1e-12);
    EXPECT_NEAR(b->value(), -0.5, 1e-12);
    EXPECT_NEAR(sum->multiplierVector()[0], 1.5, 1e-12);
    EXPECT_EQ(log.count("Lambda smaller than zero"), 0);
    EXPECT_EQ(log.count("Failed to solve"), 0);
  }
}

TEST(StageSolver, SquareRootKindRejectsConstraints) {
  Problem p(2);
  ScalarVariable* a = new ScalarVariable(0.0);
  scalarPrior(a, 3.0);
  new SumConstraint({a}, 1.0);
  p.addVariable(a);
  try {
    p.solve();
    FAIL();
  } catch (const KvException& e) {
    EXPECT_STREQ(e.what(), "Equality constraints not supported with square root KKT's");
  }
}

TEST(StageSolver, RetryRule) {
  // Tolerance 0 keeps the stage iterating; evaluation k of the stage (both attempts counted)
  // throws. Attempt 1 fails in iteration 2; the retry runs from iteration 1 again.
  struct Case {
    int failAt;          // evaluation number that throws (0: only the first failure)
    bool rethrown;
    const char* retryLine;
  };
  const Case cases[] = {
      {0, false, nullptr},                                 // retry completes
      {2 + 6, false, "it=6 lambda=0 retry=1"},             // retry fails in iteration 6
      {2 + 3, true, "it=3 lambda=0 retry=1"},              // retry fails in iteration 3
  };
  for (const Case& c : cases) {
    LogCapture log;
    Problem p(0);
    ScalarVariable* x = new ScalarVariable(0.0);
    LinearCost* prior = scalarPrior(x, 2.0);
    p.addVariable(x);
    p.setTolerance(0.0);
    int evaluations = 0;
    prior->onEvaluate = [&evaluations, c] {
      ++evaluations;
      if (evaluations == 2 || evaluations == c.failAt) throw KvException(KRV_ERROR, "boom");
    };
    if (c.rethrown)
      EXPECT_THROW(p.solve(), KvException);
    else
      EXPECT_NO_THROW(p.solve());
    EXPECT_EQ(log.count("qoncore::StageSolver::solveStage Failed to solve: boom, it=2 lambda=4 retry=0"), 1);
    if (c.retryLine)
      EXPECT_EQ(log.count(c.retryLine), 1) << c.retryLine;
    else
      EXPECT_EQ(evaluations, 2 + 10);
    EXPECT_NEAR(x->value(), 2.0, 1e-14);
  }
}

TEST(StageSolver, NonFiniteStepIsReportedAndNotTakenAsConvergence) {
  // A cost that turns NaN after the first step: never accepted as a converged stage.
  LogCapture log;
  Problem p(0);
  ScalarVariable* x = new ScalarVariable(0.0);
  LinearCost* prior = scalarPrior(x, 2.0);
  p.addVariable(x);
  int evaluations = 0;
  prior->onEvaluate = [&evaluations, x] {
    if (++evaluations > 1) x->setValue(std::nan(""));
  };
  EXPECT_THROW(p.solve(), KvException);
  EXPECT_EQ(log.count("non-finite cost"), 2);
}

namespace {

// From iteration 2 on, a finite step whose decrement is NaN: a zero step against an infinite
// right-hand side entry (the assembly lets no such value through, so it is made here).
class NanDecrementNewton : public SsNewton {
 public:
  NanDecrementNewton() : SsNewton(new qon_solver::Solver(qon_solver::Solver::FACT_BIG)) {}
  void step(Problem& problem, int a, int m, int iteration, qon_solver::ProtoSparse* H, qon_solver::ProtoSparse* g,
            karvex::Vector& dx, bool& reuse, double& lambda, bool retry) override {
    if (iteration < 2) return SsNewton::step(problem, a, m, iteration, H, g, dx, reuse, lambda, retry);
    karvex::Vector rhs(dx.size());
    for (KvSize k = 0; k < dx.size(); ++k) {
      dx[k] = 0.0;
      rhs[k] = std::numeric_limits<double>::infinity();
    }
    finishStep(problem, a, rhs, dx, reuse, lambda);
  }
};

}  // namespace

TEST(StageSolver, ConvergenceIsReadableAfterTheSolveAndEveryOtherNormalEndIsLogged) {
  // Each normal end that is not a convergence: lastConverged() false and one ALERT line.
  struct Case {
    const char* name;
    int maxIterations;
    int failAt;           // evaluation that throws besides the second (0: none)
    bool nanDecrement;
    bool converged;
    int iterations;       // steps of all attempts
    const char* warning;  // nullptr: no warning line
  };
  const Case cases[] = {
      {"converges", 10, 0, false, true, 2, nullptr},
      {"budget used up", 1, 0, false, false, 1,
       "qoncore::StageSolver::solveStage stage 0 did not converge: the budget of 1 iterations is used up, lambda=4 "
       "tolerance=1e-09"},
      {"retry rule's normal end", 10, 2 + 6, false, false, 1 + 5,
       "stage 0 did not converge: the retried attempt failed in iteration 6, the variables keep the previous step"},
      {"NaN decrement", 10, 0, true, false, 2, "stage 0 did not converge: the Newton decrement is NaN after iteration 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(JLL_ALERT);
    std::shared_ptr<StageSolver> solver;
    if (c.nanDecrement) solver = std::make_shared<NanDecrementNewton>();
    std::unique_ptr<Problem> p(solver ? new Problem(0, solver) : new Problem(0));
    ScalarVariable* x = new ScalarVariable(0.0);
    LinearCost* prior = scalarPrior(x, 2.0);
    p->addVariable(x);
    p->setMaxIterations(c.maxIterations);
    int evaluations = 0;
    if (c.failAt) {
      // The tolerance 0 keeps the retry iterating until its failure.
      p->setTolerance(0.0);
      prior->onEvaluate = [&evaluations, c] {
        ++evaluations;
        if (evaluations == 2 || evaluations == c.failAt) throw KvException(KRV_ERROR, "boom");
      };
    }
    EXPECT_NO_THROW(p->solve());
    EXPECT_EQ(p->defaultStageSolver()->lastConverged(), c.converged);
    EXPECT_EQ(p->defaultStageSolver()->lastIterations(), c.iterations);
    EXPECT_EQ(log.count("did not converge"), c.warning ? 1 : 0);
    if (c.warning) {
      EXPECT_EQ(log.count(c.warning), 1) << c.warning;
    }
    EXPECT_NEAR(x->value(), 2.0, 1e-14);
  }
}

TEST(StageSolver, AStageThatThrowsIsNotConverged) {
  Problem p(0);
  ScalarVariable* x = new ScalarVariable(0.0);
  scalarPrior(x, 2.0);
  p.addVariable(x);
  p.solve();
  ASSERT_TRUE(p.defaultStageSolver()->lastConverged());
  // Constraints on the square-root kind are refused on every attempt.
  Problem q(2, p.defaultStageSolver());
  ScalarVariable* y = new ScalarVariable(0.0);
  scalarPrior(y, 3.0);
  new SumConstraint({y}, 1.0);
  q.addVariable(y);
  EXPECT_THROW(q.solve(), KvException);
  EXPECT_FALSE(q.defaultStageSolver()->lastConverged());
}
