// KKT layout: where each variable's tangent block and each constraint row sits.
//
// Rows 0 .. n-1 hold the variables' blocks, each starting on a multiple of 3 or filling a gap
// left by an earlier block; then come p = (3 - m mod 3) mod 3 alignment rows and the m
// constraint rows, so that the whole system is a multiple of 3.
#include <atomic>
#include <limits>
#include <string>

#include "kvcommon/kvexception.h"
#include "qoncore/problem.h"

namespace qoncore {

namespace {

const char* const kOffsetAssertion =
    "qoncore::Problem::updateIndexCaches::<lambda_4a46ff476fb0d43a799dfee6640c289c>::operator () "
    "Assertion '!var->hasKktOffset() || var->kktOffset() == offset' failed.";

void addToTotal(int& total, int k) {
  if (k > std::numeric_limits<int>::max() - total)
    throw KvException(KRV_ERROR, "qoncore::Problem::updateIndexCaches KKT system too large for 32-bit indices");
  total += k;
}

// Entries of one variable; indices that do not fit the entry's fields throw instead of wrapping.
void appendEntries(IndexList& list, int offset, int local, int k, uint8_t part) {
  if (local + k - 1 > std::numeric_limits<int16_t>::max())
    throw KvException(KRV_ERROR, "qoncore::Problem::indexList stacked tangent dimension " + std::to_string(local + k) +
                                     " does not fit a 16-bit local index");
  if (offset > std::numeric_limits<int32_t>::max() - k)
    throw KvException(KRV_ERROR, "qoncore::Problem::indexList KKT index does not fit 32 bits");
  for (int i = 0; i < k; ++i) {
    IndexEntry e;
    e.kktIndex = offset + i;
    e.localIndex = static_cast<int16_t>(local + i);
    e.part = part;
    list.push_back(e);
  }
}

int buildIndexList(const Problem* problem, const Problem* second, const std::vector<Variable*>& variables,
                   IndexList& list) {
  list.clear();
  int total = 0;
  for (const Variable* v : variables) total += v->tangentDimension();
  list.reserve(static_cast<std::size_t>(total));
  int local = 0;
  for (Variable* v : variables) {
    const int k = v->tangentDimension();
    const bool inFirst = second == nullptr || problem->isWatching(v);
    const bool inSecond = !inFirst && second->isWatching(v);
    if ((inFirst || inSecond) && v->hasKktOffset()) appendEntries(list, v->kktOffset(), local, k, inFirst ? 0 : 1);
    local += k;
  }
  return local;
}

}  // namespace

void Problem::updateIndexCaches(const CostFunctionSet* knownCosts, const ConstraintSet* knownConstraints) {
  if (m_cachesValid) return;
  ++m_layoutVersion;
  // Every rebuild marks what it takes in with a number of its own, so "seen before" needs no
  // lookup; the sets are put in address order once at the end (also when a throw cuts the walk
  // short, so that they are always ordered).
  static std::atomic<uint64_t> rebuilds{0};
  const uint64_t mark = ++rebuilds;
  m_costFunctions.clear();
  m_constraints.clear();
  m_gaps.clear();
  m_gapsOfSize[1] = m_gapsOfSize[2] = 0;
  m_alignmentGapRecorded = false;
  struct Order {
    Problem& p;
    ~Order() {
      p.m_costFunctions.finish();
      p.m_constraints.finish();
    }
  } order{*this};
  int t = 0;
  for (auto& group : m_groups) {
    for (Variable* v : group.second) {
      bool used = false;
      for (CostFunction* c : v->costFunctions()) {
        if (!c->isActive()) continue;
        used = true;
        if (c->m_layoutMark == mark) continue;
        // A cost seen for the first time: its variables get fresh offsets (those outside this
        // problem keep none and stay fixed).
        m_costFunctions.append(c);
        c->m_layoutMark = mark;
        if (!knownCosts || !knownCosts->count(c))
          for (Variable* w : c->variables()) w->setKktOffset(-1);
      }
      for (EqualityConstraint* c : v->constraints()) {
        if (!c->isActive()) continue;
        used = true;
        if (c->m_layoutMark == mark) continue;
        m_constraints.append(c);
        c->m_layoutMark = mark;
        if (!knownConstraints || !knownConstraints->count(c))
          for (Variable* w : c->variables()) w->setKktOffset(-1);
      }
      if (!used) {
        v->setKktOffset(-1);
        continue;
      }
      if (v->hasKktOffset() && v->kktOffset() != t) throw KvException(KRV_ERROR, kOffsetAssertion);
      placeVariable(v, t);
    }
  }
  m_kktTotal = t;
  m_cachesValid = true;
}

void Problem::placeVariable(Variable* v, int& t) {
  const int k = v->tangentDimension();
  const int r = k % 3;
  if (k == 3 || r == 0) {
    v->setKktOffset(t);
    addToTotal(t, k);
    return;
  }
  // Gaps are 1 or 2 slots wide; the counts skip searches that cannot succeed, which would
  // otherwise walk every gap for every small variable.
  if (k == 1 || k == 2) {
    if (m_gapsOfSize[r] > 0) {
      for (std::size_t i = 0; i < m_gaps.size(); ++i) {
        if (m_gaps[i].size == r) {
          v->setKktOffset(m_gaps[i].offset);
          m_gaps.erase(m_gaps.begin() + static_cast<std::ptrdiff_t>(i));
          --m_gapsOfSize[r];
          return;
        }
      }
    }
    if (r == 1 && m_gapsOfSize[2] > 0) {
      for (std::size_t i = m_gaps.size(); i-- > 0;) {
        if (m_gaps[i].size > r) {
          v->setKktOffset(m_gaps[i].offset);
          m_gaps[i].offset += k;
          m_gaps[i].size -= k;
          --m_gapsOfSize[2];
          ++m_gapsOfSize[1];
          return;
        }
      }
    }
  }
  v->setKktOffset(t);
  addToTotal(t, k);
  KktGap gap;
  gap.offset = t;
  gap.size = 3 - r;
  m_gaps.push_back(gap);
  ++m_gapsOfSize[gap.size];
  addToTotal(t, 3 - r);
}

int Problem::constraintRows() {
  updateIndexCaches();
  int rows = 0;
  for (EqualityConstraint* c : m_constraints) {
    rows += c->rowCount();
    c->resetMultipliers(true);
  }
  return rows;
}

int Problem::costIndexList(const Problem* problem, const Problem* second, const CostFunction* cost, IndexList& list) {
  return buildIndexList(problem, second, cost->variables(), list);
}

int Problem::constraintIndexList(const Problem* problem, const Problem* second, const EqualityConstraint* constraint,
                                 IndexList& list) {
  return buildIndexList(problem, second, constraint->variables(), list);
}

int Problem::alignedConstraintStart(int n, int m) {
  const int r = m % 3;
  if (r == 0) return n;
  if (!m_alignmentGapRecorded) {
    KktGap gap;
    gap.offset = n;
    gap.size = 3 - r;
    m_gaps.push_back(gap);
    ++m_gapsOfSize[gap.size];
    m_alignmentGapRecorded = true;
  }
  return n + 3 - r;
}

}  // namespace qoncore
