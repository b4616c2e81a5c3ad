// Variables of the optimisation framework: values on manifolds that move by tangent increments.
//
// Tangent coordinates: every Jacobian and Hessian a cost function or constraint leaves is taken
// with respect to the tangent coordinates of its variables. Increments are multiplied by the
// variable's scale before they move the value; local differences are divided by it.
//
// Lifetime: a variable is created by its user with new and handed to cost functions,
// constraints and problems, which watch it. It is never deleted directly: it goes when its last
// watcher goes, and when the last problem holding it lets go, every cost function and constraint
// watching it is destroyed with it (releaseAll).
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include "kvcommon/matrix.h"
#include "kvcommon/tensor.h"
#include "kvcommon/variant.h"
#include "kvcommon/vector.h"
#include "qoncore/pointertable.h"
#include "qoncore/sequencenumber.h"
#include "qoncore/watch.h"

namespace qoncore {

class CostFunction;
class EqualityConstraint;
class Problem;

class Variable : public SequenceNumber, public Watched<Variable> {
 public:
  // Address-ordered; room inside the variable for the usual few.
  typedef PointerSet<CostFunction, 2> CostFunctionSet;
  typedef PointerSet<EqualityConstraint, 1> ConstraintSet;
  typedef PointerSet<Problem, 1> ProblemSet;

  Variable();
  ~Variable() override;

  /// Moves the value by dx[offset .. offset + tangentDimension()) times scale.
  virtual void applyIncrement(const KvVector& dx, int offset) = 0;
  virtual int tangentDimension() const = 0;
  /// dimensionCount() extents.
  virtual const uint64_t* shape() const = 0;
  /// 0 scalar, 1 vector or quaternion, 2 matrix.
  virtual int dimensionCount() const = 0;
  virtual std::string typeName() const = 0;
  virtual karvex::Vector toVector() const = 0;
  /// Product of the extents (1 for a scalar), in 32-bit arithmetic.
  virtual uint32_t elementCount() const;
  virtual karvex::Matrix toMatrix() const = 0;
  virtual karvex::Tensor toTensor() const = 0;
  virtual Variant toVariant() const = 0;
  /// Propagates the Variant's conversion error and the value checks of setValue; the value is
  /// then unchanged.
  virtual void fromVariant(const Variant& value) = 0;
  /// out[0 .. tangentDimension()) = factor / scale times the tangent increment leading from the
  /// value to `other` (given in toVector form). out is sized by the caller.
  virtual void localDifference(KvVector& out, const KvVector& other, double factor) const = 0;
  virtual void setFromVector(const KvVector& v);
  virtual void setFromMatrix(const KvMatrix& m);
  virtual void setFromTensor(const karvex::Tensor& t);
  /// A new variable of the same class with the default value and the same scale.
  virtual Variable* createLike() const = 0;
  /// J (elementCount() x tangentDimension(), sized by the caller) = factor times the derivative
  /// of the toVector elements with respect to the tangent increment at zero, scale included.
  virtual void fillIncrementJacobian(KvMatrix& J, double factor) const = 0;
  /// H ((elementCount() * t) x t, t = tangentDimension()): rows k t .. k t + t - 1 hold factor
  /// times the second derivatives of element k.
  virtual void fillIncrementHessian(KvMatrix& H, double factor) const = 0;
  virtual karvex::Matrix incrementJacobian() const;
  virtual karvex::Matrix incrementHessian() const;
  virtual bool traitA() const { return false; }
  virtual bool traitB() const { return false; }
  virtual bool traitC() const { return false; }
  /// True for the variable's own class and its bases up to Variable.
  virtual bool isKindOf(const std::type_info& t) const { return t == typeid(Variable); }

  void attach(Watcher<Variable>* w) override;
  bool detach(Watcher<Variable>* w) override;

  double scale() const { return m_scale; }
  void setScale(double scale) { m_scale = scale; }
  bool hasKktOffset() const { return m_kktOffset >= 0; }
  int kktOffset() const { return m_kktOffset; }
  void setKktOffset(int offset) { m_kktOffset = offset; }

  const CostFunctionSet& costFunctions() const { return m_costFunctions; }
  const ConstraintSet& constraints() const { return m_constraints; }
  const ProblemSet& problems() const { return m_problems; }

  const karvex::Vector& stdDev() const { return m_stdDev; }
  /// stdDev[i] = scale * sqrtDiagonal[offset + i] for every entry of stdDev.
  void setStdDev(const KvVector& sqrtDiagonal, int offset);

 protected:
  /// Sizes the standard deviations to `size` zeros.
  void resetStdDev(int size);
  /// The last problem has let go: every watcher is released and the variable destroyed. The
  /// object is gone when this returns.
  void releaseAll();

 private:
  // A watcher of a new link is in none of the sets yet, which spares the search.
  template <class Set, class W>
  void addTo(Set& set, W* w) {
    if (m_newLink)
      set.insertNew(w);
    else
      set.insert(w);
  }

  double m_scale;
  int m_kktOffset;
  CostFunctionSet m_costFunctions;
  ConstraintSet m_constraints;
  ProblemSet m_problems;
  karvex::Vector m_stdDev;
};

/// A variable whose value is a vector of doubles.
class GenericVectorVariable : public Variable {
 public:
  /// The value itself.
  virtual const karvex::Vector& valueVector() const = 0;
  bool isKindOf(const std::type_info& t) const override {
    return t == typeid(GenericVectorVariable) || Variable::isKindOf(t);
  }
};

/// The typed level: a value of type T, set from a C. B is Variable or GenericVectorVariable.
template <class T, class B, class C>
class VariableT : public B {
 public:
  typedef T ValueType;

  VariableT() : B(), m_value() {}
  explicit VariableT(const T& value) : B(), m_value(value) {}

  /// Replaces the value; kinds with their own bookkeeping override it.
  virtual void setValue(const C& value) { m_value = T(value); }
  const T& value() const { return m_value; }

  Variant toVariant() const override { return Variant(m_value); }
  bool isKindOf(const std::type_info& t) const override { return t == typeid(VariableT) || B::isKindOf(t); }

 protected:
  T m_value;
};

}  // namespace qoncore
