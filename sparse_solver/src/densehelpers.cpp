/*
 * Sizes, zeroes, resizes and transposes the type library's dense records, turning its status codes
 * into exceptions. Resizing and transposing build the result in a local matrix through assignZero
 * and swap it in last, so a refused size or failed allocation there leaves the caller's matrix as
 * it was.
 */
#include "densehelpers.h"

#include <algorithm>
#include <new>

#include "kvtypes/kvdefs.h"

namespace qon_solver::detail {

void fail(const std::string& message) { throw KvException(KRV_ERROR, message); }
void invalid(const std::string& message) { throw KvException(KRV_INVALIDPARAM, message); }

void assignZero(KvMatrix& m, int64_t rows, int64_t cols) {
  if (rows < 0 || cols < 0) invalid("negative matrix size");
  if (rows == 0 || cols == 0) {
    KvMatrix empty;
    // A matrix flagged managed or without data gives up its storage to the local but still records
    // its shape, such as 0 x 5.
    if (m.m_flags & KVDF_Managed || !m.m_data) {
      KvMatrix_swap(&m, &empty);
      m.m_rows = static_cast<KvSize>(rows);
      m.m_cols = static_cast<KvSize>(cols);
      m.m_stride = static_cast<KvSize>(cols);
      return;
    }
    invalid("a matrix view cannot change its shape");
  }
  const int r = KvMatrix_assign(&m, static_cast<KvSize>(rows), static_cast<KvSize>(cols),
                                static_cast<KvSize>(cols), nullptr, 0);
  // Tested before the general failure below, which would report a refused view as lack of memory.
  if (r == KRV_UNSUPPORTED) invalid("a matrix view cannot change its shape");
  if (r != KRV_OK) throw std::bad_alloc();
}

void assignZero(KvVector& v, int64_t size) {
  if (size < 0) invalid("negative vector size");
  const int r = KvVector_assign(&v, static_cast<KvSize>(size), nullptr);
  if (r == KRV_UNSUPPORTED) invalid("a vector view cannot change its size");
  if (r != KRV_OK) throw std::bad_alloc();
}

std::unique_ptr<KvMatrix> zeroMatrix(int64_t rows, int64_t cols) {
  auto m = std::make_unique<KvMatrix>();
  assignZero(*m, rows, cols);
  return m;
}

void changeSize(KvMatrix& m, int64_t rows, int64_t cols) {
  KvMatrix resized;
  assignZero(resized, rows, cols);
  const int64_t r = std::min<int64_t>(rows, static_cast<int64_t>(m.rows()));
  const int64_t c = std::min<int64_t>(cols, static_cast<int64_t>(m.cols()));
  // Only the overlap is copied: 2 x 3 resized to 3 x 2 keeps a 2 x 2 block and leaves the third
  // row zero.
  for (int64_t i = 0; i < r && m.data(); ++i)
    for (int64_t j = 0; j < c; ++j) resized(i, j) = m(i, j);
  KvMatrix_swap(&m, &resized);
}

void transposeSelf(KvMatrix& m) {
  KvMatrix t;
  assignZero(t, static_cast<int64_t>(m.cols()), static_cast<int64_t>(m.rows()));
  for (KvSize i = 0; i < m.rows(); ++i)
    for (KvSize j = 0; j < m.cols(); ++j) t(j, i) = m(i, j);
  KvMatrix_swap(&m, &t);
}

}  // namespace qon_solver::detail
