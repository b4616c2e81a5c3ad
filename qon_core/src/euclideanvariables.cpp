/*
 * Implements variables that live in flat spaces: scalars, vectors of 2 or 3, matrices and
 * symmetric matrices. A step reaches a variable through applyIncrement, which reads its slice from
 * an offset and multiplies by the scale; localDifference goes the other way and divides by the
 * scale, which therefore must not be zero. General matrices use row-major order for both elements
 * and step components. Symmetric ones have a step component per lower-triangle entry, and
 * m_duplication spreads these over the full matrix. A matrix gets its shape, and with it its
 * tangent dimension, from setValue.
 */
#include "qoncore/euclideanvariables.h"

#include <string>

#include "kvcommon/kvexception.h"
#include "variablehelpers.h"

namespace qoncore {

// ---- ScalarVariable

ScalarVariable::ScalarVariable(double value) : VariableT<double, Variable, double>(value), m_shape{1} {
  resetStdDev(1);
}

void ScalarVariable::applyIncrement(const KvVector& dx, int offset) { m_value += scale() * dx[offset]; }

karvex::Vector ScalarVariable::toVector() const { return karvex::Vector(1, &m_value); }

karvex::Matrix ScalarVariable::toMatrix() const {
  karvex::Matrix m(1, 1);
  m(0, 0) = m_value;
  return m;
}

karvex::Tensor ScalarVariable::toTensor() const {
  karvex::Tensor t(0, static_cast<const uint64_t*>(nullptr));
  t.copyFrom(&m_value);
  return t;
}

void ScalarVariable::fromVariant(const Variant& value) { setValue(value.toDouble()); }

// With factor 1, passing the result to applyIncrement leads to other: value 3, other 5 and scale
// 0.5 give 4, and 0.5 * 4 is the missing 2.
void ScalarVariable::localDifference(KvVector& out, const KvVector& other, double factor) const {
  out[0] = (other[0] - m_value) * factor / scale();
}

// Carries over the scale but not the value. The caller owns the new object.
Variable* ScalarVariable::createLike() const {
  ScalarVariable* v = new ScalarVariable(0.0);
  v->setScale(scale());
  return v;
}

void ScalarVariable::fillIncrementJacobian(KvMatrix& J, double factor) const { J(0, 0) = factor * scale(); }

void ScalarVariable::fillIncrementHessian(KvMatrix& H, double factor) const {
  (void)factor;
  // The value is linear in the increment, so the second derivative is zero whatever the factor.
  H(0, 0) = 0.0;
}

// ---- VectorVariable<N>

template <KvSize N>
VectorVariable<N>::VectorVariable() : Base(), m_shape{N} {
  this->resetStdDev(static_cast<int>(N));
}

template <KvSize N>
void VectorVariable<N>::applyIncrement(const KvVector& dx, int offset) {
  const double s = this->scale();
  for (KvSize i = 0; i < N; ++i) this->m_value[i] += s * dx[offset + i];
}

template <KvSize N>
std::string VectorVariable<N>::typeName() const {
  return "Vector" + std::to_string(N) + "Variable";
}

template <KvSize N>
karvex::Matrix VectorVariable<N>::toMatrix() const {
  karvex::Matrix m(N, 1);
  for (KvSize i = 0; i < N; ++i) m(i, 0) = this->m_value[i];
  return m;
}

template <KvSize N>
karvex::Tensor VectorVariable<N>::toTensor() const {
  const uint64_t dims[1] = {N};
  karvex::Tensor t(1, dims);
  t.copyFrom(this->m_value.data());
  return t;
}

template <KvSize N>
void VectorVariable<N>::fromVariant(const Variant& value) {
  if (value.type() == Variant::VectorType)
    this->setValue(value.vector());
  else
    this->setValue(value.toVector());
}

template <KvSize N>
void VectorVariable<N>::localDifference(KvVector& out, const KvVector& other, double factor) const {
  const double k = factor / this->scale();
  for (KvSize i = 0; i < N; ++i) out[i] = (other[i] - this->m_value[i]) * k;
}

template <KvSize N>
void VectorVariable<N>::setFromVector(const KvVector& v) {
  this->setValue(karvex::Vector(v));
}

template <KvSize N>
void VectorVariable<N>::setFromMatrix(const KvMatrix& m) {
  // The elements in row order, read through the stride (a view need not be contiguous).
  karvex::Vector v(m.rows() * m.cols());
  // Element (i, j) goes to i * cols + j, so a 1 x N row and an N x 1 column give the same vector.
  for (KvSize i = 0; i < m.rows(); ++i)
    for (KvSize j = 0; j < m.cols(); ++j) v[i * m.cols() + j] = m(i, j);
  this->setValue(v);
}

template <KvSize N>
Variable* VectorVariable<N>::createLike() const {
  VectorVariable* v = new VectorVariable();
  v->setScale(this->scale());
  return v;
}

template <KvSize N>
void VectorVariable<N>::fillIncrementJacobian(KvMatrix& J, double factor) const {
  detail::setScaledIdentity(J, factor * this->scale());
}

template <KvSize N>
void VectorVariable<N>::fillIncrementHessian(KvMatrix& H, double factor) const {
  (void)factor;
  detail::clear(H);
}

// The member templates are defined in this source file, so each size in use needs an explicit
// instantiation here.
template class VectorVariable<2>;
template class VectorVariable<3>;

// ---- MatrixVariable

MatrixVariable::MatrixVariable() : Base(), m_shape{0, 0} { resetStdDev(0); }

void MatrixVariable::setValue(const karvex::Matrix& value) {
  m_value = karvex::Matrix(value);
  m_shape[0] = value.rows();
  m_shape[1] = value.cols();
  // The shape has to be stored first, because tangentDimension is computed from it. Deviations are
  // reset only when the number of coordinates changes: going from 2 x 3 to 3 x 2 keeps all 6.
  if (stdDev().size() != static_cast<KvSize>(tangentDimension())) resetStdDev(tangentDimension());
}

int MatrixVariable::tangentDimension() const { return static_cast<int>(m_shape[0] * m_shape[1]); }

// In a 2 x 3 matrix at offset 4, element (1, 2) has row-major position 5 and so reads dx[9].
void MatrixVariable::applyIncrement(const KvVector& dx, int offset) {
  const double s = scale();
  const KvSize c = m_value.cols();
  for (KvSize i = 0; i < m_value.rows(); ++i)
    for (KvSize j = 0; j < c; ++j) m_value(i, j) += s * dx[offset + i * c + j];
}

karvex::Vector MatrixVariable::toVector() const {
  const KvSize c = m_value.cols();
  karvex::Vector v(m_value.rows() * c);
  for (KvSize i = 0; i < m_value.rows(); ++i)
    for (KvSize j = 0; j < c; ++j) v[i * c + j] = m_value(i, j);
  return v;
}

karvex::Tensor MatrixVariable::toTensor() const {
  karvex::Tensor t(2, m_shape);
  const karvex::Vector v = toVector();
  // An empty matrix has no elements to copy from.
  if (v.size() != 0) t.copyFrom(v.data());
  return t;
}

void MatrixVariable::fromVariant(const Variant& value) {
  if (value.type() == Variant::MatrixType)
    setValue(value.matrix());
  else
    setValue(value.toMatrix());
}

// Expects other in the row-major order that toVector produces.
void MatrixVariable::localDifference(KvVector& out, const KvVector& other, double factor) const {
  const double k = factor / scale();
  const KvSize c = m_value.cols();
  for (KvSize i = 0; i < m_value.rows(); ++i)
    for (KvSize j = 0; j < c; ++j) out[i * c + j] = (other[i * c + j] - m_value(i, j)) * k;
}

Variable* MatrixVariable::createLike() const {
  MatrixVariable* v = new MatrixVariable();
  v->setScale(scale());
  return v;
}

void MatrixVariable::fillIncrementJacobian(KvMatrix& J, double factor) const {
  detail::setScaledIdentity(J, factor * scale());
}

void MatrixVariable::fillIncrementHessian(KvMatrix& H, double factor) const {
  (void)factor;
  detail::clear(H);
}

// Differentiates the trace by adding up the rows of the increment Jacobian that belong to diagonal
// elements. Going through fillIncrementJacobian rather than writing ones directly lets the same
// code serve symmetric matrices, whose Jacobian is not square.
void MatrixVariable::traceJacobian(KvMatrix& row, double factor) const {
  const KvSize t = static_cast<KvSize>(tangentDimension());
  if (row.rows() != 1 || row.cols() != t)
    throw KvException(KRV_ERROR, "qoncore::MatrixVariable::traceJacobian row size does not match the variable");
  const KvSize r = m_shape[0], c = m_shape[1];
  karvex::Matrix J(r * c, t);
  fillIncrementJacobian(J, factor);
  for (KvSize p = 0; p < t; ++p) {
    double sum = 0.0;
    // A stride of c + 1 moves from one diagonal element to the next in row-major order: rows 0, 4
    // and 8 for a 3 x 3 matrix.
    for (KvSize k = 0; k < r * c; k += c + 1) sum += J(k, p);
    row(0, p) = sum;
  }
}

// ---- SymmetricMatrixVariable

SymmetricMatrixVariable::SymmetricMatrixVariable() : MatrixVariable() {}

int SymmetricMatrixVariable::tangentDimension() const {
  const int n = static_cast<int>(m_shape[0]);
  return n * (n + 1) / 2;
}

// Needs k >= j. For n = 3 the entries (0,0), (1,0), (2,0), (1,1), (2,1), (2,2) get the indices 0
// to 5; (2,1), for example, gives 3 - 0 + 1 = 4.
int SymmetricMatrixVariable::coordinate(int k, int j) const {
  const int n = static_cast<int>(m_shape[0]);
  // Columns before j hold n, n - 1, ... coordinates.
  return j * n - j * (j - 1) / 2 + (k - j);
}

// Keeps the lower triangle and mirrors it upwards, ignoring what the upper one holds: rows (1, 9)
// and (2, 3) become (1, 2) and (2, 3). The value must be square, since only its row count is used.
void SymmetricMatrixVariable::setValue(const karvex::Matrix& value) {
  const KvSize m = value.rows();
  karvex::Matrix S(m, m);
  for (KvSize i = 0; i < m; ++i)
    for (KvSize j = 0; j < m; ++j) S(i, j) = j <= i ? value(i, j) : value(j, i);
  // The duplication matrix depends on the size alone, so steps that keep the size reuse it. This
  // test must run before the base class replaces m_value, whose old row count it compares.
  if (m != m_value.rows() || m_duplication.rows() != m * m) {
    const KvSize t = m * (m + 1) / 2;
    karvex::Matrix D(m * m, t);
    KvSize p = 0;
    for (KvSize c = 0; c < m; ++c)
      for (KvSize i = c; i < m; ++i, ++p) {
        // Component p moves both mirrored elements; for m = 2, p = 1 marks rows 2 and 1. On the
        // diagonal both lines hit the same entry, which stays 1 because it is assigned, not added.
        // The loops visit p in the order that coordinate computes.
        D(i * m + c, p) = 1.0;
        D(c * m + i, p) = 1.0;
      }
    m_duplication = std::move(D);
  }
  MatrixVariable::setValue(S);
}

void SymmetricMatrixVariable::applyIncrement(const KvVector& dx, int offset) {
  const int n = static_cast<int>(m_value.rows());
  const double s = scale();
  // Only the lower triangle of the copy is stepped; its upper half is stale until setValue mirrors
  // it.
  karvex::Matrix next(m_value);
  for (int j = 0; j < n; ++j)
    for (int k = j; k < n; ++k) next(k, j) += s * dx[offset + coordinate(k, j)];
  setValue(next);
}

// Reads the lower triangle of other (row-major), the part setValue keeps, so that the step leads
// to the same matrix setValue would make of other.
void SymmetricMatrixVariable::localDifference(KvVector& out, const KvVector& other, double factor) const {
  const int n = static_cast<int>(m_value.rows());
  const double f = factor / scale();
  for (int j = 0; j < n; ++j)
    for (int k = j; k < n; ++k) out[coordinate(k, j)] = (other[k * n + j] - m_value(k, j)) * f;
}

Variable* SymmetricMatrixVariable::createLike() const {
  SymmetricMatrixVariable* v = new SymmetricMatrixVariable();
  v->setScale(scale());
  return v;
}

// J needs n * n rows and n * (n + 1) / 2 columns, the size of m_duplication, so setValue must have
// run first.
void SymmetricMatrixVariable::fillIncrementJacobian(KvMatrix& J, double factor) const {
  const double x = factor * scale();
  for (KvSize i = 0; i < J.rows(); ++i)
    for (KvSize j = 0; j < J.cols(); ++j) J(i, j) = x * m_duplication(i, j);
}

}  // namespace qoncore
