// Euclidean variables: increments are added to the value (times the scale), so the first-order
// change is the scale times a fixed 0/1 matrix and the second-order change is zero.
#pragma once

#include <cstdint>
#include <string>

#include "kvcommon/matrix.h"
#include "kvcommon/quaternion.h"
#include "kvcommon/vector.h"
#include "qoncore/variable.h"

namespace qoncore {

class ScalarVariable : public VariableT<double, Variable, double> {
 public:
  explicit ScalarVariable(double value = 0.0);

  void applyIncrement(const KvVector& dx, int offset) override;
  int tangentDimension() const override { return 1; }
  const uint64_t* shape() const override { return m_shape; }
  int dimensionCount() const override { return 0; }
  std::string typeName() const override { return "ScalarVariable"; }
  karvex::Vector toVector() const override;
  karvex::Matrix toMatrix() const override;
  karvex::Tensor toTensor() const override;
  void fromVariant(const Variant& value) override;
  void localDifference(KvVector& out, const KvVector& other, double factor) const override;
  Variable* createLike() const override;
  void fillIncrementJacobian(KvMatrix& J, double factor) const override;
  void fillIncrementHessian(KvMatrix& H, double factor) const override;
  bool traitA() const override { return true; }
  bool traitB() const override { return true; }
  bool traitC() const override { return true; }
  bool isKindOf(const std::type_info& t) const override {
    return t == typeid(ScalarVariable) || VariableT<double, Variable, double>::isKindOf(t);
  }

 private:
  uint64_t m_shape[1];
};

/// A vector of N elements held inside the object (N = 2 or 3).
template <KvSize N>
class VectorVariable : public VariableT<karvex::VectorF<N>, GenericVectorVariable, karvex::Vector> {
 public:
  typedef VariableT<karvex::VectorF<N>, GenericVectorVariable, karvex::Vector> Base;

  VectorVariable();

  void applyIncrement(const KvVector& dx, int offset) override;
  int tangentDimension() const override { return static_cast<int>(N); }
  const uint64_t* shape() const override { return m_shape; }
  int dimensionCount() const override { return 1; }
  std::string typeName() const override;
  karvex::Vector toVector() const override { return karvex::Vector(this->m_value); }
  karvex::Matrix toMatrix() const override;
  karvex::Tensor toTensor() const override;
  void fromVariant(const Variant& value) override;
  void localDifference(KvVector& out, const KvVector& other, double factor) const override;
  void setFromVector(const KvVector& v) override;
  void setFromMatrix(const KvMatrix& m) override;
  Variable* createLike() const override;
  void fillIncrementJacobian(KvMatrix& J, double factor) const override;
  void fillIncrementHessian(KvMatrix& H, double factor) const override;
  bool traitA() const override { return true; }
  bool traitB() const override { return true; }
  bool traitC() const override { return true; }
  bool isKindOf(const std::type_info& t) const override { return t == typeid(VectorVariable) || Base::isKindOf(t); }
  const karvex::Vector& valueVector() const override { return this->m_value; }

 private:
  uint64_t m_shape[1];
};

extern template class VectorVariable<2>;
extern template class VectorVariable<3>;

/// A general r x c matrix; tangent coordinate i c + j is element (i, j).
class MatrixVariable : public VariableT<karvex::Matrix, Variable, karvex::Matrix> {
 public:
  typedef VariableT<karvex::Matrix, Variable, karvex::Matrix> Base;

  /// An empty 0 x 0 value.
  MatrixVariable();

  /// Takes the shape and a copy of the value; the standard deviations follow the size.
  void setValue(const karvex::Matrix& value) override;

  void applyIncrement(const KvVector& dx, int offset) override;
  int tangentDimension() const override;
  const uint64_t* shape() const override { return m_shape; }
  int dimensionCount() const override { return 2; }
  std::string typeName() const override { return "MatrixVariable"; }
  karvex::Vector toVector() const override;
  karvex::Matrix toMatrix() const override { return m_value; }
  karvex::Tensor toTensor() const override;
  void fromVariant(const Variant& value) override;
  void localDifference(KvVector& out, const KvVector& other, double factor) const override;
  Variable* createLike() const override;
  void fillIncrementJacobian(KvMatrix& J, double factor) const override;
  void fillIncrementHessian(KvMatrix& H, double factor) const override;
  bool traitA() const override { return true; }
  bool traitB() const override { return true; }
  bool traitC() const override { return true; }
  bool isKindOf(const std::type_info& t) const override { return t == typeid(MatrixVariable) || Base::isKindOf(t); }

  /// row (1 x tangentDimension()) = e^T J with e the identity pattern in row-major order and J the
  /// increment Jacobian with factor f: f times the derivative of the trace for a square value.
  void traceJacobian(KvMatrix& row, double factor) const;

 protected:
  uint64_t m_shape[2];
};

/// A symmetric n x n matrix with n(n+1)/2 tangent coordinates: the lower triangle taken column
/// by column, element (k, j) with k >= j at coordinate (sum over c < j of (n - c)) + (k - j).
class SymmetricMatrixVariable : public MatrixVariable {
 public:
  SymmetricMatrixVariable();

  /// Stores the lower triangle of the value's leading square, mirrored.
  void setValue(const karvex::Matrix& value) override;

  void applyIncrement(const KvVector& dx, int offset) override;
  int tangentDimension() const override;
  void localDifference(KvVector& out, const KvVector& other, double factor) const override;
  Variable* createLike() const override;
  void fillIncrementJacobian(KvMatrix& J, double factor) const override;
  bool isKindOf(const std::type_info& t) const override {
    return t == typeid(SymmetricMatrixVariable) || MatrixVariable::isKindOf(t);
  }

  /// Tangent coordinate of element (k, j), k >= j.
  int coordinate(int k, int j) const;
  /// n^2 x n(n+1)/2: maps the tangent coordinates to the row-major elements.
  const karvex::Matrix& duplication() const { return m_duplication; }

 private:
  karvex::Matrix m_duplication;
};

}  // namespace qoncore
