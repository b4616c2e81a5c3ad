/*
 * Turns what is left of a reduced system into a quadratic cost over the kept variables: 0.5 d^T H
 * d + b^T d + c, with d the tangent step from the stored linearisation point to the present
 * values. The constructor fixes the variable order and the point; evaluate() recomputes d, the
 * cost and the gradient, and leaves the Hessian as it is.
 */
#include "qoncore/reductioncost.h"

#include <algorithm>

namespace qoncore {

ReductionCost::ReductionCost(const std::set<Variable*>& kept, const KvMatrix& H, const KvVector& g, double c)
    : m_constant(c) {
  std::vector<Variable*> order(kept.begin(), kept.end());
  // A set of pointers runs by address, so the sort by KKT offset is what gives the variables the
  // block order of the full system.
  std::stable_sort(order.begin(), order.end(),
                   [](const Variable* a, const Variable* b) { return a->kktOffset() < b->kktOffset(); });
  int n = 0;
  for (Variable* v : order) {
    addVariable(v);
    m_linearisationPoint.push_back(v->toVector());
    n += v->tangentDimension();
  }
  if (n == static_cast<int>(m_linearTerm.size())) {
    m_hessian = karvex::Matrix(H);
    m_gradient = karvex::Vector(g);
  } else {
    std::vector<KvSize> idx;
    idx.reserve(static_cast<std::size_t>(n));
    for (const Variable* v : m_variables)
      for (int i = 0; i < v->tangentDimension(); ++i) idx.push_back(static_cast<KvSize>(v->kktOffset() + i));
    m_gradient = karvex::Vector(static_cast<KvSize>(n));
    m_hessian = karvex::Matrix(static_cast<KvSize>(n), static_cast<KvSize>(n));
    for (KvSize i = 0; i < idx.size(); ++i) {
      m_gradient[i] = g[idx[i]];
      for (KvSize j = 0; j < idx.size(); ++j) m_hessian(i, j) = H(idx[i], idx[j]);
    }
    m_linearTerm = m_gradient;
  }
  m_cost = c;
}

void ReductionCost::evaluate() {
  const KvSize d = m_linearTerm.size();
  karvex::Vector delta(d);
  KvSize o = 0;
  for (std::size_t k = 0; k < m_variables.size(); ++k) {
    const KvSize b = static_cast<KvSize>(m_variables[k]->tangentDimension());
    if (b == 0) continue;
    karvex::Vector part(b, delta, o);
    // localDifference measures from the present value to the stored one; the factor -1 turns that
    // round, so delta points away from the linearisation point.
    m_variables[k]->localDifference(part, m_linearisationPoint[k], -1.0);
    o += b;
  }
  if (m_gradient.size() != d) m_gradient = karvex::Vector(d);
  if (d == 0) {
    m_cost = m_constant;
    return;
  }
  if (m_squareRootMode) {
    // In this mode the matrix is a factor S with H = S S^T, so H delta is formed as S (S^T delta).
    karvex::Vector q(m_hessian.cols());
    q.setTransposeProduct(m_hessian, delta);
    m_gradient.setProduct(m_hessian, q);
  } else {
    m_gradient.setTransposeProduct(m_hessian, delta);
  }
  // m_gradient holds H delta alone here; adding the linear term before this sum would count it
  // twice. With H = 2, b = 1, c = 0 and delta = 3 the cost is 9 + 3 = 12 and the gradient 6 + 1 =
  // 7.
  double quadratic = 0.0, linear = 0.0;
  for (KvSize i = 0; i < d; ++i) {
    quadratic += m_gradient[i] * delta[i];
    linear += m_linearTerm[i] * delta[i];
  }
  m_cost = 0.5 * quadratic + linear + m_constant;
  for (KvSize i = 0; i < d; ++i) m_gradient[i] += m_linearTerm[i];
}

}  // namespace qoncore
