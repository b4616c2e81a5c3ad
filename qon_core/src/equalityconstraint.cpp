/*
 * Evaluates a constraint's value, Jacobian and Hessian into arrays the constraint owns, applies
 * its scale, and keeps one multiplier per row. The arrays must have their sizes before eval runs,
 * as TraceConstraint arranges in its constructor; evaluate then fills them and eval scales the
 * result in place. Multipliers are created on first use and advanced by slices of a step. A
 * constraint watches its variables and deletes itself when one of them releases it.
 */
#include "qoncore/equalityconstraint.h"

#include <typeinfo>

#include "kvcommon/kvexception.h"
#include "variablehelpers.h"

namespace qoncore {

namespace {

void assertThat(bool condition, const char* what) {
  if (!condition)
    throw KvException(KRV_ERROR, std::string("qoncore::EqualityConstraint::eval Assertion '") + what + "' failed.");
}

void scaleAll(KvMatrix& m, double s) {
  for (KvSize i = 0; i < m.rows(); ++i)
    for (KvSize j = 0; j < m.cols(); ++j) m(i, j) *= s;
}

}  // namespace

EqualityConstraint::EqualityConstraint()
    : SequenceNumber(), Watcher<Variable>(familyKeyValue()), m_active(true), m_scale(1.0) {}

// Released here rather than in the Watcher base, so that the variables still see a constraint.
EqualityConstraint::~EqualityConstraint() { releaseWatched(); }

void EqualityConstraint::released(Variable* variable) {
  (void)variable;
  // The object must come from new, and nothing may touch it after this call.
  delete this;
}

// hash_code hashes the type's name on every call; every watch and release asks for it.
std::size_t EqualityConstraint::familyKeyValue() {
  static const std::size_t key = typeid(EqualityConstraint).hash_code();
  return key;
}

void EqualityConstraint::addVariable(Variable* variable) {
  detail::reserveForAppend(m_variables);
  watch(variable);
  m_variables.push_back(variable);
}

void EqualityConstraint::eval() {
  assertThat(m_value.size() != 0, "m_value.size()");
  assertThat(m_jacobian.rows() && m_jacobian.cols(), "m_jacobian.rows() && m_jacobian.cols()");
  assertThat(m_hessian.rows() && m_hessian.cols(), "m_hessian.rows() && m_hessian.cols()");
  evaluate(m_value, m_jacobian, m_hessian);
  // Scaling happens in place, so evaluate has to overwrite every element on each call: with scale
  // 2, a leftover 3 would become 6 and then 12.
  if (m_scale < 1.0 || m_scale > 1.0) {
    for (KvSize i = 0; i < m_value.size(); ++i) m_value[i] *= m_scale;
    scaleAll(m_jacobian, m_scale);
    scaleAll(m_hessian, m_scale);
  }
}

karvex::Vector& EqualityConstraint::multiplierVector() {
  if (m_multipliers.size() == 0) m_multipliers = karvex::Vector(rowCount());
  return m_multipliers;
}

// Returns the number of entries used, so that a caller can advance its offset: 2 rows at offset 3
// read step[3] and step[4].
int EqualityConstraint::addToMultipliers(const KvVector& step, int offset) {
  const int rows = rowCount();
  karvex::Vector& mu = multiplierVector();
  for (int i = 0; i < rows; ++i) mu[i] += step[offset + i];
  return rows;
}

void EqualityConstraint::resetMultipliers(bool force) {
  if (m_multipliers.size() == 0) {
    m_multipliers = karvex::Vector(rowCount());
  } else if (force) {
    for (KvSize i = 0; i < m_multipliers.size(); ++i) m_multipliers[i] = 0.0;
  }
}

TraceConstraint::TraceConstraint(MatrixVariable* matrix, double target)
    : EqualityConstraint1<MatrixVariable>(matrix), m_target(target) {
  // The sizes are fixed here, so the matrix needs its shape beforehand; a 2 x 2 MatrixVariable
  // gives a 1 x 4 Jacobian.
  const int t = matrix->tangentDimension();
  m_value = karvex::Vector(1);
  m_jacobian = karvex::Matrix(1, t);
  m_hessian = karvex::Matrix(t, t);
}

void TraceConstraint::typedEvaluate(MatrixVariable* matrix, KvVector& value, KvMatrix& jacobian, KvMatrix& hessian) {
  value[0] = matrix->value().trace() - m_target;
  matrix->traceJacobian(jacobian, 1.0);
  // The trace is linear in the increment, so it has no second derivatives.
  for (KvSize i = 0; i < hessian.rows(); ++i)
    for (KvSize j = 0; j < hessian.cols(); ++j) hessian(i, j) = 0.0;
}

}  // namespace qoncore
