/*
 * Keeps a list of matrices and converts it to one stacked matrix, a three-dimensional tensor, a
 * binary form or text. The joining conversions need equal shapes and take the first matrix as the
 * measure. fromMatrix is the reverse of toMatrix, but it needs an array that already has the right
 * count and shapes, which resize can prepare.
 */
#include "kvcommon/matrixarray.h"

#include <cstdio>
#include <cstring>

#include "bytes.h"
#include "kvcommon/kvexception.h"

void MatrixArray::resize(std::size_t rows, std::size_t cols, long long n) {
  // A negative n keeps the present count and changes just the shape of the matrices.
  const std::size_t target = n < 0 ? matrices.size() : static_cast<std::size_t>(n);
  if (matrices.size() > target) matrices.resize(target);
  for (karvex::Matrix& m : matrices) {
    KvMatrix_assign(&m, rows, cols, cols, nullptr, 0);
    // A non-empty shape without data means the allocation failed; an empty shape may have no data.
    if (rows && cols && !m.m_data) throw std::bad_alloc();
  }
  while (matrices.size() < target) matrices.emplace_back(rows, cols);
}

karvex::Matrix MatrixArray::toMatrix() const {
  if (matrices.empty()) return karvex::Matrix();
  const KvSize r = matrices[0].m_rows, c = matrices[0].m_cols;
  for (const karvex::Matrix& m : matrices)
    if (m.m_rows != r || m.m_cols != c) throw KvException("Size mismatch in MatrixArray::toMatrix");
  karvex::Matrix out(r * matrices.size(), c);
  // Matrix k fills rows k * r to k * r + r - 1. With three 2x4 matrices the result is 6x4, and row
  // 1 of the last one lands in row 2 * 2 + 1 = 5. Source and target are indexed by their own
  // strides.
  for (std::size_t k = 0; k < matrices.size(); ++k)
    for (KvSize i = 0; i < r; ++i)
      for (KvSize j = 0; j < c; ++j) out.m_data[(k * r + i) * out.m_stride + j] = matrices[k].m_data[i * matrices[k].m_stride + j];
  return out;
}

karvex::Tensor MatrixArray::toTensor() const {
  if (matrices.empty()) return karvex::Tensor();
  const KvSize r = matrices[0].m_rows, c = matrices[0].m_cols;
  for (const karvex::Matrix& m : matrices)
    if (m.m_rows != r || m.m_cols != c) throw KvException("Size mismatch in MatrixArray::toTensor");
  const std::size_t dims[3] = {matrices.size(), r, c};
  karvex::Tensor t;
  t.setDims(3, dims);
  double* out = t.data();
  for (const karvex::Matrix& m : matrices)
    for (KvSize i = 0; i < r; ++i)
      for (KvSize j = 0; j < c; ++j) *out++ = m.m_data[i * m.m_stride + j];
  return t;
}

void MatrixArray::fromMatrix(const KvMatrix& m) {
  if (matrices.empty()) {
    if (m.m_rows == 0 || m.m_cols == 0) return;
    throw KvException("Smart MatrixArray conversion requires pre-sized array");
  }
  if (m.m_rows == 0 || m.m_cols == 0) return;
  const KvSize r = matrices[0].m_rows, c = matrices[0].m_cols;
  if (matrices.size() * r != m.m_rows || c != m.m_cols) throw KvException("Size mismatch in MatrixArray::fromMatrix");
  for (std::size_t k = 0; k < matrices.size(); ++k) {
    karvex::Matrix& target = matrices[k];
    // Shapes are checked as the loop reaches them, so matrices before the failing one have already
    // been overwritten. A caller that needs all or nothing must work on a copy.
    if (target.m_rows != r || target.m_cols != c) throw KvException("Presize failure in MatrixArray::fromMatrix");
    for (KvSize i = 0; i < r; ++i)
      for (KvSize j = 0; j < c; ++j) target.m_data[i * target.m_stride + j] = m.m_data[(k * r + i) * m.m_stride + j];
  }
}

std::size_t MatrixArray::writeBinary(void* out) const {
  karvex::bytes::Writer w(out);
  w.write<uint32_t>(static_cast<uint32_t>(matrices.size()));
  for (const karvex::Matrix& m : matrices) {
    // Measured first, because reserve must know how far to advance. When counting, reserve returns
    // null and the second call counts again.
    const std::size_t n = m.writeBinary(nullptr);
    m.writeBinary(w.reserve(n));
  }
  return w.size();
}

std::size_t MatrixArray::readBinary(const void* in, std::size_t available) {
  karvex::bytes::Reader r(in, available, "MatrixArray");
  const uint32_t count = r.read<uint32_t>();
  // Each matrix needs at least its 8-byte shape: refuse counts the input cannot hold.
  r.need(static_cast<std::size_t>(count) * 8);
  MatrixArray read;
  // The 1x1 shape is a placeholder that each matrix's own readBinary replaces. The current array
  // is swapped out after the last one has been read, so failing input leaves it unchanged.
  read.resize(1, 1, count);
  for (karvex::Matrix& m : read.matrices) r.skip(m.readBinary(r.at(), r.left()));
  matrices.swap(read.matrices);
  return r.consumed();
}

void MatrixArray::appendText(std::string& text) const {
  char head[32];
  std::snprintf(head, sizeof(head), "%d: ", static_cast<int>(matrices.size()));
  text += head;
  for (const karvex::Matrix& m : matrices) {
    KvString piece;
    m.appendText(piece);
    text += piece.c_str();
  }
}
