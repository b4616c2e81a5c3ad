/*
 * Solves one stage of a problem by Newton iteration. solveStage refreshes the index caches, runs
 * the stage's updaters and then calls step() until lambda is within the tolerance, turns NaN or
 * the iteration budget ends. step() assembles and solves the linear system for dx; finishStep()
 * checks dx, derives lambda and moves variables and multipliers. DenseSolver brings its own step()
 * and shares the rest. An exception leads to one more attempt without Cholesky, and messages go to
 * a journaller shared by the whole process.
 */
#include "qoncore/stagesolver.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <sstream>
#include <string>

#include "kvcommon/journaller.h"
#include "kvcommon/kvexception.h"
#include "kvcommon/matrix.h"
#include "qoncore/problem.h"

namespace qoncore {

namespace {

// Atomic, so that the journaller can be exchanged while another thread reads the pointer. Nothing
// here deletes it: whoever sets it has to keep it alive while solvers may still log.
std::atomic<Journaller*> g_journaller{nullptr};

const char* const kSolveStage = "qoncore::StageSolver::solveStage ";

void logError(const std::string& message) {
  Journaller* j = g_journaller.load();
  // The message is dropped when both levels lie above JLL_ERROR; one of them at or below it is
  // enough to pass it on.
  if (!j || (j->logLevel() > JLL_ERROR && j->debugLevel() > JLL_ERROR)) return;
  j->log(JLL_ERROR, kSolveStage + message);
}

// A stage that ends normally without reaching its tolerance: one warning line, so that a host's
// log tells it apart from a converged one.
void warnNotConverged(const Stage& stage, int iteration, double lambda, bool afterFailure) {
  Journaller* j = g_journaller.load();
  if (!j || !j->wouldLog(JLL_ALERT)) return;
  std::ostringstream text;
  text << kSolveStage << "stage " << stage.index << " did not converge: ";
  if (afterFailure)
    text << "the retried attempt failed in iteration " << iteration << ", the variables keep the previous step";
  else if (std::isnan(lambda))
    text << "the Newton decrement is NaN after iteration " << iteration;
  else
    text << "the budget of " << stage.maxIterations << " iterations is used up";
  text << ", lambda=" << lambda << " tolerance=" << stage.tolerance;
  j->log(JLL_ALERT, text.str());
}

bool isDenseKind(const Problem& problem) { return problem.kind() == Problem::DenseKkt || problem.kind() == Problem::DenseSqrtKkt; }

}  // namespace

void setJournaller(Journaller* journaller) { g_journaller.store(journaller); }
Journaller* journaller() { return g_journaller.load(); }

StageSolver::StageSolver(qon_solver::Solver* solver) : m_solver(solver) {}

StageSolver::~StageSolver() {}

// Nothing here rolls the variables back after a failure, so the second attempt starts from
// wherever the completed steps of the first one left them.
void StageSolver::solveStage(Problem& problem, Stage& stage) {
  bool retry = false;
  // Set outside the loop, so the count covers the steps of both attempts, whereas i starts again
  // at 1.
  m_lastIterations = 0;
  for (;;) {
    int i = 1;
    double lambda = 0.0;
    m_lastConverged = false;
    try {
      problem.invalidateCaches();
      problem.updateIndexCaches();
      const int m = problem.constraintRows();
      // The padding brings the constraint rows up to a multiple of 3: m = 4 adds 2, m = 3 and m =
      // 0 add nothing. In dx the first a entries belong to variables and padding, and the m
      // multiplier steps follow.
      const int a = problem.kktTotal() + (3 - m % 3) % 3;
      karvex::Vector dx(static_cast<KvSize>(a + m));
      qon_solver::ProtoSparse H[3], g[2];
      if (isDenseKind(problem)) {
        for (qon_solver::ProtoSparse& b : H) b.makeDense();
        for (qon_solver::ProtoSparse& b : g) b.makeDense();
      }
      // Local to the attempt, so a retry does not take over a true value from the attempt that
      // threw.
      bool reuse = false;
      doUpdaters(problem, stage);
      while (i <= stage.maxIterations) {
        step(problem, a, m, i, H, g, dx, reuse, lambda, retry);
        ++m_lastIterations;
        // Written as a negation so that NaN is reported too. With constraints the KKT matrix is
        // indefinite and a negative value is no sign of trouble, hence the second condition.
        if (!(lambda >= 0.0) && problem.constraints().empty()) logError("Lambda smaller than zero");
        if (std::isnan(lambda)) break;
        // The step that produced lambda has already been applied, so a converged stage includes
        // it. The absolute value matters because lambda can be negative with constraints.
        if (std::fabs(lambda) < stage.tolerance) {
          m_lastConverged = true;
          break;
        }
        ++i;
      }
      if (problem.computeCovariance()) {
        // The builders hold the system from before the last step, or nothing when the steps took
        // the compressed path, so they are filled again at the final values.
        problem.assemble(nullptr, H, g, true, reuse);
        problem.computeStandardDeviations(H);
      }
      if (!m_lastConverged) warnNotConverged(stage, i, lambda, false);
      return;
    } catch (const std::exception& e) {
      std::ostringstream text;
      text << "Failed to solve: " << e.what() << ", it=" << i << " lambda=" << lambda << " retry=" << (retry ? 1 : 0);
      logError(text.str());
      if (!retry) {
        retry = true;
        continue;
      }
      // A second failure is tolerated from iteration 5 on if lambda is not negative: the stage
      // returns normally with m_lastConverged false. A second failure in iteration 3 is thrown on
      // to the caller, and a NaN lambda fails the comparison as well.
      if (i >= 5 && lambda >= 0.0) {
        warnNotConverged(stage, i, lambda, true);
        return;
      }
      throw;
    } catch (...) {
      // Exceptions outside the std::exception family carry no text to log, but follow the same
      // rules for retry and late failure.
      std::ostringstream text;
      text << "Failed to solve, it " << i << " lambda " << lambda << " retry=" << (retry ? 1 : 0);
      logError(text.str());
      if (!retry) {
        retry = true;
        continue;
      }
      if (i >= 5 && lambda >= 0.0) {
        warnNotConverged(stage, i, lambda, true);
        return;
      }
      throw;
    }
  }
}

void StageSolver::doUpdaters(Problem& problem, Stage& stage) {
  for (std::shared_ptr<StageUpdater>& updater : stage.updaters) {
    // An earlier updater may have invalidated the caches, and the next one must find them valid
    // when it runs.
    if (!problem.cachesValid()) problem.updateIndexCaches();
    if (updater->run(problem)) problem.invalidateCaches();
  }
}

void StageSolver::step(Problem& problem, int a, int m, int iteration, qon_solver::ProtoSparse* H,
                       qon_solver::ProtoSparse* g, karvex::Vector& dx, bool& reuse, double& lambda, bool retry) {
  (void)m;
  karvex::Vector rhs;
  // The usual kind-0 step goes without triplets; the builders are filled where it cannot, and
  // where the rescaling looks at them.
  if (problem.kind() == Problem::SparseKkt && !problem.scalingDue(iteration)) {
    // A null result means that no compressed system is available, and the step goes on with the
    // triplet builders below.
    if (qon_solver::CompressedColumns* kkt = problem.assembleCompressed(rhs, reuse)) {
      // Cholesky needs a positive definite matrix. Constraints rule that out, and after a failed
      // attempt it is no longer relied on.
      const bool cholesky = problem.constraints().empty() && !retry;
      m_solver->solveCompressed(*kkt, dx, rhs, cholesky);
      finishStep(problem, a, rhs, dx, reuse, lambda);
      return;
    }
  }
  problem.assemble(nullptr, H, g, true, reuse);
  reuse = true;
  problem.autoScale(iteration, H, g);
  if (problem.kind() == Problem::DenseSqrtKkt) {
    g[0].toDenseVector(rhs);
    karvex::Matrix R;
    squareRootFactor(H, static_cast<int>(dx.size()), R);
    karvex::Matrix T(R.cols(), R.rows());
    // With R^T R as the system matrix, the forward pass solves R^T v = rhs and the backward pass R
    // dx = v.
    T.setTransposeOf(R);
    karvex::Vector v(dx.size());
    v.setForwardSubstitution(T, rhs);
    dx.setBackSubstitution(R, v);
  } else {
    // A serial sort: for the triplet counts of a Newton step, sort threads cost more than they save.
    H[0].compressWith(1);
    g[0].toDenseVector(rhs);
    const bool cholesky = problem.constraints().empty() && !retry;
    m_solver->solveGeneric(H[0], dx, rhs, cholesky, nullptr, true);
  }
  finishStep(problem, a, rhs, dx, reuse, lambda);
}

void StageSolver::finishStep(Problem& problem, int a, const karvex::Vector& rhs, karvex::Vector& dx, bool& reuse,
                             double& lambda) {
  // This check comes before anything is applied, so a failed solve leaves variables and
  // multipliers at the previous step.
  if (!dx.isFiniteWithin(0)) {
    reuse = false;
    throw KvException(KRV_ERROR, "Deltas are not finite");
  }
  double decrement = 0.0;
  // The sum stops at a, which keeps the multiplier rows out. For a system 4 dx = 2 the step is 0.5
  // and lambda is 1.
  for (int k = 0; k < a; ++k) decrement += rhs[static_cast<KvSize>(k)] * dx[static_cast<KvSize>(k)];
  // A NaN decrement ends the stage in solveStage's loop, which reports it as not converged.
  lambda = decrement;
  problem.applyIncrements(dx);
  if (dx.size() > static_cast<KvSize>(a)) {
    // The multiplier steps are the tail of dx, starting at index a.
    karvex::Vector dmu(dx.size() - static_cast<KvSize>(a), dx, static_cast<KvSize>(a));
    problem.updateMultipliers(dmu);
  }
  reuse = false;
}

// Since M^T M = S S^T, the R of M = QR satisfies R^T R = S S^T. The triangular factor is thus
// found without forming the product, which would square the condition number.
void StageSolver::squareRootFactor(qon_solver::ProtoSparse* H, int N, karvex::Matrix& R) {
  const KvMatrix* S0 = H[0].innerDense();
  const KvMatrix* S1 = H[1].rows() > 0 ? H[1].innerDense() : nullptr;
  const KvSize cols = S0 ? S0->cols() : 0;
  const KvSize width = static_cast<KvSize>(N) + (S1 ? S1->rows() : 0);
  // M = S^T (with S1^T beside it in a marginalisation), at least as tall as wide so that the
  // triangular factor is square; missing rows stay zero and show up as a singular factor.
  karvex::Matrix M(std::max(cols, width), width);
  for (KvSize r = 0; r < M.rows(); ++r)
    for (KvSize c = 0; c < M.cols(); ++c) M(r, c) = 0.0;
  for (KvSize j = 0; j < cols; ++j) {
    for (KvSize i = 0; i < static_cast<KvSize>(N); ++i) M(j, i) = (*S0)(i, j);
    if (S1)
      for (KvSize i = 0; i < S1->rows(); ++i) M(j, static_cast<KvSize>(N) + i) = (*S1)(i, j);
  }
  M.factorQRSelf();
  R = karvex::Matrix(width, width);
  // Entries of M below the diagonal after the factorisation are not part of R, so zeros are
  // written there.
  for (KvSize r = 0; r < width; ++r)
    for (KvSize c = 0; c < width; ++c) R(r, c) = c >= r ? M(r, c) : 0.0;
}

void DenseSolver::step(Problem& problem, int a, int m, int iteration, qon_solver::ProtoSparse* H,
                       qon_solver::ProtoSparse* g, karvex::Vector& dx, bool& reuse, double& lambda, bool retry) {
  (void)m;
  problem.assemble(nullptr, H, g, true, reuse);
  for (int k = 0; k < 3; ++k) H[k].compress();
  for (int k = 0; k < 2; ++k) g[k].compress();
  reuse = true;
  problem.autoScale(iteration, H, g);
  karvex::Vector rhs;
  g[0].toDenseVector(rhs);
  if (problem.kind() == Problem::DenseSqrtKkt) {
    karvex::Matrix R;
    squareRootFactor(H, static_cast<int>(dx.size()), R);
    karvex::Matrix T(R.cols(), R.rows());
    T.setTransposeOf(R);
    karvex::Vector v(dx.size());
    v.setForwardSubstitution(T, rhs);
    dx.setBackSubstitution(R, v);
  } else if (problem.constraints().empty() && !retry) {
    if (!H[0].isDense()) H[0].makeDense();
    // The solve gets a copy, so H[0] keeps the assembled matrix whatever happens to A.
    karvex::Matrix A(*H[0].innerDense());
    dx.setCholeskySolution(rhs, A);
  } else {
    // Reached with constraints or on a retry, where Cholesky is switched off by the false
    // argument.
    m_solver->solveGeneric(H[0], dx, rhs, false, nullptr, true);
  }
  finishStep(problem, a, rhs, dx, reuse, lambda);
}

}  // namespace qoncore
