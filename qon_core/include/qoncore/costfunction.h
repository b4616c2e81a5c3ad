// Cost functions: the terms of the objective a problem minimises.
//
// A cost function watches the variables it depends on and, when evaluated, leaves its cost, its
// gradient and its Hessian (or a square-root factor of it) in the tangent coordinates of those
// variables, first variable first. It is created with new by its user and never deleted by it:
// it is destroyed when the last problem holding one of its variables lets go of that variable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvcommon/matrix.h"
#include "kvcommon/vector.h"
#include "qoncore/sequencenumber.h"
#include "qoncore/variable.h"
#include "qoncore/watch.h"

namespace qoncore {

class CostFunction : public SequenceNumber, public Watcher<Variable> {
 public:
  CostFunction();
  ~CostFunction() override;

  /// Fills cost, gradient and Hessian from the variables' current values.
  virtual void evaluate() = 0;
  /// Sum of the variables' tangent dimensions.
  virtual int tangentDimension() const = 0;
  virtual std::string typeName() const = 0;
  virtual void preEvaluate() {}
  virtual std::string description() const { return std::string(); }

  /// One of the variables releases its watchers: the cost function goes with it.
  void released(Variable* variable) override;

  /// The family key of every cost function.
  static std::size_t familyKeyValue();

  double cost() const { return m_cost; }
  const karvex::Vector& gradient() const { return m_gradient; }
  /// d x d, or d x residual dimension in square-root mode.
  const karvex::Matrix& hessian() const { return m_hessian; }
  const std::vector<Variable*>& variables() const { return m_variables; }
  bool squareRootMode() const { return m_squareRootMode; }
  void setSquareRootMode(bool on) { m_squareRootMode = on; }
  bool isActive() const { return m_active; }
  void setActive(bool on) { m_active = on; }

 protected:
  /// Watches the variable and appends it to the variable list (a variable may appear twice).
  void addVariable(Variable* variable);

  double m_cost;
  karvex::Vector m_gradient;
  karvex::Matrix m_hessian;
  std::vector<Variable*> m_variables;
  bool m_squareRootMode;
  bool m_active;

 private:
  friend class Problem;
  uint64_t m_layoutMark = 0;  ///< the problem's index-cache rebuild that last took it in
};

/// Robust least squares: cost = rho(|W r|^2) with the kernel rho of the derived class.
class RadialCostFunction : public CostFunction {
 public:
  RadialCostFunction();

  /// r (residualDimension()) and J (residualDimension() x tangentDimension()); every element of
  /// J must be written.
  virtual void residualAndJacobian(KvVector& r, KvMatrix& J) = 0;
  /// cost = rho(s), d1 = rho'(s), d2 = rho''(s).
  virtual void kernel(double* cost, double* d1, double* d2, double s) = 0;
  virtual int residualDimension() const = 0;

  void evaluate() override;

  /// The weight becomes the inverse of C, and residual and Jacobian are multiplied by that
  /// inverse itself, not by a square root of it: a 1 x 1 covariance c scales the cost by 1/c^2.
  /// The field-mapping model's noise settings are tuned to this convention; keep it. A singular
  /// C throws the inversion's KvException and leaves the weight unchanged.
  void setCovariance(const KvMatrix& C);
  const karvex::Matrix& weight() const { return m_weight; }
  /// The whitened residual of the last evaluation.
  const karvex::Vector& residual() const { return m_residual; }

 protected:
  karvex::Matrix m_weight;
  karvex::Vector m_residual;

 private:
  // Kept between evaluations so that an evaluation allocates nothing once the sizes are known.
  karvex::Matrix m_jacobian;
  karvex::Vector m_direction;
};

/// The quadratic kernel: cost = |W r|^2 / 2.
class GaussianCostFunction : public RadialCostFunction {
 public:
  void kernel(double* cost, double* d1, double* d2, double s) override;
};

/// A radial cost over three typed variables, listed in the order first, second, third.
template <class V1, class V2, class V3, class Base = GaussianCostFunction>
class RadialCostFunction3 : public Base {
 public:
  RadialCostFunction3(V1* first, V2* second, V3* third) : m_first(first), m_second(second), m_third(third) {
    this->addVariable(first);
    this->addVariable(second);
    this->addVariable(third);
  }

  virtual void typedResidualAndJacobian(V1* first, V2* second, V3* third, KvVector& r, KvMatrix& J) = 0;
  virtual void typedPreEvaluate(V1* first, V2* second, V3* third) {
    (void)first;
    (void)second;
    (void)third;
  }

  int tangentDimension() const override {
    return m_first->tangentDimension() + m_second->tangentDimension() + m_third->tangentDimension();
  }
  void residualAndJacobian(KvVector& r, KvMatrix& J) override {
    typedResidualAndJacobian(m_first, m_second, m_third, r, J);
  }
  void preEvaluate() override { typedPreEvaluate(m_first, m_second, m_third); }

  V1* firstVariable() const { return m_first; }
  V2* secondVariable() const { return m_second; }
  V3* thirdVariable() const { return m_third; }

 protected:
  V1* m_first;
  V2* m_second;
  V3* m_third;
};

}  // namespace qoncore
