/*
 * Keeps the variables of an optimisation problem in numbered groups and runs propagators,
 * marginalisation and a staged solve over them. A variable's group list entry, its record in
 * m_variableGroup, the watch on it and the priors that act on it belong together, so the methods
 * that add or drop a variable treat them in a careful order. Adding or removing one also clears
 * m_cachesValid, which makes the next assembly work out its index data again. A solve hands the
 * stages in order to their stage solvers, and the resulting steps are added to variables and
 * multipliers here.
 */
#include "qoncore/problem.h"

#include <algorithm>
#include <typeinfo>

#include "kktpattern.h"
#include "kvcommon/kvexception.h"
#include "qoncore/stagesolver.h"
#include "variablehelpers.h"

namespace qoncore {

Problem::Problem(int kind) : Watcher<Variable>(familyKeyValue()) { construct(kind, makeStageSolver(kind)); }

Problem::Problem(int kind, const std::shared_ptr<StageSolver>& stageSolver) : Watcher<Variable>(familyKeyValue()) {
  construct(kind, stageSolver);
}

void Problem::construct(int kind, const std::shared_ptr<StageSolver>& stageSolver) {
  m_cachesValid = false;
  m_kind = kind;
  m_kktTotal = 0;
  m_alignmentGapRecorded = false;
  m_gapsOfSize[0] = m_gapsOfSize[1] = m_gapsOfSize[2] = 0;
  m_computeCovariance = false;
  m_marginalisationPeriod = 1;
  m_marginalisationCount = 0;
  m_scalingMode = 0;
  m_scaled = false;
  m_layoutVersion = 0;
  m_tripletMapBuilds = 0;
  m_defaultStageSolver = stageSolver;
  // Stage 0 must exist before its limits are set below; stages added later copy them.
  setStageCount(1);
  m_stages[0].maxIterations = 10;
  m_stages[0].tolerance = 1e-9;
}

std::shared_ptr<StageSolver> Problem::makeStageSolver(int kind) {
  if (kind == DenseKkt || kind == DenseSqrtKkt)
    return std::make_shared<DenseSolver>(new qon_solver::Solver(qon_solver::Solver::FACT_SMALL));
  return std::make_shared<SsNewton>(new qon_solver::Solver(qon_solver::Solver::FACT_BIG));
}

// Released here rather than in the Watcher base, so that the variables still see a problem.
Problem::~Problem() {
  // The problem owns its priors. Entries whose prior was dropped hold null, which delete accepts.
  for (auto& entry : m_priors) delete entry.second.prior;
  m_priors.clear();
  releaseWatched();
  m_propagators.clear();
  m_groups.clear();
  m_variableGroup.clear();
  m_stages.clear();
  m_defaultStageSolver.reset();
}

// hash_code hashes the type's name on every call; every watch and release asks for it.
std::size_t Problem::familyKeyValue() {
  static const std::size_t key = typeid(Problem).hash_code();
  return key;
}

// Either the variable ends up in the group list, the record map and the watch, or an exception
// leaves all three as they were.
void Problem::addVariable(Variable* variable, int group) {
  if (isWatching(variable)) throw KvException(KRV_ERROR, "Variable is already added to this problem");
  std::vector<Variable*>& members = m_groups[group];
  try {
    // Capacity is secured first so that the push_back after watch cannot throw, as it lies outside
    // the rollback.
    detail::reserveForAppend(members);
    // The problem watches every variable it has a group for (and no other), so a variable that it
    // does not watch has no record yet.
    m_variableGroup.insertNew(variable, group);
    watch(variable);
  } catch (...) {
    m_variableGroup.erase(variable);
    // The lookup above may have just created this group, and an empty one should not remain.
    if (members.empty()) m_groups.erase(group);
    throw;
  }
  members.push_back(variable);
  m_cachesValid = false;
}

void Problem::removeVariable(Variable* variable) {
  const int* record = m_variableGroup.find(variable);
  if (!record) throw KvException(KRV_ERROR, "Variable is not part of this problem");
  GroupMap::iterator group = m_groups.find(*record);
  if (group != m_groups.end()) {
    std::vector<Variable*>& members = group->second;
    members.erase(std::remove(members.begin(), members.end(), variable), members.end());
    if (members.empty()) m_groups.erase(group);
  }
  m_variableGroup.erase(variable);
  m_cachesValid = false;
  dropPriorsOn(variable, true);
  // Last: this may destroy the variable together with its cost functions and constraints.
  unwatch(variable);
}

void Problem::released(Variable* variable) {
  const int* record = m_variableGroup.find(variable);
  // removeVariable erases the record before it stops watching, so a release arriving from there
  // finds nothing left to do.
  if (!record) return;
  GroupMap::iterator group = m_groups.find(*record);
  if (group != m_groups.end()) {
    std::vector<Variable*>& members = group->second;
    members.erase(std::remove(members.begin(), members.end(), variable), members.end());
  }
  m_variableGroup.erase(variable);
  // The cascade that releases the variable destroys its priors as well.
  dropPriorsOn(variable, false);
}

// The entry stays in the map with its factory and weight; only the prior and its variable are
// cleared. With destroy false the pointer is merely forgotten, because another owner of the
// deletion is already at work.
void Problem::dropPriorsOn(Variable* variable, bool destroy) {
  for (auto& entry : m_priors) {
    if (!entry.second.prior || entry.second.priorVariable != variable) continue;
    if (destroy) delete entry.second.prior;
    entry.second.prior = nullptr;
    entry.second.priorVariable = nullptr;
  }
}

// Leaves group untouched when it returns false.
bool Problem::groupOf(const Variable* variable, int& group) const {
  const int* record = m_variableGroup.find(variable);
  if (!record) return false;
  group = *record;
  return true;
}

void Problem::setDense(bool dense) {
  if (dense == isDense()) return;
  const int kind = m_kind == SparseKkt ? DenseKkt : SparseKkt;
  // The new solver is made before m_kind changes, so a throw leaves kind and solver matching.
  m_defaultStageSolver = makeStageSolver(kind);
  m_kind = kind;
  m_cachesValid = false;
}

Stage& Problem::stage(int index) {
  if (index < 0 || index >= stageCount()) throw KvException(KRV_ERROR, "Index out of range");
  return m_stages[static_cast<std::size_t>(index)];
}

// A negative index addresses all stages; one past the end throws in stage.
void Problem::setMaxIterations(int n, int stageIndex) {
  if (stageIndex < 0) {
    for (Stage& s : m_stages) s.maxIterations = n;
    return;
  }
  stage(stageIndex).maxIterations = n;
}

void Problem::setTolerance(double tolerance, int stageIndex) {
  if (stageIndex < 0) {
    for (Stage& s : m_stages) s.tolerance = tolerance;
    return;
  }
  stage(stageIndex).tolerance = tolerance;
}

void Problem::setStageCount(int count) {
  if (count < 0) count = 0;
  // Updaters are shared pointers: one held by a remaining stage survives the removal.
  while (static_cast<int>(m_stages.size()) > count) m_stages.pop_back();
  while (static_cast<int>(m_stages.size()) < count) {
    Stage s;
    s.index = static_cast<int>(m_stages.size());
    // When growing from zero stages there is nothing to copy, and the first new stage keeps the
    // defaults of Stage.
    if (!m_stages.empty()) {
      s.maxIterations = m_stages[0].maxIterations;
      s.tolerance = m_stages[0].tolerance;
    }
    m_stages.push_back(s);
  }
}

void Problem::addPropagator(int group, std::unique_ptr<Propagator> propagator) {
  if (propagator) m_propagators[group].push_back(std::move(propagator));
}

// An empty set means all three operations. Their order is fixed, whatever the set holds:
// propagate, marginalise, solve.
void Problem::exec(const std::set<int>& operations) {
  const bool all = operations.empty();
  if (all || operations.count(Propagate)) {
    for (auto& group : m_propagators)
      for (auto& propagator : group.second) propagator->run();
  }
  if (all || operations.count(Marginalise)) marginalise();
  if (all || operations.count(Solve)) solve();
}

void Problem::execOne(int operation) { exec(std::set<int>{operation}); }

void Problem::solve() {
  requireUnknowns();
  // Assembly reuses earlier index data and evaluations only while this flag holds, so the first
  // stage starts from the current variables.
  m_cachesValid = false;
  for (std::size_t i = 0; i < m_stages.size(); ++i) {
    Stage& s = m_stages[i];
    StageSolver* solver = s.stageSolver ? s.stageSolver : m_defaultStageSolver.get();
    solver->solveStage(*this, s);
  }
  m_cachesValid = false;
}

void Problem::applyIncrements(const KvVector& dx) {
  for (auto& group : m_groups)
    for (Variable* v : group.second)
      if (v->hasKktOffset()) v->applyIncrement(dx, v->kktOffset());
}

// Expects only the multiplier part of a step, packed in the order of the constraint set, as
// assembly lays out the rows. Constraints with 2 and 1 rows take dmu[0], dmu[1] and then dmu[2].
void Problem::updateMultipliers(const KvVector& dmu) {
  int offset = 0;
  for (EqualityConstraint* c : m_constraints) {
    karvex::Vector& mu = c->multiplierVector();
    const int rows = c->rowCount();
    for (int i = 0; i < rows; ++i) mu[static_cast<KvSize>(i)] += dmu[static_cast<KvSize>(offset + i)];
    offset += rows;
  }
}

// Adds up the costs stored by the last evaluation and evaluates nothing itself, so after a step
// the sum is that of the earlier point.
double Problem::totalCost() const {
  double sum = 0.0;
  for (const CostFunction* c : m_costFunctions) sum += c->cost();
  return sum;
}

void Problem::setWindow(int group, uint64_t count) { m_windows[group] = count; }

// Replaces the factory and weight only; a prior that already exists for the group stays in place.
void Problem::setPrior(int group, PriorFactory factory, double weight) {
  PriorEntry& entry = m_priors[group];
  entry.factory = std::move(factory);
  entry.weight = weight;
}

}  // namespace qoncore
