// Small cost functions and constraints for the problem tests.
#pragma once

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvcommon/matrix.h"
#include "kvcommon/vector.h"
#include "qoncore/costfunction.h"
#include "qoncore/equalityconstraint.h"
#include "qoncore/euclideanvariables.h"

namespace qoncore_test {

using qoncore::Variable;

/// Counts live objects so that tests can see cascades.
struct LiveCount {
  // The function-local static gives every source file that includes this header the same counter,
  // created on first use.
  static std::atomic<int>& costs() {
    static std::atomic<int> n{0};
    return n;
  }
};

/// r = A x - b over the stacked tangent vector of any variables (Euclidean kinds, scale 1).
class LinearCost : public qoncore::GaussianCostFunction {
 public:
  // The columns of A follow the variables in the order given, each taking as many as its tangent
  // dimension, so A needs exactly tangentDimension() columns and b one entry per row.
  LinearCost(const std::vector<Variable*>& variables, const karvex::Matrix& A, const karvex::Vector& b)
      : m_A(A), m_b(b) {
    for (Variable* v : variables) addVariable(v);
    ++LiveCount::costs();
  }
  ~LinearCost() override { --LiveCount::costs(); }
  int tangentDimension() const override {
    int d = 0;
    for (const Variable* v : m_variables) d += v->tangentDimension();
    return d;
  }
  int residualDimension() const override { return static_cast<int>(m_A.rows()); }
  std::string typeName() const override { return "LinearCost"; }
  void residualAndJacobian(KvVector& r, KvMatrix& J) override {
    // The hook runs before any value is read, once per evaluation, so a test can log when a solve
    // happens. An unset hook is skipped.
    if (onEvaluate) onEvaluate();
    karvex::Vector x(static_cast<KvSize>(tangentDimension()));
    KvSize o = 0;
    for (const Variable* v : m_variables) {
      // Stacking values into a tangent-sized vector works only where both sizes agree, hence the
      // limit to Euclidean kinds.
      const karvex::Vector part = v->toVector();
      for (KvSize i = 0; i < part.size(); ++i) x[o + i] = part[i];
      o += part.size();
    }
    for (KvSize i = 0; i < m_A.rows(); ++i) {
      // Starting from -b lets the same loop add up A x and fill the unscaled Jacobian.
      double s = -m_b[i];
      for (KvSize j = 0; j < m_A.cols(); ++j) {
        s += m_A(i, j) * x[j];
        J(i, j) = m_A(i, j);
      }
      r[i] = s;
    }
    for (KvSize j = 0; j < m_A.cols(); ++j) {
      KvSize o2 = 0;
      for (const Variable* v : m_variables) {
        const KvSize k = static_cast<KvSize>(v->tangentDimension());
        // Column j belongs to the variable whose range [o2, o2 + k) holds it. With dimensions 3
        // and 1, column 3 misses [0, 3) and takes the second variable's scale from [3, 4).
        if (j >= o2 && j < o2 + k)
          for (KvSize i = 0; i < m_A.rows(); ++i) J(i, j) *= v->scale();
        o2 += k;
      }
    }
  }
  std::function<void()> onEvaluate;

 private:
  karvex::Matrix m_A;
  karvex::Vector m_b;
};

/// A scalar prior r = x - target with a given weight.
inline LinearCost* scalarPrior(qoncore::ScalarVariable* x, double target, double weight = 1.0) {
  karvex::Matrix A(1, 1);
  // The weight goes into both A and b, so r = weight * (x - target). Weight 3 and target 1 give r
  // = 3x - 3 and a Hessian entry of 9.
  A(0, 0) = weight;
  karvex::Vector b(1);
  b[0] = weight * target;
  // Tests do not delete the returned cost; it is attached to x and goes away with its variables.
  return new LinearCost({x}, A, b);
}

/// r = x_a - x_b - d between two scalars.
inline LinearCost* scalarLink(qoncore::ScalarVariable* a, qoncore::ScalarVariable* b, double d) {
  karvex::Matrix A(1, 2);
  // For a = 3, b = 1 and d = 1.5 the residual is 3 - 1 - 1.5 = 0.5.
  A(0, 0) = 1.0;
  A(0, 1) = -1.0;
  karvex::Vector rhs(1);
  rhs[0] = d;
  return new LinearCost({a, b}, A, rhs);
}

/// sum of the given scalars = target.
class SumConstraint : public qoncore::EqualityConstraint {
 public:
  SumConstraint(const std::vector<qoncore::ScalarVariable*>& xs, double target) : m_target(target) {
    for (qoncore::ScalarVariable* x : xs) addVariable(x);
    const KvSize n = xs.size();
    m_value = karvex::Vector(1);
    // One column per scalar, since each has a single tangent dimension. The sizes are fixed here,
    // after the variables are attached.
    m_jacobian = karvex::Matrix(1, n);
    m_hessian = karvex::Matrix(n, n);
  }
  int constraintDimension() const override { return 1; }
  int rowCount() const override { return 1; }
  std::string typeName() const override { return "SumConstraint"; }
  void evaluate(KvVector& value, KvMatrix& jacobian, KvMatrix& hessian) override {
    double s = 0.0;
    for (KvSize i = 0; i < m_variables.size(); ++i) {
      s += static_cast<qoncore::ScalarVariable*>(m_variables[i])->value();
      // The sum uses plain values, but its derivative by a scaled unknown is that variable's scale
      // rather than 1.
      jacobian(0, i) = m_variables[i]->scale();
    }
    value[0] = s - m_target;
    // A linear constraint has no curvature. The zeros are written explicitly, so the result does
    // not depend on what the matrix held before.
    for (KvSize i = 0; i < hessian.rows(); ++i)
      for (KvSize j = 0; j < hessian.cols(); ++j) hessian(i, j) = 0.0;
  }

 private:
  double m_target;
};

}  // namespace qoncore_test
