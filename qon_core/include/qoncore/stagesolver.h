// Stage solvers: Newton iterations on a problem's KKT system until the decrement is below the
// stage's tolerance or the iteration budget is used, with one retry of the stage after a failure.
#pragma once

#include <memory>

#include "kvcommon/vector.h"
#include "qon_solver/protosparse.h"
#include "qon_solver/solver.h"

class Journaller;

namespace qoncore {

class Problem;
struct Stage;

/// The library's Journaller for the framework's log lines; null (the default) logs nothing. The
/// Journaller must outlive its use; the library never deletes it.
void setJournaller(Journaller* journaller);
Journaller* journaller();

class StageSolver {
 public:
  /// Takes ownership of the solver.
  explicit StageSolver(qon_solver::Solver* solver);
  StageSolver(const StageSolver&) = delete;
  StageSolver& operator=(const StageSolver&) = delete;
  virtual ~StageSolver();

  /// Runs one stage of `problem` (retry rule: a failed first attempt is repeated on the LU path;
  /// a failure in iteration 5 or later of the retry with a non-negative last decrement ends the
  /// stage normally, any other failure of the retry is rethrown).
  virtual void solveStage(Problem& problem, Stage& stage);
  /// One Newton step: a = KKT rows of the variables plus alignment rows, m = constraint rows.
  /// Throws KvException "Deltas are not finite" for a non-finite step.
  virtual void step(Problem& problem, int a, int m, int iteration, qon_solver::ProtoSparse* H,
                    qon_solver::ProtoSparse* g, karvex::Vector& dx, bool& reuse, double& lambda, bool retry);
  virtual void doUpdaters(Problem& problem, Stage& stage);

  qon_solver::Solver* solver() const { return m_solver.get(); }
  /// Steps taken by the last stage (all attempts).
  int lastIterations() const { return m_lastIterations; }
  /// Whether the last stage ended with a decrement below its tolerance. False when it used up its
  /// budget, stopped on a NaN decrement or ended by the retry rule after a failure (each of these
  /// ends the stage normally and logs one ALERT line), and after a stage that threw.
  bool lastConverged() const { return m_lastConverged; }

  /// Solves the dense square-root system R^T R dx = rhs with R from the columns S in H0
  /// (and H1^T in a marginalisation); R is returned as well.
  static void squareRootFactor(qon_solver::ProtoSparse* H, int N, karvex::Matrix& R);

 protected:
  /// Shared tail of both steps: the finite check, the decrement, increments and multipliers.
  void finishStep(Problem& problem, int a, const karvex::Vector& rhs, karvex::Vector& dx, bool& reuse,
                  double& lambda);

  std::unique_ptr<qon_solver::Solver> m_solver;
  int m_lastIterations = 0;
  bool m_lastConverged = false;
};

/// The sparse Newton step of the base, unchanged.
class SsNewton : public StageSolver {
 public:
  explicit SsNewton(qon_solver::Solver* solver) : StageSolver(solver) {}
};

/// A dense Newton step: dense Cholesky, LU through the sparse solver, or the square-root form.
class DenseSolver : public StageSolver {
 public:
  explicit DenseSolver(qon_solver::Solver* solver) : StageSolver(solver) {}
  void step(Problem& problem, int a, int m, int iteration, qon_solver::ProtoSparse* H, qon_solver::ProtoSparse* g,
            karvex::Vector& dx, bool& reuse, double& lambda, bool retry) override;
};

}  // namespace qoncore
