// Assembly of the KKT system into ProtoSparse builders.
//
// H0 [dx; dmu] = g0 with g0 = -(gradient + A^T mu ; c(x)): the cost functions' Hessians (kinds 0
// and 1) or square-root factors (kind 2, as columns of S with S S^T the Gauss-Newton matrix), the
// constraint Jacobians A bordered around them, and a unit diagonal on every gap slot so that the
// system stays regular. In a marginalisation the second problem's blocks go to H1, H2 and g1.
#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kktpattern.h"
#include "kvcommon/kvexception.h"
#include "qoncore/problem.h"

namespace qoncore {

namespace {

// True when any value is infinite or NaN. No early exit: the comparisons vectorise, and cost
// functions are checked at every step.
bool anyNonFinite(const double* values, KvSize count) {
  bool bad = false;
  for (KvSize i = 0; i < count; ++i) bad |= !(std::fabs(values[i]) <= std::numeric_limits<double>::max());
  return bad;
}

bool finiteVector(const KvVector& v) { return !anyNonFinite(v.data(), v.size()); }

bool finiteMatrix(const KvMatrix& m) {
  if (m.stride() == m.cols()) return !anyNonFinite(m.data(), m.rows() * m.cols());
  for (KvSize i = 0; i < m.rows(); ++i)
    if (anyNonFinite(&m(i, 0), m.cols())) return false;
  return true;
}

// The sparse builder drops NaN triplets silently, so a non-finite evaluation is caught here
// rather than turning into a plausible but wrong step.
void requireFinite(const CostFunction* c) {
  if (!std::isfinite(c->cost()) || !finiteVector(c->gradient()) || !finiteMatrix(c->hessian()))
    throw KvException(KRV_ERROR, "qoncore::Problem::assemble Cost function " + c->typeName() +
                                     " has a non-finite cost, gradient or Hessian");
}

void requireFinite(const EqualityConstraint* c) {
  if (!finiteVector(c->value()) || !finiteMatrix(c->jacobian()) || !finiteMatrix(c->hessian()))
    throw KvException(KRV_ERROR, "qoncore::Problem::assemble Constraint " + c->typeName() +
                                     " has a non-finite value, Jacobian or Hessian");
}

// One builder target: triplets in sparse mode, the inner matrix in dense mode.
inline void put(qon_solver::ProtoSparse& b, int32_t row, int32_t col, double v) {
  if (b.isDense())
    b.addDenseElement(row, col, v);
  else
    b.addElement(row, col, v);
}

void prepare(qon_solver::ProtoSparse& b, int32_t rows, int32_t cols, bool dense) {
  if (dense) {
    b.makeDense();
    b.setSize(rows, cols);
    b.clear();
  } else {
    b.makeSparse(false);
    b.clear();
    b.setSize(rows, cols);
  }
}

void prepareVector(qon_solver::ProtoSparse& b, int32_t rows) {
  const bool dense = b.isDense();
  b.clear();
  b.setSize(rows, 1);
  if (dense) b.clear();
}

// Takes `count` columns of the presized square-root builders; returns the first of them.
int32_t takeColumns(int32_t& next, int32_t count) {
  const int32_t first = next;
  next += count;
  return first;
}

}  // namespace

void Problem::evaluateCosts(bool squareRoot, CostFunctionSet::const_iterator first,
                            CostFunctionSet::const_iterator last) {
  for (CostFunctionSet::const_iterator it = first; it != last; ++it) {
    (*it)->setSquareRootMode(squareRoot);
    (*it)->evaluate();
  }
}

void Problem::evaluateAll(bool squareRoot) {
  // Blocks of kEvaluationChunk from the start of the set go to tasks; the caller evaluates the
  // last block itself, then waits for the tasks in the order it started them. Every task is
  // waited for before anything is rethrown, so no task outlives the assembly.
  std::vector<std::future<void> > tasks;
  CostFunctionSet::const_iterator it = m_costFunctions.begin();
  std::size_t remaining = m_costFunctions.size();
  std::exception_ptr failure;
  try {
    while (remaining > static_cast<std::size_t>(kEvaluationChunk)) {
      CostFunctionSet::const_iterator end = it;
      std::advance(end, kEvaluationChunk);
      tasks.push_back(std::async(std::launch::async, [this, squareRoot, it, end]() { evaluateCosts(squareRoot, it, end); }));
      it = end;
      remaining -= static_cast<std::size_t>(kEvaluationChunk);
    }
    evaluateCosts(squareRoot, it, m_costFunctions.end());
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::future<void>& task : tasks) {
    try {
      task.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void Problem::assemble(Problem* second, qon_solver::ProtoSparse* H, qon_solver::ProtoSparse* g, bool withConstraints,
                       bool& reuse) {
  if (!(reuse && m_cachesValid)) {
    reuse = false;
    updateIndexCaches();
  }
  const bool sqrtForm = m_kind == DenseSqrtKkt;
  const bool dense = m_kind == DenseKkt || sqrtForm;
  const int n = m_kktTotal;

  // Constraints of this problem, and (marginalisation) those acting only on the second one.
  std::vector<EqualityConstraint*> firstConstraints, secondConstraints;
  int m = 0, m2 = 0;
  if (withConstraints) {
    for (EqualityConstraint* c : m_constraints) {
      firstConstraints.push_back(c);
      m += c->rowCount();
    }
    if (second)
      for (EqualityConstraint* c : second->m_constraints)
        if (!m_constraints.count(c)) {
          secondConstraints.push_back(c);
          m2 += c->rowCount();
        }
  }
  const int c = alignedConstraintStart(n, m);
  const int N = c + m;
  const int secondTotal = second ? second->m_kktTotal : 0;
  const int d2 = second ? secondTotal + m2 : 0;

  // The square-root form needs the factors' column counts, so it evaluates before sizing; the
  // gap slots take one unit column each, ahead of the cost functions' columns.
  if (!reuse) evaluateAll(sqrtForm);
  int32_t sqrtColumns = 0;
  if (sqrtForm) {
    for (const KktGap& gap : m_gaps) sqrtColumns += gap.size;
    for (const CostFunction* cost : m_costFunctions) sqrtColumns += static_cast<int32_t>(cost->hessian().cols());
  }
  prepare(H[0], N, sqrtForm ? sqrtColumns : N, dense);
  prepare(H[1], d2, sqrtForm ? sqrtColumns : d2, dense);
  prepare(H[2], d2, N, dense && !sqrtForm);
  prepareVector(g[0], N);
  prepareVector(g[1], d2);
  karvex::Vector A0(static_cast<KvSize>(c)), A1(static_cast<KvSize>(secondTotal));

  int32_t nextColumn = 0;
  for (const KktGap& gap : m_gaps) {
    if (sqrtForm) {
      const int32_t col = takeColumns(nextColumn, gap.size);
      for (int j = 0; j < gap.size; ++j) put(H[0], gap.offset + j, col + j, 1.0);
    } else {
      for (int j = 0; j < gap.size; ++j) put(H[0], gap.offset + j, gap.offset + j, 1.0);
    }
  }
  addCostBlocks(H, g, second, nextColumn);

  int counter0 = c, counter1 = secondTotal;
  for (EqualityConstraint* constraint : firstConstraints)
    addConstraintBlock(constraint, counter0, 0, H, g, A0, A1, second, secondTotal);
  for (EqualityConstraint* constraint : secondConstraints)
    addConstraintBlock(constraint, counter1, 1, H, g, A0, A1, second, secondTotal);

  karvex::Vector* accumulators[2] = {&A0, &A1};
  for (int k = 0; k < 2; ++k) {
    qon_solver::ProtoSparse& b = g[k];
    if (b.rows() < 1 || b.cols() < 1) continue;
    b.addDenseVector(*accumulators[k], 0, 0, qon_solver::ProtoSparse::Column);
    b.scalarMultiplication(-1.0);
  }
}

void Problem::addCostBlocks(qon_solver::ProtoSparse* H, qon_solver::ProtoSparse* g, const Problem* second,
                            int32_t nextColumn) {
  const bool sqrtForm = m_kind == DenseSqrtKkt;
  IndexList& list = m_indexScratch;
  for (CostFunction* cost : m_costFunctions) {
    requireFinite(cost);
    costIndexList(this, second, cost, list);
    const karvex::Matrix& B = cost->hessian();
    const karvex::Vector& grad = cost->gradient();
    if (sqrtForm) {
      const int32_t cols = static_cast<int32_t>(B.cols());
      const int32_t w = takeColumns(nextColumn, cols);
      for (const IndexEntry& p : list) {
        qon_solver::ProtoSparse& target = p.part == 0 ? H[0] : H[1];
        for (int32_t j = 0; j < cols; ++j) put(target, p.kktIndex, w + j, B(static_cast<KvSize>(p.localIndex), static_cast<KvSize>(j)));
      }
    } else {
      for (const IndexEntry& p : list) {
        const KvSize pl = static_cast<KvSize>(p.localIndex);
        for (const IndexEntry& q : list) {
          const double v = B(pl, static_cast<KvSize>(q.localIndex));
          if (p.part == 0 && q.part == 0)
            put(H[0], p.kktIndex, q.kktIndex, v);
          else if (p.part == 1 && q.part == 1)
            put(H[1], p.kktIndex, q.kktIndex, v);
          else if (p.part == 1)
            put(H[2], p.kktIndex, q.kktIndex, v);
        }
      }
    }
    for (const IndexEntry& p : list) put(g[p.part], p.kktIndex, 0, grad[static_cast<KvSize>(p.localIndex)]);
  }
}

void Problem::addConstraintBlock(EqualityConstraint* constraint, int& rowCounter, int role,
                                 qon_solver::ProtoSparse* H, qon_solver::ProtoSparse* g, karvex::Vector& A0,
                                 karvex::Vector& A1, const Problem* second, int secondBase) {
  (void)secondBase;
  if (m_kind == DenseSqrtKkt) throw KvException(KRV_ERROR, "Equality constraints not supported with square root KKT's");
  IndexList& list = m_indexScratch;
  const int d = constraintIndexList(this, second, constraint, list);
  constraint->eval();
  requireFinite(constraint);
  const karvex::Vector& mu = constraint->multiplierVector();
  const karvex::Matrix& J = constraint->jacobian();
  const int rows = constraint->rowCount();

  // Multiplier-weighted second derivatives, in storage kept from step to step.
  karvex::Matrix& M = m_blockScratch;
  if (M.rows() != static_cast<KvSize>(d) || M.cols() != static_cast<KvSize>(d))
    M = karvex::Matrix(static_cast<KvSize>(d), static_cast<KvSize>(d));
  else
    KvMatrix_setZero(&M);
  if (d > 0) M.setBlockCombination(mu, constraint->hessian());
  for (const IndexEntry& q : list)
    for (const IndexEntry& p : list) {
      const double v = M(static_cast<KvSize>(q.localIndex), static_cast<KvSize>(p.localIndex));
      if (q.part == 0 && p.part == 0)
        put(H[0], q.kktIndex, p.kktIndex, v);
      else if (q.part == 1 && p.part == 1)
        put(H[1], q.kktIndex, p.kktIndex, v);
      else if (q.part == 1)
        put(H[2], q.kktIndex, p.kktIndex, v);
    }

  // Constraint rows live in the first system (role 0) or the second one (role 1).
  const int r0 = rowCounter;
  qon_solver::ProtoSparse& rowSystem = role == 1 ? H[1] : H[0];
  for (int i = 0; i < rows; ++i)
    for (const IndexEntry& q : list) {
      const double v = J(static_cast<KvSize>(i), static_cast<KvSize>(q.localIndex));
      const int partOfRow = role == 1 ? 1 : 0;
      if (q.part == partOfRow) {
        put(rowSystem, r0 + i, q.kktIndex, v);
        put(rowSystem, q.kktIndex, r0 + i, v);
      } else if (q.part == 1) {
        put(H[2], q.kktIndex, r0 + i, v);  // second-problem variable x first-system row
      } else {
        put(H[2], r0 + i, q.kktIndex, v);  // second-system row x first-problem variable
      }
    }
  for (int i = 0; i < rows; ++i)
    for (const IndexEntry& q : list) {
      karvex::Vector& A = q.part == 0 ? A0 : A1;
      const KvSize k = static_cast<KvSize>(q.kktIndex);
      A[k] = std::fma(mu[static_cast<KvSize>(i)], J(static_cast<KvSize>(i), static_cast<KvSize>(q.localIndex)), A[k]);
    }
  g[role == 1 ? 1 : 0].addDenseVector(constraint->value(), r0, 0, qon_solver::ProtoSparse::Column);
  rowCounter += rows;
}

// ---------------------------------------------------------------------------------------------
// Kind-0 assembly through the triplet map
//
// The positions and their order below are those of assemble and addConstraintBlock: the gaps'
// unit diagonal, each cost function's block (rows p, columns q of its index list), then each
// constraint's multiplier-weighted Hessian (rows q, columns p) and its Jacobian rows, each value
// twice (row r0 + i, column q, then the transposed position). Sums over a slot then run in the
// order compress sums duplicates, and g0 collects the same values in the same order.

bool Problem::KktPattern::matches(const Problem& problem, int32_t n_, int32_t c_, int32_t N_,
                                  bool checkDimensions) const {
  if (!valid || n != n_ || c != c_ || N != N_) return false;
  if (gaps.size() != problem.m_gaps.size()) return false;
  for (std::size_t i = 0; i < gaps.size(); ++i)
    if (gaps[i].offset != problem.m_gaps[i].offset || gaps[i].size != problem.m_gaps[i].size) return false;
  auto sameVariables = [&](const std::vector<Variable*>& now, const Term& term) {
    if (now.size() != static_cast<std::size_t>(term.varEnd - term.varBegin)) return false;
    for (std::size_t k = 0; k < now.size(); ++k) {
      const std::size_t at = static_cast<std::size_t>(term.varBegin) + k;
      const Variable* v = now[k];
      if (v != variables[at] || v->kktOffset() != offsets[at]) return false;
      if (checkDimensions && v->tangentDimension() != dimensions[at]) return false;
    }
    return true;
  };
  if (costs.size() != problem.m_costFunctions.size() || constraints.size() != problem.m_constraints.size())
    return false;
  std::size_t i = 0;
  for (const CostFunction* cost : problem.m_costFunctions) {
    if (cost != costs[i] || !sameVariables(cost->variables(), costTerms[i])) return false;
    ++i;
  }
  i = 0;
  for (const EqualityConstraint* constraint : problem.m_constraints) {
    const Term& term = constraintTerms[i];
    if (constraint != constraints[i] || constraint->rowCount() != term.rows ||
        !sameVariables(constraint->variables(), term))
      return false;
    ++i;
  }
  return true;
}

// The triplet map of the KKT pattern, worked out column by column from the blocks instead of
// triplet by triplet: every block (a cost function's Hessian, a constraint's weighted Hessian)
// puts rows entries[a] into columns entries[b], its triplet a e + b from the block's first; the
// gaps and the constraint rows add single positions. Each column's rows are gathered, ordered
// and numbered, then every triplet of the column gets its slot.
bool Problem::KktPattern::buildMap() {
  struct Block {
    int32_t entryBegin, size;
    std::size_t first;  // triplet of (0, 0)
  };
  // One column's share of a block (column entries[b]), or a single position (block < 0).
  struct Occurrence {
    int32_t block;
    int32_t at;  // b, or the row of a single position
    std::size_t triplet;
  };
  std::vector<Block> blocks;
  blocks.reserve(costTerms.size() + constraintTerms.size());
  // Sized ahead: grown step by step, these arrays would touch twice their final memory.
  std::size_t occurrences = 0;
  for (const KktGap& gap : gaps) occurrences += static_cast<std::size_t>(std::max(gap.size, 0));
  for (const Term& term : costTerms) occurrences += static_cast<std::size_t>(term.entryEnd - term.entryBegin);
  for (const Term& term : constraintTerms)
    occurrences += static_cast<std::size_t>(term.entryEnd - term.entryBegin) *
                   (1 + 2 * static_cast<std::size_t>(std::max(term.rows, 0)));
  std::vector<int32_t> columnOf;  // the column of each occurrence, in triplet order
  std::vector<Occurrence> pending;
  columnOf.reserve(occurrences);
  pending.reserve(occurrences);
  std::size_t t = 0;
  bool inside = true;
  auto single = [&](int32_t row, int32_t col) {
    inside = inside && row >= 0 && row < N && col >= 0 && col < N;
    pending.push_back(Occurrence{-1, row, t++});
    columnOf.push_back(col);
  };
  auto block = [&](const Term& term) {
    const int32_t size = term.entryEnd - term.entryBegin;
    blocks.push_back(Block{term.entryBegin, size, t});
    for (int32_t b = 0; b < size; ++b) {
      const int32_t col = entries[static_cast<std::size_t>(term.entryBegin + b)].kktIndex;
      inside = inside && col >= 0 && col < N;
      pending.push_back(Occurrence{static_cast<int32_t>(blocks.size()) - 1, b, 0});
      columnOf.push_back(col);
    }
    t += static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
  };
  for (const KktGap& gap : gaps)
    for (int j = 0; j < gap.size; ++j) single(gap.offset + j, gap.offset + j);
  for (const Term& term : costTerms) block(term);
  int32_t r0 = c;
  for (const Term& term : constraintTerms) {
    block(term);  // positions (entries[q], entries[p]) at q e + p: the same layout
    for (int32_t i = 0; i < term.rows; ++i)
      for (int32_t q = term.entryBegin; q < term.entryEnd; ++q) {
        const int32_t kkt = entries[static_cast<std::size_t>(q)].kktIndex;
        single(r0 + i, kkt);
        single(kkt, r0 + i);
      }
    r0 += term.rows;
  }
  const std::size_t count = t;
  if (!inside || r0 != N || count > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;

  // Occurrences by column (a counting pass keeps each column's in triplet order).
  std::vector<int32_t> start(static_cast<std::size_t>(N) + 1, 0);
  for (int32_t col : columnOf) ++start[static_cast<std::size_t>(col) + 1];
  for (int32_t j = 0; j < N; ++j) start[static_cast<std::size_t>(j) + 1] += start[static_cast<std::size_t>(j)];
  std::vector<Occurrence> byColumn(pending.size());
  {
    std::vector<int32_t> next(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < pending.size(); ++k)
      byColumn[static_cast<std::size_t>(next[static_cast<std::size_t>(columnOf[k])]++)] = pending[k];
  }
  std::vector<Occurrence>().swap(pending);
  std::vector<int32_t>().swap(columnOf);

  std::unique_ptr<int32_t[]> slots(new int32_t[count]);
  std::vector<int32_t> colPtr(static_cast<std::size_t>(N) + 1, 0), rowIndex;
  qon_solver::ColumnRows rows(N);
  for (int32_t j = 0; j < N; ++j) {
    const Occurrence* first = byColumn.data() + start[static_cast<std::size_t>(j)];
    const Occurrence* last = byColumn.data() + start[static_cast<std::size_t>(j) + 1];
    rows.start(j);
    for (const Occurrence* o = first; o != last; ++o) {
      if (o->block < 0) {
        rows.see(o->at);
        continue;
      }
      const Block& bk = blocks[static_cast<std::size_t>(o->block)];
      for (int32_t a = 0; a < bk.size; ++a) rows.see(entries[static_cast<std::size_t>(bk.entryBegin + a)].kktIndex);
    }
    rows.finish(rowIndex);
    colPtr[static_cast<std::size_t>(j) + 1] = static_cast<int32_t>(rowIndex.size());
    for (const Occurrence* o = first; o != last; ++o) {
      if (o->block < 0) {
        slots[o->triplet] = rows.slotOf(o->at);
        continue;
      }
      const Block& bk = blocks[static_cast<std::size_t>(o->block)];
      int32_t* out = slots.get() + bk.first + static_cast<std::size_t>(o->at);
      for (int32_t a = 0; a < bk.size; ++a)
        out[static_cast<std::size_t>(a) * static_cast<std::size_t>(bk.size)] =
            rows.slotOf(entries[static_cast<std::size_t>(bk.entryBegin + a)].kktIndex);
    }
  }
  return map.adopt(N, N, std::move(colPtr), std::move(rowIndex), std::move(slots), count);
}

bool Problem::KktPattern::rebuild(const Problem& problem, int32_t n_, int32_t c_, int32_t N_) {
  clear();
  n = n_;
  c = c_;
  N = N_;
  gaps = problem.m_gaps;
  IndexList list;
  // Sized ahead (the entries at most one per tangent component), so that the arrays are not
  // grown step by step.
  std::size_t variableCount = 0, components = 0;
  auto count = [&](const std::vector<Variable*>& vars) {
    variableCount += vars.size();
    for (const Variable* v : vars) components += static_cast<std::size_t>(std::max(v->tangentDimension(), 0));
  };
  for (const CostFunction* cost : problem.m_costFunctions) count(cost->variables());
  for (const EqualityConstraint* constraint : problem.m_constraints) count(constraint->variables());
  costs.reserve(problem.m_costFunctions.size());
  costTerms.reserve(problem.m_costFunctions.size());
  constraints.reserve(problem.m_constraints.size());
  constraintTerms.reserve(problem.m_constraints.size());
  variables.reserve(variableCount);
  offsets.reserve(variableCount);
  dimensions.reserve(variableCount);
  entries.reserve(components);
  auto record = [&](const std::vector<Variable*>& vars, int32_t width, int32_t rows) {
    Term term;
    term.varBegin = static_cast<int32_t>(variables.size());
    for (Variable* v : vars) {
      variables.push_back(v);
      offsets.push_back(v->kktOffset());
      dimensions.push_back(v->tangentDimension());
    }
    term.varEnd = static_cast<int32_t>(variables.size());
    term.entryBegin = static_cast<int32_t>(entries.size());
    entries.insert(entries.end(), list.begin(), list.end());
    term.entryEnd = static_cast<int32_t>(entries.size());
    term.width = width;
    term.rows = rows;
    return term;
  };
  for (CostFunction* cost : problem.m_costFunctions) {
    const int width = costIndexList(&problem, nullptr, cost, list);
    costs.push_back(cost);
    costTerms.push_back(record(cost->variables(), width, 0));
  }
  for (EqualityConstraint* constraint : problem.m_constraints) {
    const int width = constraintIndexList(&problem, nullptr, constraint, list);
    constraints.push_back(constraint);
    constraintTerms.push_back(record(constraint->variables(), width, constraint->rowCount()));
  }

  if (!buildMap()) {
    clear();
    return false;
  }
  sums.assign(map.slotCount(), 0.0);
  valid = true;
  return true;
}

qon_solver::CompressedColumns* Problem::assembleCompressed(karvex::Vector& rhs, bool& reuse) {
  if (m_kind != SparseKkt) return nullptr;
  if (!(reuse && m_cachesValid)) {
    reuse = false;
    updateIndexCaches();
  }
  const int n = m_kktTotal;
  int m = 0;
  for (const EqualityConstraint* constraint : m_constraints) m += constraint->rowCount();
  const int c = alignedConstraintStart(n, m);
  const int N = c + m;
  if (!reuse) evaluateAll(false);
  // From here on the cost functions hold this step's evaluation.
  reuse = true;

  if (!m_kktPattern) m_kktPattern.reset(new KktPattern());
  KktPattern& k = *m_kktPattern;
  try {
    if (!k.matches(*this, n, c, N, k.layoutVersion != m_layoutVersion)) {
      if (!k.rebuild(*this, n, c, N)) return nullptr;
      ++m_tripletMapBuilds;
    }
  } catch (const std::exception&) {
    // Whatever failed here fails again, in its own order, where assemble builds the triplets.
    k.clear();
    return nullptr;
  }
  k.layoutVersion = m_layoutVersion;

  std::fill(k.sums.begin(), k.sums.end(), 0.0);
  if (rhs.size() != static_cast<KvSize>(N))
    rhs = karvex::Vector(static_cast<KvSize>(N));
  else
    for (KvSize i = 0; i < rhs.size(); ++i) rhs[i] = 0.0;
  const int32_t* slot = k.map.slots();
  double* sums = k.sums.data();
  const IndexEntry* entries = k.entries.data();
  std::size_t t = 0;

  for (const KktGap& gap : m_gaps)
    for (int j = 0; j < gap.size; ++j) sums[slot[t++]] += 1.0;

  std::size_t term = 0;
  for (CostFunction* cost : m_costFunctions) {
    requireFinite(cost);
    const KktPattern::Term& range = k.costTerms[term++];
    const karvex::Matrix& B = cost->hessian();
    const karvex::Vector& grad = cost->gradient();
    const KvSize width = static_cast<KvSize>(range.width);
    if (B.rows() < width || B.cols() < width || grad.size() < width) return nullptr;
    for (int32_t p = range.entryBegin; p < range.entryEnd; ++p) {
      const double* row = &B(static_cast<KvSize>(entries[p].localIndex), 0);
      for (int32_t q = range.entryBegin; q < range.entryEnd; ++q) sums[slot[t++]] += row[entries[q].localIndex];
    }
    for (int32_t p = range.entryBegin; p < range.entryEnd; ++p)
      rhs[static_cast<KvSize>(entries[p].kktIndex)] -= grad[static_cast<KvSize>(entries[p].localIndex)];
  }

  karvex::Vector& A0 = k.accumulator;
  if (A0.size() != static_cast<KvSize>(c))
    A0 = karvex::Vector(static_cast<KvSize>(c));
  else
    for (KvSize i = 0; i < A0.size(); ++i) A0[i] = 0.0;
  int r0 = c;
  term = 0;
  for (EqualityConstraint* constraint : m_constraints) {
    const KktPattern::Term& range = k.constraintTerms[term++];
    constraint->eval();
    requireFinite(constraint);
    const karvex::Vector& mu = constraint->multiplierVector();
    const karvex::Matrix& J = constraint->jacobian();
    const karvex::Vector& value = constraint->value();
    const int rows = constraint->rowCount();
    const KvSize width = static_cast<KvSize>(range.width);
    if (rows != range.rows || value.size() != static_cast<KvSize>(rows) || mu.size() < static_cast<KvSize>(rows) ||
        J.rows() < static_cast<KvSize>(rows) || J.cols() < width)
      return nullptr;
    karvex::Matrix& M = k.multiplierHessian;
    if (M.rows() != width || M.cols() != width)
      M = karvex::Matrix(width, width);
    else
      KvMatrix_setZero(&M);
    if (width > 0) M.setBlockCombination(mu, constraint->hessian());
    for (int32_t q = range.entryBegin; q < range.entryEnd; ++q) {
      const double* row = &M(static_cast<KvSize>(entries[q].localIndex), 0);
      for (int32_t p = range.entryBegin; p < range.entryEnd; ++p) sums[slot[t++]] += row[entries[p].localIndex];
    }
    for (int i = 0; i < rows; ++i)
      for (int32_t q = range.entryBegin; q < range.entryEnd; ++q) {
        const double v = J(static_cast<KvSize>(i), static_cast<KvSize>(entries[q].localIndex));
        sums[slot[t++]] += v;
        sums[slot[t++]] += v;
      }
    for (int i = 0; i < rows; ++i)
      for (int32_t q = range.entryBegin; q < range.entryEnd; ++q) {
        const KvSize kk = static_cast<KvSize>(entries[q].kktIndex);
        A0[kk] = std::fma(mu[static_cast<KvSize>(i)], J(static_cast<KvSize>(i), static_cast<KvSize>(entries[q].localIndex)),
                          A0[kk]);
      }
    for (int i = 0; i < rows; ++i) rhs[static_cast<KvSize>(r0 + i)] -= value[static_cast<KvSize>(i)];
    r0 += rows;
  }
  // The triplet builder drops a NaN of A^T mu on its own; only it can say what remains.
  for (KvSize i = 0; i < A0.size(); ++i) {
    if (std::isnan(A0[i])) return nullptr;
    rhs[i] -= A0[i];
  }
  if (t != k.map.tripletCount() || !k.map.pack(k.sums, k.packed)) return nullptr;
  return &k.packed;
}

}  // namespace qoncore
