// Assembly of the KKT system into ProtoSparse builders.
//
// H0 [dx; dmu] = g0 with g0 = -(gradient + A^T mu ; c(x)): the cost functions' Hessians (kinds 0
// and 1) or square-root factors (kind 2, as columns of S with S S^T the Gauss-Newton matrix), the
// constraint Jacobians A bordered around them, and a unit diagonal on every gap slot so that the
// system stays regular. In a marginalisation the second problem's blocks go to H1, H2 and g1.
#include <cmath>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "kvcommon/kvexception.h"
#include "qoncore/problem.h"

namespace qoncore {

namespace {

bool finiteVector(const KvVector& v) {
  for (KvSize i = 0; i < v.size(); ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

bool finiteMatrix(const KvMatrix& m) {
  for (KvSize i = 0; i < m.rows(); ++i)
    for (KvSize j = 0; j < m.cols(); ++j)
      if (!std::isfinite(m(i, j))) return false;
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
  IndexList list;
  const int d = constraintIndexList(this, second, constraint, list);
  constraint->eval();
  requireFinite(constraint);
  const karvex::Vector& mu = constraint->multiplierVector();
  const karvex::Matrix& J = constraint->jacobian();
  const int rows = constraint->rowCount();

  // Multiplier-weighted second derivatives.
  karvex::Matrix M(static_cast<KvSize>(d), static_cast<KvSize>(d));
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

}  // namespace qoncore
