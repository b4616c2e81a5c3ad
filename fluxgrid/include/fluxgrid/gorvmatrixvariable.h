// Matrix variables of the soft-iron map: a general r x c matrix with its elements as tangent
// coordinates (column-major), and the 2 x 3 map of planar field data with three free entries.
#pragma once

#include <cstdint>
#include <string>

#include "kvcommon/matrix.h"
#include "kvcommon/vector.h"
#include "qoncore/variable.h"

namespace qoncore {

/// A general r x c matrix. Tangent coordinate and toVector entry i r + j belong to element
/// (j, i): the elements in column-major order.
class GORVMatrixVariable : public VariableT<karvex::Matrix, Variable, karvex::Matrix> {
 public:
  typedef VariableT<karvex::Matrix, Variable, karvex::Matrix> Base;

  explicit GORVMatrixVariable(const KvMatrix& value);

  /// Takes the shape and a copy of X; the standard deviations follow the element count.
  void setValue(const karvex::Matrix& X) override;

  void applyIncrement(const KvVector& dx, int offset) override;
  int tangentDimension() const override;
  const uint64_t* shape() const override { return m_shape; }
  int dimensionCount() const override { return 2; }
  std::string typeName() const override { return "GORVMatrixVariable"; }
  karvex::Vector toVector() const override;
  karvex::Matrix toMatrix() const override { return m_value; }
  karvex::Tensor toTensor() const override;
  void fromVariant(const Variant& value) override;
  /// other in column-major order.
  void localDifference(KvVector& out, const KvVector& other, double factor) const override;
  Variable* createLike() const override;
  void fillIncrementJacobian(KvMatrix& J, double factor) const override;
  void fillIncrementHessian(KvMatrix& H, double factor) const override;
  bool isKindOf(const std::type_info& t) const override {
    return t == typeid(GORVMatrixVariable) || Base::isKindOf(t);
  }

  /// out (r x tangent) = derivative of M m for the c x 1 matrix m.
  void productJacobian(KvMatrix& out, const KvMatrix& m) const;
  /// out (c x tangent) = derivative of w M for the 1 x r matrix w.
  void rowProductJacobian(KvMatrix& out, const KvMatrix& w) const;
  /// out ((rows(A) cols(B)) x tangent) = derivative of the column-major elements of A M B.
  void sandwichJacobian(KvMatrix& out, const KvMatrix& A, const KvMatrix& B) const;
  /// row (1 x tangent) = e^T times the increment Jacobian with factor f, e having ones at
  /// 0, c + 1, 2 (c + 1), ...: f times the derivative of the trace of a square value.
  void traceJacobian(KvMatrix& row, double factor) const;

 protected:
  uint64_t m_shape[2];

 private:
  class IncrementJacobian;
};

}  // namespace qoncore

namespace QonGORV {

/// The 2 x 3 map of planar field data, M = [A | A t] with A = [[a, b], [0, c]] and
/// t = (-nx/nz, -ny/nz): it maps the plane normal n to zero. Tangent coordinates (a, b, c).
/// The normal needs a third component that is not zero.
class MatrixVariable2D : public qoncore::GORVMatrixVariable {
 public:
  /// Normal (0, 0, 1), value zero.
  MatrixVariable2D();
  /// a, b, c taken from D0 (see setValue) for the normal `direction`, which is kept normalised.
  MatrixVariable2D(const KvMatrix& D0, const karvex::VectorF<3>& direction);

  /// a = X(0, 0), b = X(0, 1), c = X(1, 1): the entries the map itself holds them in, for a 2 x 3
  /// map as for an upper-triangular 3 x 3 soft-iron matrix; the third column follows from them.
  void setValue(const karvex::Matrix& X) override;

  void applyIncrement(const KvVector& dx, int offset) override;
  int tangentDimension() const override { return 3; }
  std::string typeName() const override { return "MatrixVariable2D"; }
  void localDifference(KvVector& out, const KvVector& other, double factor) const override;
  qoncore::Variable* createLike() const override;
  void fillIncrementJacobian(KvMatrix& J, double factor) const override;
  bool isKindOf(const std::type_info& t) const override {
    return t == typeid(MatrixVariable2D) || GORVMatrixVariable::isKindOf(t);
  }

  const karvex::VectorF<3>& normal() const { return m_normal; }

 private:
  karvex::VectorF<3> m_normal;
};

}  // namespace QonGORV
