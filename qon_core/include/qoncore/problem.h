// The problem: a nonlinear least-squares problem over the variables it holds.
//
// A client creates a problem, adds the variables to be estimated and runs `exec`. The problem
// finds the cost functions and equality constraints acting on its variables through the
// variables' watcher sets, lays the tangent increments out in a KKT system and lets its stage
// solvers iterate Newton steps. It does not own its variables: it watches them, and destroying a
// problem lets go of every variable it holds; where it was a variable's last problem, the
// variable goes together with the cost functions and constraints that watch it.
//
// A problem with its variables, cost functions and constraints is used by one thread at a time;
// only the cost evaluation inside an assembly runs on further threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kvcommon/vector.h"
#include "qon_solver/protosparse.h"
#include "qoncore/costfunction.h"
#include "qoncore/equalityconstraint.h"
#include "qoncore/pointertable.h"
#include "qoncore/variable.h"
#include "qoncore/watch.h"

namespace qoncore {

class StageSolver;
class Problem;
class ReductionCost;

/// One tangent component of a variable as seen through a cost function or constraint.
struct IndexEntry {
  int32_t kktIndex;    ///< KKT row/column: variable offset + component number
  int16_t localIndex;  ///< position in the stacked tangent vector of the cost or constraint
  uint8_t part;        ///< 0 the assembled problem, 1 the second problem of a marginalisation
};
typedef std::vector<IndexEntry> IndexList;

/// Free KKT slots left by aligning blocks to multiples of 3.
struct KktGap {
  int offset;
  int size;
};

/// Run by the propagate operation of exec.
class Propagator {
 public:
  virtual ~Propagator() {}
  virtual void run() = 0;
  virtual std::string name() const = 0;
};

/// Run before a stage's first iteration; returns true when it changed what the problem watches.
class StageUpdater {
 public:
  virtual ~StageUpdater() {}
  virtual bool run(Problem& problem) = 0;
};

/// One record of the stage table.
struct Stage {
  int index = 0;
  int maxIterations = 0;
  double tolerance = 0.0;
  /// Shared so that an updater held by several stages goes with the last of them.
  std::vector<std::shared_ptr<StageUpdater> > updaters;
  /// The stage's own solver (not owned), or null for the problem's default one.
  StageSolver* stageSolver = nullptr;
};

class Problem : public Watcher<Variable> {
 public:
  enum Kind { SparseKkt = 0, DenseKkt = 1, DenseSqrtKkt = 2 };
  enum Operation { Propagate = 0, Solve = 1, Marginalise = 4 };
  /// Cost functions per asynchronous evaluation task; at most this many run on the caller alone.
  static const int kEvaluationChunk = 10000;

  typedef std::map<int, std::vector<Variable*> > GroupMap;
  /// Address-ordered, rebuilt as a whole with the index caches.
  typedef SortedPointers<CostFunction> CostFunctionSet;
  typedef SortedPointers<EqualityConstraint> ConstraintSet;
  /// Builds a prior cost function on a group's first variable from its value and a weight.
  typedef std::function<CostFunction*(Variable* first, const karvex::Vector& value, double weight)> PriorFactory;

  /// Kind 1 or 2: a DenseSolver over Solver(FACT_SMALL); otherwise an SsNewton over
  /// Solver(FACT_BIG). One stage of 10 iterations with tolerance 1e-9.
  explicit Problem(int kind = SparseKkt);
  /// As above, sharing the given stage solver.
  Problem(int kind, const std::shared_ptr<StageSolver>& stageSolver);
  ~Problem() override;

  // Variables and groups.
  /// Throws KvException "Variable is already added to this problem" when already held.
  void addVariable(Variable* variable, int group = -1);
  /// Throws KvException "Variable is not part of this problem" when not held. Lets go of the
  /// variable (destroying it and its cost functions when this was its last problem).
  void removeVariable(Variable* variable);
  /// A held variable releases its watchers: it leaves its group (the group stays).
  void released(Variable* variable) override;
  const GroupMap& groups() const { return m_groups; }
  /// The group of a held variable; false when the variable is not held.
  bool groupOf(const Variable* variable, int& group) const;

  // Kind and stages.
  int kind() const { return m_kind; }
  /// Switches between the sparse kind 0 and the dense kinds, replacing the default stage solver.
  void setDense(bool dense);
  bool isDense() const { return m_kind == DenseKkt || m_kind == DenseSqrtKkt; }
  /// stage < 0: every stage. Throws KvException "Index out of range" for a missing stage.
  void setMaxIterations(int n, int stage = -1);
  void setTolerance(double tolerance, int stage = -1);
  void setStageCount(int count);
  int stageCount() const { return static_cast<int>(m_stages.size()); }
  /// Throws KvException "Index out of range" for a missing stage.
  Stage& stage(int index);
  const std::shared_ptr<StageSolver>& defaultStageSolver() const { return m_defaultStageSolver; }
  /// Appends a propagator to a group's list; the problem owns it.
  void addPropagator(int group, std::unique_ptr<Propagator> propagator);

  // Running.
  /// Runs the requested operations (0 propagate, 1 solve, 4 marginalise; empty: all three) in the
  /// order propagate, marginalise, solve. Unknown numbers are ignored.
  void exec(const std::set<int>& operations);
  void execOne(int operation);
  /// Runs every stage in table order; exceptions the retry rule lets through reach the caller.
  /// A problem with nothing to estimate (no variable that an active cost function or constraint
  /// uses) throws KvException (KRV_INVALIDOPERATION) before any stage runs. Whether the last stage
  /// converged: lastConverged() of its stage solver.
  void solve();

  // KKT layout and assembly.
  /// Rebuilds the cost-function and constraint sets, KKT offsets, gaps and kktTotal when stale.
  void updateIndexCaches(const CostFunctionSet* knownCosts = nullptr, const ConstraintSet* knownConstraints = nullptr);
  void invalidateCaches() { m_cachesValid = false; }
  bool cachesValid() const { return m_cachesValid; }
  /// Sum of the rows of all constraints; resets every constraint's multipliers to zeros.
  int constraintRows();
  int kktTotal() const { return m_kktTotal; }
  const std::vector<KktGap>& gaps() const { return m_gaps; }
  const CostFunctionSet& costFunctions() const { return m_costFunctions; }
  const ConstraintSet& constraints() const { return m_constraints; }
  /// Index list of a cost function (second: the other problem of a marginalisation, or null);
  /// returns its stacked tangent dimension. Throws when an index does not fit the entry.
  static int costIndexList(const Problem* problem, const Problem* second, const CostFunction* cost, IndexList& list);
  static int constraintIndexList(const Problem* problem, const Problem* second, const EqualityConstraint* constraint,
                                 IndexList& list);
  /// Fills H[0..2] and g[0..1] with the KKT system (see the assembly notes in the source).
  /// reuse (in/out): skip the cost evaluation when the caches are still valid.
  void assemble(Problem* second, qon_solver::ProtoSparse* H, qon_solver::ProtoSparse* g, bool withConstraints,
                bool& reuse);
  /// The kind-0 Newton step's assembly without triplets: evaluates as assemble (null, H, g, true,
  /// reuse) does, then adds the values straight into the compressed-column arrays through the
  /// triplet map kept for the current KKT pattern (rebuilt when the pattern changes) and writes
  /// g0 as a dense vector into rhs. The arrays are the problem's own and valid until the next
  /// assembly. Returns null, with reuse set, where the map cannot give exactly what assemble and
  /// compress give (a NaN entry, a pattern with fewer than two entries, indices out of range);
  /// assemble then builds the triplets without evaluating again.
  qon_solver::CompressedColumns* assembleCompressed(karvex::Vector& rhs, bool& reuse);
  /// Sets the square-root flag and evaluates cost functions [first, last) of the set.
  void evaluateCosts(bool squareRoot, CostFunctionSet::const_iterator first, CostFunctionSet::const_iterator last);

  // Used by the stage solvers.
  /// Moves every variable with an offset by its block of dx.
  void applyIncrements(const KvVector& dx);
  /// Adds consecutive blocks of dmu to the constraints' multipliers, in constraint-set order.
  void updateMultipliers(const KvVector& dmu);
  /// Sum of the costs of the last evaluation.
  double totalCost() const;

  // Optional capabilities: standard deviations, sliding-window marginalisation, scaling.
  void setComputeCovariance(bool on) { m_computeCovariance = on; }
  bool computeCovariance() const { return m_computeCovariance; }
  /// Keeps a group's `count` most recently added variables when marginalising.
  void setWindow(int group, uint64_t count);
  /// Installs a prior factory for a group's first variable, rebuilt at each marginalisation.
  void setPrior(int group, PriorFactory factory, double weight);
  void setMarginalisationPeriod(int period) { m_marginalisationPeriod = period; }
  /// 0 never scale; 1 scale once per problem; 2 whenever a variable is badly scaled.
  void setScalingMode(int mode) { m_scalingMode = mode; }
  int scalingMode() const { return m_scalingMode; }
  /// The marginalise step of exec: the new reduction cost, or null when nothing was due.
  ReductionCost* marginalise();
  /// Every variable's standard deviations from the KKT builders H.
  void computeStandardDeviations(qon_solver::ProtoSparse* H);
  /// Rescales in the second iteration when due and assembles again; true when it rescaled.
  bool autoScale(int iteration, qon_solver::ProtoSparse* H, qon_solver::ProtoSparse* g);
  /// Whether autoScale looks at the assembled system in this iteration.
  bool scalingDue(int iteration) const;
  /// Triplet maps built for this problem's KKT pattern (a new one only when the pattern changes).
  int64_t tripletMapBuilds() const { return m_tripletMapBuilds; }

  /// The family key of every problem.
  static std::size_t familyKeyValue();

 private:
  struct KktPattern;
  struct PriorEntry {
    PriorFactory factory;
    double weight = 1.0;
    CostFunction* prior = nullptr;  ///< owned by the entry
    Variable* priorVariable = nullptr;
  };

  void construct(int kind, const std::shared_ptr<StageSolver>& stageSolver);
  /// Throws unless some variable takes part in the KKT system (see solve).
  void requireUnknowns() const;
  std::shared_ptr<StageSolver> makeStageSolver(int kind);
  /// Forgets (and with destroy deletes) the priors built on a variable that leaves.
  void dropPriorsOn(Variable* variable, bool destroy);
  void placeVariable(Variable* variable, int& total);
  int alignedConstraintStart(int n, int m);
  void addCostBlocks(qon_solver::ProtoSparse* H, qon_solver::ProtoSparse* g, const Problem* second,
                     int32_t nextColumn);
  void addConstraintBlock(EqualityConstraint* constraint, int& rowCounter, int role, qon_solver::ProtoSparse* H,
                          qon_solver::ProtoSparse* g, karvex::Vector& A0, karvex::Vector& A1, const Problem* second,
                          int secondBase);
  void evaluateAll(bool squareRoot);
  bool rescale(qon_solver::ProtoSparse* H);

  bool m_cachesValid;
  GroupMap m_groups;
  PointerMap<Variable, int> m_variableGroup;
  std::map<int, std::vector<std::unique_ptr<Propagator> > > m_propagators;
  std::shared_ptr<StageSolver> m_defaultStageSolver;
  std::vector<Stage> m_stages;
  int m_kind;
  int m_kktTotal;
  CostFunctionSet m_costFunctions;
  ConstraintSet m_constraints;
  std::vector<KktGap> m_gaps;
  int m_gapsOfSize[3];  ///< gaps by width (1 or 2)
  bool m_alignmentGapRecorded;
  bool m_computeCovariance;
  std::map<int, uint64_t> m_windows;
  std::map<int, PriorEntry> m_priors;
  int m_marginalisationPeriod;
  int m_marginalisationCount;
  int m_scalingMode;
  bool m_scaled;
  IndexList m_indexScratch;
  karvex::Matrix m_blockScratch;  ///< a constraint's multiplier-weighted Hessian
  // Bumped whenever updateIndexCaches rebuilds, so the kept KKT pattern knows when to look again.
  uint64_t m_layoutVersion;
  std::unique_ptr<KktPattern> m_kktPattern;
  int64_t m_tripletMapBuilds;
};

}  // namespace qoncore
