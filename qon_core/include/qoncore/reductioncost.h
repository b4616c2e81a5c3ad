// The quadratic prior that marginalisation leaves on the variables it kept:
// cost = 0.5 delta^T H0 delta + g0^T delta + c, with delta the kept variables' displacement (in
// tangent coordinates) from their values at the moment of marginalisation.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "kvcommon/matrix.h"
#include "kvcommon/vector.h"
#include "qoncore/costfunction.h"

namespace qoncore {

class ReductionCost : public CostFunction {
 public:
  /// H and g are indexed by the kept variables' current KKT offsets. In square-root mode the
  /// stored matrix is used as a factor L of the Hessian L L^T.
  ReductionCost(const std::set<Variable*>& kept, const KvMatrix& H, const KvVector& g, double c);

  void evaluate() override;
  int tangentDimension() const override { return static_cast<int>(m_linearTerm.size()); }
  std::string typeName() const override { return "ReductionCost"; }

  const karvex::Vector& linearTerm() const { return m_linearTerm; }
  double constant() const { return m_constant; }
  const std::vector<karvex::Vector>& linearisationPoint() const { return m_linearisationPoint; }

 private:
  karvex::Vector m_linearTerm;
  double m_constant;
  std::vector<karvex::Vector> m_linearisationPoint;
};

}  // namespace qoncore
