/*
 * Computes sums, extremes and validity tests over a matrix, exports it as bytes or text, and
 * refills it from a byte block. Direct element access uses row times m_stride plus column, so rows
 * may be padded in memory. writeBinary and readBinary share one layout, two 32-bit counts followed
 * by tightly packed rows, while both text methods get their output from textForm.
 */
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "kvcommon/matrix.h"
#include "matherror.h"

namespace karvex {

using detail::requireShape;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Elements follow the shape in row order, each with a trailing space: a 1 by 2 matrix holding 3
// and 4 becomes "1,2: 3 4 ".
std::string textForm(const Matrix& m) {
  std::string out = std::to_string(m.rows()) + "," + std::to_string(m.cols()) + ": ";
  char number[64];
  for (KvSize i = 0; i < m.rows(); ++i)
    for (KvSize j = 0; j < m.cols(); ++j) {
      std::snprintf(number, sizeof number, "%.16g ", m(i, j));
      out += number;
    }
  return out;
}
}  // namespace

double Matrix::trace() const {
  double sum = 0.0;
  for (KvSize i = 0; i < std::min(m_rows, m_cols); ++i) sum += m_data[i * m_stride + i];
  return sum;
}

double Matrix::determinant3x3() const {
  // A larger matrix is accepted, but just its upper left 3 by 3 block enters the result.
  requireShape(m_rows >= 3 && m_cols >= 3, "karvex::Matrix::determinant3x3 ");
  const Matrix& a = *this;
  return a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) - a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
         a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
}

double Matrix::maxAbs(KvSize* row, KvSize* col) const {
  double best = kNaN;
  KvSize bestRow = KvSize_npos, bestCol = KvSize_npos;
  for (KvSize i = 0; i < m_rows; ++i)
    for (KvSize j = 0; j < m_cols; ++j) {
      const double a = std::fabs(m_data[i * m_stride + j]);
      // The npos test admits the first element whatever its value. A NaN there stays, since no
      // comparison with it is true, and a later NaN is passed over for the same reason. An empty
      // matrix yields NaN and npos.
      if (bestRow == KvSize_npos || a > best) {
        best = a;
        bestRow = i;
        bestCol = j;
      }
    }
  if (row) *row = bestRow;
  if (col) *col = bestCol;
  return best;
}

double Matrix::maxValue() const {
  double best = kNaN;
  for (KvSize i = 0; i < m_rows; ++i)
    for (KvSize j = 0; j < m_cols; ++j) {
      const double v = m_data[i * m_stride + j];
      if ((i == 0 && j == 0) || v > best) best = v;
    }
  return best;
}

double Matrix::minValue() const {
  double best = kNaN;
  for (KvSize i = 0; i < m_rows; ++i)
    for (KvSize j = 0; j < m_cols; ++j) {
      const double v = m_data[i * m_stride + j];
      if ((i == 0 && j == 0) || v < best) best = v;
    }
  return best;
}

// True means that no element failed. The column pointer comes before the row pointer, the reverse
// of maxAbs. A limit of zero or less leaves just the finiteness test; with limit 10, the value 10
// passes and -12 fails.
bool Matrix::findInvalidElement(double limit, KvSize* col, KvSize* row) const {
  for (KvSize i = 0; i < m_rows; ++i)
    for (KvSize j = 0; j < m_cols; ++j) {
      const double x = m_data[i * m_stride + j];
      if (!std::isfinite(x) || (limit > 0.0 && (x < -limit || x > limit))) {
        if (col) *col = j;
        if (row) *row = i;
        return false;
      }
    }
  if (col) *col = KvSize_npos;
  if (row) *row = KvSize_npos;
  return true;
}

bool Matrix::isFiniteWithin(double limit) const { return findInvalidElement(limit); }

std::size_t Matrix::writeBinary(void* out) const {
  // A null out asks for the size alone: a 2 by 3 matrix needs 8 + 48 = 56 bytes.
  const std::size_t bytes = 8 + 8 * m_rows * m_cols;
  if (out) {
    auto* p = static_cast<unsigned char*>(out);
    const auto rows = static_cast<uint32_t>(m_rows), cols = static_cast<uint32_t>(m_cols);
    std::memcpy(p, &rows, 4);
    std::memcpy(p + 4, &cols, 4);
    p += 8;
    for (KvSize i = 0; i < m_rows && m_cols; ++i, p += 8 * m_cols)
      std::memcpy(p, m_data + i * m_stride, 8 * m_cols);
  }
  return bytes;
}

std::size_t Matrix::readBinary(const void* in, std::size_t available) {
  const char* prefix = "karvex::Matrix::readBinary ";
  detail::ByteReader reader(in, available, prefix);
  uint32_t rows = 0, cols = 0;
  reader.read(&rows, 4);
  reader.read(&cols, 4);
  // One factor is widened before multiplying, because 70000 by 70000 already exceeds 32 bits.
  const std::size_t count = static_cast<std::size_t>(rows) * cols;
  reader.need(8 * count);
  const int result = KvMatrix_assign(this, rows, cols, cols, nullptr, 0);
  if (result == KRV_UNSUPPORTED) detail::throwError(prefix, "resizing of this object is not allowed");
  if (count != 0 && !m_data) throw std::bad_alloc();
  // The input has no gaps between rows but the matrix may, so each row is placed through m_stride.
  for (KvSize i = 0; i < rows && cols; ++i) reader.read(m_data + i * m_stride, 8 * static_cast<std::size_t>(cols));
  return reader.used();
}

std::size_t Matrix::appendText(KvString& text) const {
  const std::string out = textForm(*this);
  text.append(out.c_str());
  return out.size();
}

std::size_t Matrix::formatText(char* buffer, std::size_t capacity) const {
  const std::string out = textForm(*this);
  if (buffer && capacity) {
    // One byte is kept for the terminator. The full length is returned even when the text is cut:
    // "1,1: 5 " with capacity 5 stores "1,1:" and returns 7, so a result of at least capacity
    // signals truncation.
    const std::size_t n = std::min(out.size(), capacity - 1);
    std::memcpy(buffer, out.data(), n);
    buffer[n] = '\0';
  }
  return out.size();
}

}  // namespace karvex
