// Shared helpers of the numeric tests: random operands and reference loops.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "kvcommon/matrix.h"

namespace mathtest {

// Entries lie in [-1, 1) and are drawn row by row from a seeded generator, so a test that fails
// can be repeated with the same operands.
inline karvex::Matrix randomMatrix(KvSize rows, KvSize cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  karvex::Matrix m(rows, cols);
  for (KvSize i = 0; i < rows; ++i)
    for (KvSize j = 0; j < cols; ++j) m(i, j) = dist(gen);
  return m;
}

/// Symmetric positive-definite: B B^T + n I.
inline karvex::Matrix randomSpd(KvSize n, unsigned seed) {
  const karvex::Matrix b = randomMatrix(n, n, seed);
  karvex::Matrix a(n, n);
  for (KvSize i = 0; i < n; ++i)
    for (KvSize j = 0; j < n; ++j) {
      // The added n on the diagonal keeps the eigenvalues at n or above, apart from rounding,
      // because B B^T alone contributes none below zero.
      double s = i == j ? static_cast<double>(n) : 0.0;
      for (KvSize k = 0; k < n; ++k) s += b(i, k) * b(j, k);
      a(i, j) = s;
    }
  return a;
}

// Reference product for op(a) op(b), where ta and tb swap the indices instead of copying a
// transpose. It reads through the stride, so views work too. With ta set, a 3x5 a counts as 5x3,
// giving m = 5 and inner = 3. The inner sizes must agree; the caller sees to that.
inline karvex::Matrix naiveProduct(const KvMatrix& a, const KvMatrix& b, bool ta = false, bool tb = false) {
  auto at = [&](KvSize i, KvSize k) { return ta ? a.m_data[k * a.m_stride + i] : a.m_data[i * a.m_stride + k]; };
  auto bt = [&](KvSize k, KvSize j) { return tb ? b.m_data[j * b.m_stride + k] : b.m_data[k * b.m_stride + j]; };
  const KvSize m = ta ? a.m_cols : a.m_rows, inner = ta ? a.m_rows : a.m_cols, n = tb ? b.m_rows : b.m_cols;
  karvex::Matrix c(m, n);
  for (KvSize i = 0; i < m; ++i)
    for (KvSize j = 0; j < n; ++j) {
      double s = 0;
      for (KvSize k = 0; k < inner; ++k) s += at(i, k) * bt(k, j);
      c(i, j) = s;
    }
  return c;
}

inline double maxDifference(const KvMatrix& a, const KvMatrix& b) {
  EXPECT_EQ(a.m_rows, b.m_rows);
  EXPECT_EQ(a.m_cols, b.m_cols);
  double d = 0;
  // A size mismatch is reported above without stopping, so the loops stay inside the part both
  // matrices have.
  for (KvSize i = 0; i < a.m_rows && i < b.m_rows; ++i)
    for (KvSize j = 0; j < a.m_cols && j < b.m_cols; ++j)
      d = std::fmax(d, std::fabs(a.m_data[i * a.m_stride + j] - b.m_data[i * b.m_stride + j]));
  return d;
}

inline karvex::Matrix identity(KvSize n) {
  karvex::Matrix m(n, n);
  m.setScaledIdentity(1.0);
  return m;
}

/// Runs f and expects a KvException whose message is prefix + text.
template <class F>
void expectError(F f, const std::string& message) {
  try {
    f();
    // Reached only when f returns normally. An exception of another type is not caught here and
    // goes on to the caller.
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const KvException& e) {
    EXPECT_EQ(e.code(), KRV_ERROR);
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace mathtest
