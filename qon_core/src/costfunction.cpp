#include "qoncore/costfunction.h"

#include <cmath>
#include <typeinfo>
#include <utility>
#include "variablehelpers.h"

namespace qoncore {

CostFunction::CostFunction()
    : SequenceNumber(), Watcher<Variable>(familyKeyValue()), m_cost(0.0), m_squareRootMode(false), m_active(true) {}

// Released here rather than in the Watcher base, so that the variables still see a cost function.
CostFunction::~CostFunction() { releaseWatched(); }

void CostFunction::released(Variable* variable) {
  (void)variable;
  delete this;
}

// hash_code hashes the type's name on every call; every watch and release asks for it.
std::size_t CostFunction::familyKeyValue() {
  static const std::size_t key = typeid(CostFunction).hash_code();
  return key;
}

void CostFunction::addVariable(Variable* variable) {
  detail::reserveForAppend(m_variables);  // so that the append after watch cannot fail
  watch(variable);
  m_variables.push_back(variable);
}

RadialCostFunction::RadialCostFunction() : m_weight(1, 1) { m_weight(0, 0) = 1.0; }

void RadialCostFunction::setCovariance(const KvMatrix& C) {
  karvex::Matrix inverse(C.rows(), C.cols());
  inverse.setInverseOf(C);
  m_weight = std::move(inverse);
}

void RadialCostFunction::evaluate() {
  const int d = tangentDimension();
  const int e = residualDimension();
  // Storage is kept between evaluations and only replaced when a dimension changes.
  if (m_gradient.size() != static_cast<KvSize>(d)) {
    m_gradient = karvex::Vector(d);
    m_residual = karvex::Vector(e);
  }
  if (m_residual.size() != static_cast<KvSize>(e)) m_residual = karvex::Vector(e);
  const int f = m_squareRootMode ? e : d;
  if (m_hessian.rows() != static_cast<KvSize>(d) || m_hessian.cols() != static_cast<KvSize>(f))
    m_hessian = karvex::Matrix(d, f);

  if (m_jacobian.rows() != static_cast<KvSize>(e) || m_jacobian.cols() != static_cast<KvSize>(d))
    m_jacobian = karvex::Matrix(e, d);
  else
    KvMatrix_setZero(&m_jacobian);
  if (m_direction.size() != static_cast<KvSize>(d)) m_direction = karvex::Vector(d);
  karvex::Matrix& J = m_jacobian;
  residualAndJacobian(m_residual, J);

  if (m_weight.rows() == 1 && m_weight.cols() == 1) {
    const double w = m_weight(0, 0);
    if (w != 1.0) {
      for (int i = 0; i < e; ++i) {
        m_residual[i] *= w;
        for (int j = 0; j < d; ++j) J(i, j) *= w;
      }
    }
  } else {
    karvex::Matrix WJ(e, d);
    WJ.setProduct(m_weight, J);
    J = std::move(WJ);
    karvex::Vector Wr(e);
    Wr.setProduct(m_weight, m_residual);
    m_residual = std::move(Wr);
  }

  double s = 0.0;
  for (int i = 0; i < e; ++i) s += m_residual[i] * m_residual[i];
  double d1 = 0.0, d2 = 0.0;
  kernel(&m_cost, &d1, &d2, s);

  karvex::Vector& t = m_direction;
  t.setTransposeProduct(J, m_residual);
  m_gradient.setScaled(2.0 * d1, t);

  if (m_squareRootMode) {
    m_hessian.setTransposeOf(J);
    const double root = std::sqrt(2.0 * d1);
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < e; ++j) m_hessian(i, j) *= root;
    return;
  }
  m_hessian.setProductAtB(J, J);
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < d; ++j) m_hessian(i, j) *= 2.0 * d1;
  // The kernel's curvature term only while it keeps the Hessian positive along J^T r.
  if (2.0 * d1 + 4.0 * s * d2 > 0.0) {
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < d; ++j) m_hessian(i, j) += 4.0 * d2 * t[i] * t[j];
  }
}

void GaussianCostFunction::kernel(double* cost, double* d1, double* d2, double s) {
  *cost = 0.5 * s;
  *d1 = 0.5;
  *d2 = 0.0;
}

}  // namespace qoncore
