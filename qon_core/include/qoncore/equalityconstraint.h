// Equality constraints g(x) = 0 on the variables of a problem, with the Lagrange multipliers the
// problem updates in each Newton step. Like cost functions they are created with new, watch their
// variables and are destroyed when the last problem holding one of those variables lets go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvcommon/matrix.h"
#include "kvcommon/vector.h"
#include "qoncore/euclideanvariables.h"
#include "qoncore/sequencenumber.h"
#include "qoncore/variable.h"
#include "qoncore/watch.h"

namespace qoncore {

class EqualityConstraint : public SequenceNumber, public Watcher<Variable> {
 public:
  EqualityConstraint();
  ~EqualityConstraint() override;

  virtual void preEvaluate() {}
  virtual int constraintDimension() const = 0;
  /// KKT rows and multipliers the constraint occupies.
  virtual int rowCount() const = 0;
  virtual std::string typeName() const = 0;
  /// Fills value (rows), jacobian (rows x stacked tangent dimension) and hessian (one square
  /// block per row) in place; the concrete constructor sizes them.
  virtual void evaluate(KvVector& value, KvMatrix& jacobian, KvMatrix& hessian) = 0;

  /// One of the variables releases its watchers: the constraint goes with it.
  void released(Variable* variable) override;

  /// The family key of every equality constraint.
  static std::size_t familyKeyValue();

  /// Checks that value, Jacobian and Hessian were sized, evaluates, and applies the scale.
  /// Throws KvException (code 256) "qoncore::EqualityConstraint::eval Assertion '...' failed.".
  void eval();
  /// The multipliers, sized to rowCount() zeros on first use.
  karvex::Vector& multiplierVector();
  /// multipliers[i] += step[offset + i] for i < rowCount(); returns rowCount().
  int addToMultipliers(const KvVector& step, int offset);
  /// Sizes empty multipliers to rowCount() zeros; zeroes existing ones only when forced.
  void resetMultipliers(bool force);

  const karvex::Vector& value() const { return m_value; }
  const karvex::Matrix& jacobian() const { return m_jacobian; }
  const karvex::Matrix& hessian() const { return m_hessian; }
  const std::vector<Variable*>& variables() const { return m_variables; }
  bool isActive() const { return m_active; }
  void setActive(bool on) { m_active = on; }
  double scale() const { return m_scale; }
  void setScale(double scale) { m_scale = scale; }

 protected:
  /// Watches the variable and appends it to the variable list.
  void addVariable(Variable* variable);

  karvex::Vector m_value;
  karvex::Matrix m_jacobian;
  karvex::Matrix m_hessian;
  std::vector<Variable*> m_variables;
  bool m_active;
  double m_scale;
  karvex::Vector m_multipliers;

 private:
  friend class Problem;
  uint64_t m_layoutMark = 0;  ///< the problem's index-cache rebuild that last took it in
};

/// A constraint on one typed variable.
template <class V>
class EqualityConstraint1 : public EqualityConstraint {
 public:
  explicit EqualityConstraint1(V* variable) : m_variable(variable) { addVariable(variable); }

  virtual void typedEvaluate(V* variable, KvVector& value, KvMatrix& jacobian, KvMatrix& hessian) = 0;
  void evaluate(KvVector& value, KvMatrix& jacobian, KvMatrix& hessian) override {
    typedEvaluate(m_variable, value, jacobian, hessian);
  }
  V* variable() const { return m_variable; }

 protected:
  V* m_variable;
};

/// trace(M) = target for a square matrix variable (the ellipsoid fit pins its scale with it).
class TraceConstraint : public EqualityConstraint1<MatrixVariable> {
 public:
  TraceConstraint(MatrixVariable* matrix, double target);

  int constraintDimension() const override { return 1; }
  int rowCount() const override { return 1; }
  std::string typeName() const override { return "TraceConstraint"; }
  void typedEvaluate(MatrixVariable* matrix, KvVector& value, KvMatrix& jacobian, KvMatrix& hessian) override;
  double target() const { return m_target; }

 private:
  double m_target;
};

}  // namespace qoncore
