// Optional capabilities of a problem: sliding-window marginalisation, standard deviations from
// the inverse KKT diagonal, and variable scaling.
#include <cmath>
#include <memory>
#include <vector>

#include "kvcommon/kvexception.h"
#include "kvcommon/matrix.h"
#include "qon_solver/partialinverse.h"
#include "qoncore/problem.h"
#include "qoncore/reductioncost.h"
#include "qoncore/stagesolver.h"

namespace qoncore {

// Eliminates the variables that have dropped out of their group's window and condenses their costs
// into one cost on the neighbours that stay. Work starts on the call that brings the counter up to
// the period: with a period of 3, two calls return nullptr and the third goes on. The counter
// restarts even if that call then finds nothing to eliminate.
ReductionCost* Problem::marginalise() {
  if (m_windows.empty() || m_marginalisationPeriod == 0) return nullptr;
  if (++m_marginalisationCount < m_marginalisationPeriod) return nullptr;
  m_marginalisationCount = 0;

  std::set<Variable*> kept, marginalised;
  for (auto& group : m_groups) {
    std::map<int, uint64_t>::const_iterator window = m_windows.find(group.first);
    const std::size_t size = group.second.size();
    // A window counts from the back of the group: with 5 members and a window of 3, members 0 and
    // 1 are marginalised. Capping at the group size means a larger window removes nothing, as does
    // having no window.
    const std::size_t keep = window == m_windows.end() ? size : static_cast<std::size_t>(std::min<uint64_t>(window->second, size));
    for (std::size_t i = 0; i < size; ++i) (i + keep < size ? marginalised : kept).insert(group.second[i]);
  }
  if (marginalised.empty()) return nullptr;

  for (auto& entry : m_priors) {
    delete entry.second.prior;
    entry.second.prior = nullptr;
    entry.second.priorVariable = nullptr;
  }

  // The marginalised variables move to an inner problem, which becomes their last holder.
  std::unique_ptr<Problem> inner(new Problem(m_kind, m_defaultStageSolver));
  for (Variable* v : marginalised) {
    inner->addVariable(v, 1);
    removeVariable(v);
  }
  // A prior sits on the front member of its group, which the move may have changed, so it is built
  // anew at that member's current value. A factory may return null, and then no prior variable is
  // recorded.
  for (auto& entry : m_priors) {
    std::vector<Variable*>& members = m_groups[entry.first];
    if (members.empty() || !entry.second.factory) continue;
    Variable* first = members.front();
    entry.second.prior = entry.second.factory(first, first->toVector(), entry.second.weight);
    entry.second.priorVariable = entry.second.prior ? first : nullptr;
  }

  // Costs and constraints that do not touch the marginalised variables are off during the
  // assembly; those that do are replaced by the reduction cost and go off for good.
  m_cachesValid = false;
  updateIndexCaches();
  // The kept variables that share an active cost or constraint with a marginalised one. A cost on
  // marginalised x0 and kept x1 puts x1 here; a cost on x1 and x2 alone is parked.
  std::set<Variable*> blanket;
  std::vector<CostFunction*> parkedCosts, replacedCosts;
  std::vector<EqualityConstraint*> parkedConstraints, replacedConstraints;
  for (CostFunction* c : m_costFunctions) {
    bool touches = false;
    for (Variable* v : c->variables()) touches = touches || marginalised.count(v) != 0;
    if (!touches) {
      c->setActive(false);
      parkedCosts.push_back(c);
      continue;
    }
    for (Variable* v : c->variables())
      if (kept.count(v)) blanket.insert(v);
    replacedCosts.push_back(c);
  }
  for (EqualityConstraint* c : m_constraints) {
    bool touches = false;
    for (Variable* v : c->variables()) touches = touches || marginalised.count(v) != 0;
    if (!touches) {
      c->setActive(false);
      parkedConstraints.push_back(c);
      continue;
    }
    for (Variable* v : c->variables())
      if (kept.count(v)) blanket.insert(v);
    replacedConstraints.push_back(c);
  }
  // Costs that act on marginalised variables only are not in this problem's sets any more.
  for (Variable* v : marginalised) {
    // Costs found above are still active and get listed again here, as do costs shared by two
    // marginalised variables. The list only serves to switch them off, so repeats do no harm.
    for (CostFunction* c : v->costFunctions())
      if (c->isActive()) replacedCosts.push_back(c);
    for (EqualityConstraint* c : v->constraints())
      if (c->isActive()) replacedConstraints.push_back(c);
  }
  auto restore = [&]() {
    for (CostFunction* c : parkedCosts) c->setActive(true);
    for (EqualityConstraint* c : parkedConstraints) c->setActive(true);
  };
  if (blanket.empty()) {
    restore();
    m_cachesValid = false;
    throw KvException(KRV_ERROR, "Nothing to marginalize");
  }

  std::unique_ptr<Problem> boundary(new Problem(m_kind, m_defaultStageSolver));
  for (Variable* v : blanket) boundary->addVariable(v, -1);
  // Offsets are stored on the variables, not per problem, so the layouts built next overwrite the
  // ones this problem gave the blanket. All three must therefore count as stale.
  m_cachesValid = false;
  inner->m_cachesValid = false;
  boundary->m_cachesValid = false;

  qon_solver::ProtoSparse H[3], g[2];
  if (isDense())
    for (auto* b : {&H[0], &H[1], &H[2], &g[0], &g[1]}) b->makeDense();
  karvex::Matrix T;
  karvex::Vector p;
  double constant = 0.0;
  try {
    // The inner layout must come first: it clears the offsets of all variables its costs touch,
    // the blanket's included. The boundary layout then places the blanket, and passing the inner
    // sets as known keeps it from clearing the marginalised variables' offsets through the costs
    // they share.
    inner->updateIndexCaches();
    boundary->updateIndexCaches(&inner->m_costFunctions, &inner->m_constraints);
    bool reuse = false;
    // Index 0 is the inner part, index 1 the blanket, and H[2] couples them with blanket rows and
    // inner columns.
    inner->assemble(boundary.get(), H, g, true, reuse);
    const KvSize Y = static_cast<KvSize>(H[1].rows());
    if (m_kind == DenseSqrtKkt) {
      // Dense blocks of S S^T, then the same Schur complement; the reduction cost keeps a
      // Cholesky factor of it, as the square-root form evaluates costs as factors.
      KvMatrix S0, S1;
      H[0].toDenseMatrix(S0, false);
      H[1].toDenseMatrix(S1, false);
      karvex::Matrix s0(S0), s1(S1);
      karvex::Matrix A(s0.rows(), s0.rows()), C(Y, s0.rows()), D(Y, Y);
      A.setProductABt(s0, s0);
      if (Y > 0) {
        C.setProductABt(s1, s0);
        D.setProductABt(s1, s1);
      }
      karvex::Vector g0, g1;
      g[0].toDenseVector(g0);
      g[1].toDenseVector(g1);
      qon_solver::ProtoSparse H0(A, false), H2(C, false);
      H0.setSize(static_cast<int32_t>(A.rows()), static_cast<int32_t>(A.cols()));
      H2.setSize(static_cast<int32_t>(C.rows()), static_cast<int32_t>(C.cols()));
      // The gradient rides along as an extra last column, so one factorisation serves both the
      // matrix and the vector of the reduction.
      karvex::Matrix B(A.rows(), Y + 1);
      for (KvSize i = 0; i < A.rows(); ++i) {
        for (KvSize j = 0; j < Y; ++j) B(i, j) = C(j, i);
        B(i, Y) = g0[i];
      }
      karvex::Matrix Q(A.rows(), Y + 1), V(Y, Y + 1);
      m_defaultStageSolver->solver()->solveGeneric(H0, Q, B, true, nullptr, true, true);
      V.setProduct(C, Q);
      // T = D - C A^-1 C^T and p = C A^-1 g0 - g1. With scalars A=4, C=2, D=3, g0=8, g1=1: Q is
      // (0.5, 2), V is (1, 4), so T = 2 and p = 3.
      T = D;
      T.addScaled(-1.0, karvex::Matrix(Y, Y, V, 0, 0));
      T.symmetrize();
      karvex::Vector last(Y);
      last.setFromColumn(V, Y);
      p = karvex::Vector(Y);
      p.setDifference(last, g1);
      // The blanket's gap slots are empty rows of T; a unit diagonal there keeps the factor
      // regular without touching the rows the reduction cost picks.
      karvex::Matrix L(T);
      // A lone blanket variable of dimension 2 sits in rows 0 and 1 and leaves a gap at row 2, so
      // L(2,2) becomes 1.
      for (const KktGap& gap : boundary->m_gaps)
        for (int j = 0; j < gap.size; ++j)
          if (static_cast<KvSize>(gap.offset + j) < Y) L(static_cast<KvSize>(gap.offset + j), static_cast<KvSize>(gap.offset + j)) = 1.0;
      L.setCholesky(true);
      for (KvSize i = 0; i < Y; ++i)
        for (KvSize j = i + 1; j < Y; ++j) L(i, j) = 0.0;
      T = L;
    } else {
      // The same reduction as above, but H already holds the KKT blocks, so no products are formed
      // and T stays the reduced matrix itself rather than a factor.
      const KvSize X = static_cast<KvSize>(H[0].rows());
      karvex::Matrix B(X, Y + 1);
      KvMatrix H2t;
      H[2].toDenseMatrix(H2t, true);
      for (KvSize i = 0; i < X; ++i)
        for (KvSize j = 0; j < Y; ++j) B(i, j) = H2t(i, j);
      karvex::Vector g0;
      g[0].toDenseVector(g0);
      B.setColumn(g0, Y);
      H[0].compress();
      karvex::Matrix Q(X, Y + 1), V(Y, Y + 1);
      m_defaultStageSolver->solver()->solveGeneric(H[0], Q, B, m_constraints.empty(), nullptr, true, true);
      H[2].compress();
      H[2].multiplyDense(Q, V);
      KvMatrix dense1;
      H[1].toDenseMatrix(dense1, false);
      T = karvex::Matrix(dense1);
      T.addScaled(-1.0, karvex::Matrix(Y, Y, V, 0, 0));
      T.symmetrize();
      karvex::Vector last(Y), g1;
      last.setFromColumn(V, Y);
      g[1].toDenseVector(g1);
      p = karvex::Vector(Y);
      p.setDifference(last, g1);
      constant = 0.2 * static_cast<double>(blanket.size());
    }
  } catch (...) {
    restore();
    m_cachesValid = false;
    throw;
  }
  restore();
  for (CostFunction* c : replacedCosts) c->setActive(false);
  for (EqualityConstraint* c : replacedConstraints) c->setActive(false);

  // Rows of T and p follow the boundary's offsets, which the next layout of this problem replaces.
  ReductionCost* reduction = new ReductionCost(blanket, T, p, constant);
  boundary.reset();
  inner.reset();
  m_cachesValid = false;
  return reduction;
}

// Takes the square roots of the inverse's diagonal: an entry of 0.04 gives a deviation of 0.2.
// Variables without an offset are skipped and keep their former value.
void Problem::computeStandardDeviations(qon_solver::ProtoSparse* H) {
  karvex::Vector d(static_cast<KvSize>(H[0].rows()));
  if (m_kind == DenseSqrtKkt) {
    karvex::Matrix R;
    StageSolver::squareRootFactor(H, H[0].rows(), R);
    qon_solver::partialInverseSqrt(R, d);
  } else {
    H[0].compress();
    // The flag is true only without constraint rows, since those make a KKT matrix indefinite.
    qon_solver::partialInverse(H[0], m_constraints.empty(), d);
  }
  karvex::Vector root(d.size());
  root.setSqrtOf(d);
  for (auto& group : m_groups)
    for (Variable* v : group.second)
      if (v->hasKktOffset()) v->setStdDev(root, v->kktOffset());
}

// Mode 1 scales until it has succeeded once; mode 2 is considered again whenever iteration 2 comes
// round.
bool Problem::scalingDue(int iteration) const {
  if (m_kind == DenseSqrtKkt || iteration != 2) return false;
  return m_scalingMode == 2 || (m_scalingMode == 1 && !m_scaled);
}

// New scales make the assembled H and g stale, so both are assembled again before returning true.
// On false they are untouched.
bool Problem::autoScale(int iteration, qon_solver::ProtoSparse* H, qon_solver::ProtoSparse* g) {
  if (!scalingDue(iteration) || !rescale(H)) return false;
  m_scaled = true;
  bool reuse = false;
  assemble(nullptr, H, g, true, reuse);
  if (isDense()) {
    for (int k = 0; k < 3; ++k) H[k].compress();
    for (int k = 0; k < 2; ++k) g[k].compress();
  }
  return true;
}

bool Problem::rescale(qon_solver::ProtoSparse* H) {
  karvex::Vector d;
  H[0].getDiagonal(d);
  // About 2.2e-16; a mean at or below this counts as zero, so it neither triggers scaling nor gets
  // divided by.
  const double tiny = std::ldexp(1.0, -52);
  // Callers check hasKktOffset() first, because an offset of -1 would index outside the diagonal.
  auto meanOf = [&](const Variable* v) {
    const int k = v->tangentDimension();
    double sum = 0.0;
    for (int i = 0; i < k; ++i) sum += std::fabs(d[static_cast<KvSize>(v->kktOffset() + i)]);
    return k > 0 ? sum / k : 0.0;
  };
  // Mode 2 acts only if some mean lies outside 1e-5 to 1e5, but then all placed variables are
  // rescaled, not just the offender.
  if (m_scalingMode == 2) {
    bool bad = false;
    for (auto& record : m_variableGroup) {
      const Variable* v = record.first;
      if (!v->hasKktOffset()) continue;
      const double mean = meanOf(v);
      if (mean > tiny && (mean > 1e5 || mean < 1e-5)) bad = true;
    }
    if (!bad) return false;
  }
  for (auto& record : m_variableGroup) {
    Variable* v = record.first;
    if (!v->hasKktOffset()) continue;
    const double mean = meanOf(v);
    // The new scale builds on the old one: a scale of 2 with a mean of 100 becomes 2 / 10 = 0.2. A
    // vanishing mean resets it to 1.
    v->setScale(mean > tiny ? v->scale() / std::sqrt(mean) : 1.0);
  }
  return true;
}

}  // namespace qoncore
