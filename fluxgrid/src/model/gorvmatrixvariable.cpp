/*
 * Matrix-valued variables for the optimiser, with the derivatives that measurements need of
 * products with them. Elements are stacked column by column: in a matrix of r rows, element (j, i)
 * has index i * r + j, and steps, differences and Jacobian rows share that order. The general
 * class frees every element, while MatrixVariable2D keeps three free entries of a 2x3 matrix and
 * derives its last column from a normal. A step is multiplied by the variable's scale when
 * applied, so the Jacobians carry the scale and localDifference divides by it.
 */
#include "fluxgrid/gorvmatrixvariable.h"

#include <algorithm>
#include <memory>

namespace qoncore {

namespace {

void clear(KvMatrix& m) {
  for (KvSize i = 0; i < m.rows(); ++i)
    for (KvSize j = 0; j < m.cols(); ++j) m(i, j) = 0.0;
}

}  // namespace

GORVMatrixVariable::GORVMatrixVariable(const KvMatrix& value) : Base(karvex::Matrix(value)), m_shape{0, 0} {
  m_shape[0] = value.rows();
  m_shape[1] = value.cols();
  resetStdDev(static_cast<int>(m_shape[0] * m_shape[1]));
}

void GORVMatrixVariable::setValue(const karvex::Matrix& X) {
  m_value = karvex::Matrix(X);
  m_shape[0] = X.rows();
  m_shape[1] = X.cols();
  const KvSize n = X.rows() * X.cols();
  // Standard deviations survive a new value with the same element count, even in another shape:
  // 2x3 to 3x2 keeps them, 2x3 to 3x3 resets them to 9.
  if (stdDev().size() != n) resetStdDev(static_cast<int>(n));
}

int GORVMatrixVariable::tangentDimension() const { return static_cast<int>(m_shape[0] * m_shape[1]); }

// Reads r * c entries of the joint step vector from offset on; for a 2x3 matrix, element (1, 2)
// takes dx[offset + 5].
void GORVMatrixVariable::applyIncrement(const KvVector& dx, int offset) {
  const double s = scale();
  const KvSize r = m_shape[0], c = m_shape[1];
  for (KvSize i = 0; i < c; ++i)
    for (KvSize j = 0; j < r; ++j) m_value(j, i) += s * dx[offset + i * r + j];
}

karvex::Vector GORVMatrixVariable::toVector() const {
  const KvSize r = m_value.rows(), c = m_value.cols();
  karvex::Vector v(r * c);
  for (KvSize i = 0; i < c; ++i)
    for (KvSize j = 0; j < r; ++j) v[i * r + j] = m_value(j, i);
  return v;
}

karvex::Tensor GORVMatrixVariable::toTensor() const {
  karvex::Tensor t(2, m_shape);
  const KvSize r = m_value.rows(), c = m_value.cols();
  // The tensor is filled row by row, unlike toVector: element (1, 0) of a 2x3 matrix goes to index
  // 3 here and to 1 there. An empty matrix has nothing to copy.
  if (r * c != 0) {
    karvex::Vector rowMajor(r * c);
    for (KvSize j = 0; j < r; ++j)
      for (KvSize i = 0; i < c; ++i) rowMajor[j * c + i] = m_value(j, i);
    t.copyFrom(rowMajor.data());
  }
  return t;
}

void GORVMatrixVariable::fromVariant(const Variant& value) {
  if (value.type() == Variant::MatrixType)
    setValue(value.matrix());
  else
    setValue(value.toMatrix());
}

// With factor 1 this undoes applyIncrement: at scale 2, value 1 and other 5 the step is 2, and
// applying it gives 1 + 2 * 2 = 5.
void GORVMatrixVariable::localDifference(KvVector& out, const KvVector& other, double factor) const {
  const double k = factor / scale();
  const KvSize r = m_value.rows(), c = m_value.cols();
  for (KvSize i = 0; i < c; ++i)
    for (KvSize j = 0; j < r; ++j) out[i * r + j] = (other[i * r + j] - m_value(j, i)) * k;
}

Variable* GORVMatrixVariable::createLike() const {
  GORVMatrixVariable* v = new GORVMatrixVariable(karvex::Matrix());
  v->setScale(scale());
  return v;
}

void GORVMatrixVariable::fillIncrementJacobian(KvMatrix& J, double factor) const {
  clear(J);
  const double x = factor * scale();
  for (KvSize k = 0; k < J.rows() && k < J.cols(); ++k) J(k, k) = x;
}

void GORVMatrixVariable::fillIncrementHessian(KvMatrix& H, double factor) const {
  (void)factor;
  // The value is linear in the step, so its second derivative is zero whatever the factor.
  clear(H);
}

// The increment Jacobian in a zeroed buffer: on the stack for the small maps of the model, so
// that the measurements' evaluations do not allocate.
class GORVMatrixVariable::IncrementJacobian {
 public:
  explicit IncrementJacobian(const GORVMatrixVariable& v)
      : m_rows(v.elementCount()),
        m_cols(static_cast<KvSize>(v.tangentDimension())),
        m_matrix(m_rows, m_cols, m_cols, zeroedBuffer(), 0) {
    v.fillIncrementJacobian(m_matrix, 1.0);
  }
  const karvex::Matrix& matrix() const { return m_matrix; }

 private:
  // Room for a full 3x3 matrix, 9 elements by 9 tangent coordinates; a 3x4 one needs 144 entries
  // and goes to the heap.
  static constexpr KvSize kLocal = 81;
  double* zeroedBuffer() {
    double* data = m_local;
    if (m_rows * m_cols > kLocal) {
      m_heap.reset(new double[m_rows * m_cols]);
      data = m_heap.get();
    }
    // Neither the local array nor the heap array is initialised on creation.
    std::fill(data, data + m_rows * m_cols, 0.0);
    return data;
  }

  // Declaration order matters: building m_matrix calls zeroedBuffer, which reads m_rows and m_cols
  // and may set m_heap, so all of these must come before it.
  double m_local[kLocal];
  std::unique_ptr<double[]> m_heap;
  KvSize m_rows, m_cols;
  karvex::Matrix m_matrix;
};

void GORVMatrixVariable::productJacobian(KvMatrix& out, const KvMatrix& m) const {
  // kron(m^T, I_r): element (j, i) of M enters row j of M m with weight m_i.
  const KvSize r = m_shape[0], c = m_shape[1];
  const IncrementJacobian increment(*this);
  const karvex::Matrix& J = increment.matrix();
  for (KvSize j = 0; j < r; ++j)
    for (KvSize p = 0; p < J.cols(); ++p) {
      double sum = 0.0;
      for (KvSize i = 0; i < c; ++i) sum += m(i, 0) * J(i * r + j, p);
      out(j, p) = sum;
    }
}

void GORVMatrixVariable::rowProductJacobian(KvMatrix& out, const KvMatrix& w) const {
  // kron(I_c, w): element (j, i) of M enters entry i of w M with weight w_j.
  const KvSize r = m_shape[0], c = m_shape[1];
  const IncrementJacobian increment(*this);
  const karvex::Matrix& J = increment.matrix();
  for (KvSize i = 0; i < c; ++i)
    for (KvSize p = 0; p < J.cols(); ++p) {
      double sum = 0.0;
      for (KvSize j = 0; j < r; ++j) sum += w(0, j) * J(i * r + j, p);
      out(i, p) = sum;
    }
}

// Uses vec(A M B) = (B^T kron A) vec(M), chained with the increment Jacobian; rows of out follow
// the column stacking of A M B. A 1x3 A and a 3x1 B give a K of 1x9.
void GORVMatrixVariable::sandwichJacobian(KvMatrix& out, const KvMatrix& A, const KvMatrix& B) const {
  karvex::Matrix K(B.cols() * A.rows(), B.rows() * A.cols());
  K.setKroneckerTransposed(B, A);
  const karvex::Matrix J = incrementJacobian();
  karvex::Matrix P(K.rows(), J.cols());
  P.setProduct(K, J);
  for (KvSize i = 0; i < P.rows(); ++i)
    for (KvSize p = 0; p < P.cols(); ++p) out(i, p) = P(i, p);
}

void GORVMatrixVariable::traceJacobian(KvMatrix& row, double factor) const {
  const KvSize n = m_shape[0] * m_shape[1], c = m_shape[1];
  karvex::Matrix J(n, static_cast<KvSize>(tangentDimension()));
  fillIncrementJacobian(J, factor);
  for (KvSize p = 0; p < J.cols(); ++p) {
    double sum = 0.0;
    // For a square matrix the diagonal lies c + 1 apart in the stack: 0, 4 and 8 for 3x3.
    for (KvSize k = 0; k < n; k += c + 1) sum += J(k, p);
    row(0, p) = sum;
  }
}

}  // namespace qoncore

namespace QonGORV {

MatrixVariable2D::MatrixVariable2D() : GORVMatrixVariable(karvex::Matrix(2, 3)), m_normal() {
  m_normal[2] = 1.0;
  // The base constructor sized the deviations for six elements, but only three are free.
  resetStdDev(3);
}

MatrixVariable2D::MatrixVariable2D(const KvMatrix& D0, const karvex::VectorF<3>& direction)
    : GORVMatrixVariable(karvex::Matrix(2, 3)), m_normal(direction) {
  // Needs m_normal to be set already, with a nonzero third component, since setValue divides by
  // it.
  setValue(D0);
  // The third column depends on the ratios of n only, so normalising afterwards changes nothing.
  m_normal.normalize();
}

// Keeps M n = 0 with M(1, 0) = 0, reading only a, b and c from X. For n = (1, 2, 2), a = 2, b = 1
// and c = 3 the last column is (-2, -3), and row 0 gives 2 + 2 - 4 = 0.
void MatrixVariable2D::setValue(const karvex::Matrix& X) {
  const double t0 = -m_normal[0] / m_normal[2];
  const double t1 = -m_normal[1] / m_normal[2];
  // A value too small to hold an entry leaves that entry zero.
  auto at = [&X](KvSize i, KvSize j) { return i < X.rows() && j < X.cols() ? X(i, j) : 0.0; };
  const double a = at(0, 0), b = at(0, 1), c = at(1, 1);
  karvex::Matrix M(2, 3);
  M(0, 0) = a;
  M(0, 1) = b;
  M(1, 0) = 0.0;
  M(1, 1) = c;
  M(0, 2) = a * t0 + b * t1;
  M(1, 2) = c * t1;
  m_value = std::move(M);
  m_shape[0] = 2;
  m_shape[1] = 3;
  if (stdDev().size() != 3) resetStdDev(3);
}

void MatrixVariable2D::applyIncrement(const KvVector& dx, int offset) {
  const double s = scale();
  karvex::Matrix next(2, 3);
  next(0, 0) = m_value(0, 0) + s * dx[offset];
  next(0, 1) = m_value(0, 1) + s * dx[offset + 1];
  next(1, 1) = m_value(1, 1) + s * dx[offset + 2];
  // Going through setValue rebuilds the last column from the stepped entries.
  setValue(next);
}

void MatrixVariable2D::localDifference(KvVector& out, const KvVector& other, double factor) const {
  const double k = factor / scale();
  out[0] = (other[0] - m_value(0, 0)) * k;
  // other is stacked by columns, so (0, 1) is at index 2 and (1, 1) at 3.
  out[1] = (other[2] - m_value(0, 1)) * k;
  out[2] = (other[3] - m_value(1, 1)) * k;
}

qoncore::Variable* MatrixVariable2D::createLike() const {
  MatrixVariable2D* v = new MatrixVariable2D();
  v->setScale(scale());
  return v;
}

void MatrixVariable2D::fillIncrementJacobian(KvMatrix& J, double factor) const {
  for (KvSize i = 0; i < J.rows(); ++i)
    for (KvSize j = 0; j < J.cols(); ++j) J(i, j) = 0.0;
  const double x = factor * scale();
  const double rx = m_normal[0] / m_normal[2], ry = m_normal[1] / m_normal[2];
  J(0, 0) = x;
  J(2, 1) = x;
  J(3, 2) = x;
  // Rows 4 and 5 are the derived last column, -a rx - b ry and -c ry; row 1, the fixed zero entry,
  // stays zero.
  J(4, 0) = -x * rx;
  J(4, 1) = -x * ry;
  J(5, 2) = -x * ry;
}

}  // namespace QonGORV
