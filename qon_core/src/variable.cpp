#include "qoncore/variable.h"

#include <algorithm>
#include <vector>

#include "qoncore/costfunction.h"
#include "qoncore/equalityconstraint.h"
#include "qoncore/problem.h"

namespace qoncore {

template class Watched<Variable>;
template class Watcher<Variable>;

Variable::Variable() : SequenceNumber(), Watched<Variable>(), m_scale(1.0), m_kktOffset(-1) {}

Variable::~Variable() {
  // Reached with watchers left only when a variable is deleted directly: the watchers must not
  // keep an entry that points at freed storage.
  for (Watcher<Variable>* w : m_watchers) w->forget(this);
}

uint32_t Variable::elementCount() const {
  const uint64_t* extents = shape();
  uint32_t count = 1;
  for (int i = 0; i < dimensionCount(); ++i) count *= static_cast<uint32_t>(extents[i]);
  return count;
}

void Variable::setFromVector(const KvVector& v) { fromVariant(Variant(karvex::Vector(v))); }

void Variable::setFromMatrix(const KvMatrix& m) { fromVariant(Variant(karvex::Matrix(m))); }

void Variable::setFromTensor(const karvex::Tensor& t) { fromVariant(Variant(t)); }

karvex::Matrix Variable::incrementJacobian() const {
  karvex::Matrix J(elementCount(), tangentDimension());
  fillIncrementJacobian(J, 1.0);
  return J;
}

karvex::Matrix Variable::incrementHessian() const {
  const KvSize t = static_cast<KvSize>(tangentDimension());
  karvex::Matrix H(elementCount() * t, t);
  fillIncrementHessian(H, 1.0);
  return H;
}

void Variable::attach(Watcher<Variable>* w) {
  const std::size_t key = w->familyKey();
  if (key == CostFunction::familyKeyValue())
    addTo(m_costFunctions, static_cast<CostFunction*>(w));
  else if (key == EqualityConstraint::familyKeyValue())
    addTo(m_constraints, static_cast<EqualityConstraint*>(w));
  else if (key == Problem::familyKeyValue())
    addTo(m_problems, static_cast<Problem*>(w));
}

bool Variable::detach(Watcher<Variable>* w) {
  const std::size_t key = w->familyKey();
  if (key == CostFunction::familyKeyValue()) {
    m_costFunctions.erase(static_cast<CostFunction*>(w));
  } else if (key == EqualityConstraint::familyKeyValue()) {
    m_constraints.erase(static_cast<EqualityConstraint*>(w));
  } else if (key == Problem::familyKeyValue()) {
    m_problems.erase(static_cast<Problem*>(w));
    if (m_problems.empty()) {
      releaseAll();
      return true;
    }
  }
  return false;
}

void Variable::releaseAll() {
  // The variable outlives the loop, so every watcher's released() still sees a live object; it
  // goes once no watcher is left. The watchers are walked from a copy (inside the frame for the
  // usual few).
  const std::size_t count = m_watchers.size();
  Watcher<Variable>* inFrame[8];
  std::vector<Watcher<Variable>*> onHeap;
  Watcher<Variable>** watchers = inFrame;
  if (count > 8) {
    onHeap.assign(m_watchers.begin(), m_watchers.end());
    watchers = onHeap.data();
  } else {
    std::copy(m_watchers.begin(), m_watchers.end(), inFrame);
  }
  for (std::size_t i = 0; i < count; ++i) {
    Watcher<Variable>* w = watchers[i];
    // A watcher that already left during the cascade is skipped, never touched.
    if (!m_watchers.erase(w)) continue;
    if (detach(w)) return;  // not reached: no problem is left to detach
    w->forget(this);
    w->released(this);
  }
  if (m_watchers.empty()) delete this;
}

void Variable::setStdDev(const KvVector& sqrtDiagonal, int offset) {
  for (KvSize i = 0; i < m_stdDev.size(); ++i) m_stdDev[i] = m_scale * sqrtDiagonal[offset + i];
}

void Variable::resetStdDev(int size) { m_stdDev = karvex::Vector(static_cast<KvSize>(size)); }

}  // namespace qoncore
