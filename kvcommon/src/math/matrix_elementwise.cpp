/*
 * Fills matrices element by element: scaled sums, products, the skew-symmetric matrix of a vector,
 * and rotations from a quaternion or an axis angle. The destination must already have the right
 * shape, since a mismatch throws instead of resizing. Rows are addressed through each operand's
 * own stride, so views into larger matrices work.
 */
#include <cmath>

#include "kvcommon/matrix.h"
#include "kvcommon/scalar.h"
#include "kvcommon/quaternion.h"
#include "matherror.h"

namespace karvex {

using detail::fmadd;
using detail::hasShape;
using detail::requireShape;

void Matrix::setScaled(double s, const KvMatrix& A) {
  requireShape(hasShape(A, m_rows, m_cols), "karvex::Matrix::setScaled ");
  for (KvSize i = 0; i < m_rows; ++i) {
    double* d = m_data + i * m_stride;
    const double* a = A.m_data + i * A.m_stride;
    for (KvSize j = 0; j < m_cols; ++j) d[j] = s * a[j];
  }
}

void Matrix::setLinearCombination(double a, const KvMatrix& A, double b, const KvMatrix& B) {
  requireShape(hasShape(A, m_rows, m_cols) && hasShape(B, m_rows, m_cols), "karvex::Matrix::setLinearCombination ");
  for (KvSize i = 0; i < m_rows; ++i) {
    double* d = m_data + i * m_stride;
    const double* x = A.m_data + i * A.m_stride;
    const double* y = B.m_data + i * B.m_stride;
    // Here b * y[j] is rounded before the addition, while a * x[j] may be fused into it.
    for (KvSize j = 0; j < m_cols; ++j) d[j] = fmadd(a, x[j], b * y[j]);
  }
}

// A may be this matrix, as in setBlockCombination, because each element is read before it is
// overwritten.
void Matrix::setSumScaled(const KvMatrix& A, double s, const KvMatrix& B) {
  requireShape(hasShape(A, m_rows, m_cols) && hasShape(B, m_rows, m_cols), "karvex::Matrix::setSumScaled ");
  for (KvSize i = 0; i < m_rows; ++i) {
    double* d = m_data + i * m_stride;
    const double* x = A.m_data + i * A.m_stride;
    const double* y = B.m_data + i * B.m_stride;
    for (KvSize j = 0; j < m_cols; ++j) d[j] = fmadd(s, y[j], x[j]);
  }
}

void Matrix::addScaled(double s, const KvMatrix& A) {
  requireShape(hasShape(A, m_rows, m_cols), "karvex::Matrix::addScaled ");
  for (KvSize i = 0; i < m_rows; ++i) axpy(m_data + i * m_stride, A.m_data + i * A.m_stride, s, m_cols);
}

void Matrix::setElementwiseProduct(const KvMatrix& A, const KvMatrix& B) {
  requireShape(hasShape(A, m_rows, m_cols) && hasShape(B, m_rows, m_cols), "karvex::Matrix::setElementwiseProduct ");
  for (KvSize i = 0; i < m_rows; ++i) {
    double* d = m_data + i * m_stride;
    const double* x = A.m_data + i * A.m_stride;
    const double* y = B.m_data + i * B.m_stride;
    for (KvSize j = 0; j < m_cols; ++j) d[j] = x[j] * y[j];
  }
}

// The signs make M x equal x cross v, the transpose of the usual cross-product matrix: v = (0, 0,
// 1) takes (1, 0, 0) to (0, -1, 0).
void Matrix::setSkewSymmetric(const KvVector& v) {
  requireShape(hasShape(*this, 3, 3) && v.m_size >= 3, "karvex::Matrix::setSkewSymmetric ");
  const double a = v.m_data[0], b = v.m_data[1], c = v.m_data[2];
  Matrix& m = *this;
  m(0, 0) = 0;
  m(0, 1) = c;
  m(0, 2) = -b;
  m(1, 0) = -c;
  m(1, 1) = 0;
  m(1, 2) = a;
  m(2, 0) = b;
  m(2, 1) = -a;
  m(2, 2) = 0;
}

// Gives a rotation only for a unit quaternion; otherwise the result is scaled by the squared norm.
// With w = z = sqrt(0.5) the first row is (0, -1, 0), the same as setRotationZ(pi/2).
void Matrix::setFromQuaternion(const KvQuaternion& q) {
  requireShape(hasShape(*this, 3, 3), "karvex::Matrix::setFromQuaternion ");
  const double w = q.m_w, x = q.m_x, y = q.m_y, z = q.m_z;
  Matrix& m = *this;
  m(0, 0) = w * w + x * x - y * y - z * z;
  m(0, 1) = 2 * (x * y - w * z);
  m(0, 2) = 2 * (w * y + x * z);
  m(1, 0) = 2 * (x * y + w * z);
  m(1, 1) = w * w - x * x + y * y - z * z;
  m(1, 2) = 2 * (y * z - w * x);
  m(2, 0) = 2 * (x * z - w * y);
  m(2, 1) = 2 * (w * x + y * z);
  m(2, 2) = w * w - x * x - y * y + z * z;
}

void Matrix::setRotationX(double angle) {
  requireShape(hasShape(*this, 3, 3), "karvex::Matrix::setRotationX ");
  const double c = std::cos(angle), s = std::sin(angle);
  // Row-major and packed; setFromArray spreads it over the stride. A quarter turn takes the y axis
  // to the z axis.
  const double v[9] = {1, 0, 0, 0, c, -s, 0, s, c};
  setFromArray(v);
}

void Matrix::setRotationZ(double angle) {
  requireShape(hasShape(*this, 3, 3), "karvex::Matrix::setRotationZ ");
  const double c = std::cos(angle), s = std::sin(angle);
  // A quarter turn takes the x axis to the y axis.
  const double v[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
  setFromArray(v);
}

}  // namespace karvex
