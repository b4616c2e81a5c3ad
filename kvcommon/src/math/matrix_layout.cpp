/*
 * Manages the storage and layout of matrices: views, moves, resizing, transposition and copying of
 * blocks, rows and columns. The flags decide what may happen to storage: managed memory can be
 * swapped or replaced, while borrowed memory can be written but not resized. Elements are
 * row-major with m_stride doubles between row starts, so copies go row by row and leave the gap
 * between m_cols and the stride alone.
 */
#include <cstring>
#include <future>
#include <utility>

#include "kvcommon/kernelthreads.h"
#include "kvcommon/matrix.h"
#include "matherror.h"

namespace karvex {

using detail::hasShape;
using detail::requireShape;

namespace {

// Turns the result of the C-level calls into exceptions. Null data is an error only for a
// non-empty shape, since an empty matrix may legitimately have none.
void checkAssign(int result, KvMatrix& m, KvSize rows, KvSize cols, const char* prefix) {
  if (result == KRV_UNSUPPORTED) detail::throwError(prefix, "resizing of this object is not allowed");
  if (rows * cols != 0 && !m.m_data) throw std::bad_alloc();
}

// Quadrant split below this size costs more than it saves.
constexpr KvSize kParallelTransposeMin = 256;

// Writes dst(i, j) = src(j, i); the two areas must not overlap. Large results are cut into
// quadrants that write disjoint parts of dst, so the tasks need no locking.
void transposeInto(double* dst, KvSize dstStride, const double* src, KvSize srcStride, KvSize dstRows,
                   KvSize dstCols) {
  // On a pool worker the other cores already have tasks of their own.
  if (dstRows >= kParallelTransposeMin && dstCols >= kParallelTransposeMin && mayStartHelperThreads()) {
    // A 600 x 400 result gives four 300 x 200 quadrants, which are below the limit in columns and
    // are not split again. With odd sizes the second half takes the extra row or column.
    const KvSize r1 = dstRows / 2, c1 = dstCols / 2;
    const KvSize r2 = dstRows - r1, c2 = dstCols - c1;
    // this(i, j) = A(j, i): the top-right of this comes from A's bottom-left and so on.
    auto topLeft = std::async(std::launch::async, transposeInto, dst, dstStride, src, srcStride, r1, c1);
    auto bottomLeft = std::async(std::launch::async, transposeInto, dst + r1 * dstStride, dstStride, src + r1,
                                 srcStride, r2, c1);
    auto topRight = std::async(std::launch::async, transposeInto, dst + c1, dstStride, src + c1 * srcStride,
                               srcStride, r1, c2);
    // The calling thread does the fourth quadrant itself instead of idling while the three tasks
    // run.
    transposeInto(dst + r1 * dstStride + c1, dstStride, src + c1 * srcStride + r1, srcStride, r2, c2);
    // get() waits for the task and passes on an exception thrown in it.
    topLeft.get();
    bottomLeft.get();
    topRight.get();
    return;
  }
  for (KvSize i = 0; i < dstRows; ++i) {
    double* d = dst + i * dstStride;
    for (KvSize j = 0; j < dstCols; ++j) d[j] = src[j * srcStride + i];
  }
}

}  // namespace

// Makes a view that borrows the source's storage and stride, so writes through it change the
// source and it must not outlive it. The bounds are tested by subtraction because row + rows could
// wrap around in unsigned arithmetic.
Matrix::Matrix(KvSize rows, KvSize cols, const KvMatrix& source, KvSize row, KvSize col) : KvMatrix() {
  requireShape(row <= source.m_rows && rows <= source.m_rows - row && col <= source.m_cols &&
                   cols <= source.m_cols - col,
               "karvex::Matrix::Matrix ");
  m_data = source.m_data ? source.m_data + row * source.m_stride + col : nullptr;
  m_rows = rows;
  m_cols = cols;
  m_stride = source.m_stride;
}

Matrix::Matrix(Matrix&& other) noexcept : KvMatrix() {
  if (other.m_flags & KVDF_FixedSize)
    KvMatrix_copy(this, &other);  // in-object storage cannot be taken over
  else
    KvMatrix_swap(this, &other);
}

Matrix& Matrix::operator=(const KvMatrix& other) {
  if (this != &other)
    checkAssign(KvMatrix_copy(this, &other), *this, other.m_rows, other.m_cols, "karvex::Matrix::operator= ");
  return *this;
}
Matrix& Matrix::operator=(const Matrix& other) { return *this = static_cast<const KvMatrix&>(other); }
Matrix& Matrix::operator=(Matrix&& other) {
  if (this == &other) return *this;
  // Storage changes hands only if other owns its memory and this matrix owns its own or has none.
  // Otherwise the elements are copied, so a view does not trade away memory it merely borrows.
  if ((m_flags & KVDF_Managed || !m_data) && (other.m_flags & KVDF_Managed)) {
    KvMatrix_swap(this, &other);
    return *this;
  }
  return *this = static_cast<const KvMatrix&>(other);
}

// Keeps the common top-left part: going from 2 x 3 to 3 x 2 preserves the first two columns of
// both rows. An unchanged shape returns before the ownership check, so it is accepted for views
// too.
void Matrix::changeSize(KvSize rows, KvSize cols) {
  if (rows == m_rows && cols == m_cols) return;
  if (m_data && !(m_flags & KVDF_Managed))
    detail::throwError("karvex::Matrix::changeSize ", "resizing of this object is not allowed");
  if (m_data && m_rows != 0 && m_cols != 0) {
    Matrix fresh(rows, cols);
    const KvSize r = std::min(rows, m_rows), c = std::min(cols, m_cols);
    for (KvSize i = 0; i < r && c; ++i)
      std::memcpy(fresh.m_data + i * fresh.m_stride, m_data + i * m_stride, c * sizeof(double));
    KvMatrix_swap(this, &fresh);
    return;
  }
  checkAssign(KvMatrix_assign(this, rows, cols, cols, nullptr, 0), *this, rows, cols, "karvex::Matrix::changeSize ");
}

void Matrix::setTransposeSelf() {
  if (m_rows == m_cols && m_rows != 0) {
    // Swapping across the diagonal needs no new storage, so square views can be transposed as
    // well.
    for (KvSize i = 0; i < m_rows; ++i)
      for (KvSize j = i + 1; j < m_cols; ++j) std::swap(m_data[i * m_stride + j], m_data[j * m_stride + i]);
    return;
  }
  // A packed row or column has the same element order either way, so only the shape changes: 1 x 4
  // with stride 4 becomes 4 x 1 with stride 1. A wider stride would leave gaps, hence the check.
  if ((m_rows == 1 || m_cols == 1) && m_stride == m_cols) {
    std::swap(m_rows, m_cols);
    m_stride = m_cols;
    return;
  }
  if (m_rows == 0 || m_cols == 0) {
    std::swap(m_rows, m_cols);
    m_stride = m_cols;
    return;
  }
  if (m_data && !(m_flags & KVDF_Managed))
    detail::throwError("karvex::Matrix::setTransposeSelf ", "Resizing of this object is not allowed");
  Matrix fresh(m_cols, m_rows);
  fresh.setTransposeOf(*this);
  KvMatrix_swap(this, &fresh);
}

void Matrix::setTransposeOf(const KvMatrix& A) {
  // Only the start pointers are compared; keeping partly overlapping operands apart is up to the
  // caller.
  requireShape(hasShape(*this, A.m_cols, A.m_rows) && (m_data != A.m_data || m_rows * m_cols == 0),
               "karvex::Matrix::setTransposeOf ");
  if (m_rows * m_cols == 0) return;
  // With both sides packed, a vector and its transpose are the same run of doubles.
  if ((m_rows == 1 || m_cols == 1) && m_stride == m_cols && A.m_stride == m_rows) {
    std::memmove(m_data, A.m_data, m_rows * m_cols * sizeof(double));
    return;
  }
  transposeInto(m_data, m_stride, A.m_data, A.m_stride, m_rows, m_cols);
}

// memmove copes with overlap inside a row, but rows are copied top down, so a block moved within
// one matrix must not move down onto itself.
void Matrix::setBlock(const KvMatrix& A, KvSize dstRow, KvSize dstCol, KvSize rows, KvSize cols, KvSize srcRow,
                      KvSize srcCol) {
  requireShape(dstRow <= m_rows && rows <= m_rows - dstRow && dstCol <= m_cols && cols <= m_cols - dstCol &&
                   srcRow <= A.m_rows && rows <= A.m_rows - srcRow && srcCol <= A.m_cols &&
                   cols <= A.m_cols - srcCol,
               "karvex::Matrix::setBlock ");
  for (KvSize i = 0; i < rows && cols; ++i)
    std::memmove(m_data + (dstRow + i) * m_stride + dstCol, A.m_data + (srcRow + i) * A.m_stride + srcCol,
                 cols * sizeof(double));
}

void Matrix::fillBlock(double s, KvSize row, KvSize col, KvSize rows, KvSize cols) {
  requireShape(row <= m_rows && rows <= m_rows - row && col <= m_cols && cols <= m_cols - col,
               "karvex::Matrix::fillBlock ");
  for (KvSize i = 0; i < rows; ++i)
    for (KvSize j = 0; j < cols; ++j) m_data[(row + i) * m_stride + col + j] = s;
}

void Matrix::setRow(const KvVector& v, KvSize row) {
  requireShape(row < m_rows && v.m_size >= m_cols, "karvex::Matrix::setRow ");
  if (m_cols) std::memmove(m_data + row * m_stride, v.m_data, m_cols * sizeof(double));
}

void Matrix::setColumn(const KvVector& v, KvSize col) {
  requireShape(col < m_cols && v.m_size >= m_rows, "karvex::Matrix::setColumn ");
  for (KvSize i = 0; i < m_rows; ++i) m_data[i * m_stride + col] = v.m_data[i];
}

// Stores the scalar part first; columns beyond the fourth keep their values.
void Matrix::setRowQuaternion(const KvQuaternion& q, KvSize row) {
  requireShape(row < m_rows && m_cols >= 4, "karvex::Matrix::setRowQuaternion ");
  double* r = m_data + row * m_stride;
  r[0] = q.m_w;
  r[1] = q.m_x;
  r[2] = q.m_y;
  r[3] = q.m_z;
}

Vector Matrix::row(KvSize i) const {
  requireShape(i < m_rows, "karvex::Matrix::row ");
  return Vector(m_cols, m_data + i * m_stride);
}

Vector Matrix::column(KvSize j) const {
  requireShape(j < m_cols, "karvex::Matrix::column ");
  // A column's elements lie m_stride apart, so they are gathered into a vector of their own.
  Vector v(m_rows);
  for (KvSize i = 0; i < m_rows; ++i) v[i] = m_data[i * m_stride + j];
  return v;
}

void Matrix::setScaledIdentity(double s) {
  KvMatrix_setZero(this);
  // For a rectangular matrix the diagonal ends at the shorter side.
  for (KvSize i = 0; i < std::min(m_rows, m_cols); ++i) m_data[i * m_stride + i] = s;
}

void Matrix::symmetrize() {
  requireShape(m_rows == m_cols, "karvex::Matrix::symmetrize ");
  for (KvSize i = 0; i < m_rows; ++i)
    for (KvSize j = i + 1; j < m_cols; ++j) {
      // Opposite elements 2 and 4 both become 3.
      const double v = (m_data[i * m_stride + j] + m_data[j * m_stride + i]) * 0.5;
      m_data[i * m_stride + j] = m_data[j * m_stride + i] = v;
    }
}

// A may be this matrix: the lower triangle is read and written back unchanged, and just the upper
// one gets new values.
void Matrix::setSymmetricFromLower(const KvMatrix& A) {
  requireShape(m_rows == m_cols && hasShape(A, m_rows, m_cols), "karvex::Matrix::setSymmetricFromLower ");
  for (KvSize i = 0; i < m_rows; ++i)
    for (KvSize j = 0; j <= i; ++j) {
      const double v = A.m_data[i * A.m_stride + j];
      m_data[i * m_stride + j] = v;
      m_data[j * m_stride + i] = v;
    }
}

// The array is packed row-major and must hold m_rows * m_cols values, whatever the stride of this
// matrix.
void Matrix::setFromArray(const double* values) {
  for (KvSize i = 0; i < m_rows && m_cols; ++i)
    std::memmove(m_data + i * m_stride, values + i * m_cols, m_cols * sizeof(double));
}

void Matrix::copyToArray(double* values) const {
  for (KvSize i = 0; i < m_rows && m_cols; ++i)
    std::memmove(values + i * m_cols, m_data + i * m_stride, m_cols * sizeof(double));
}

}  // namespace karvex
