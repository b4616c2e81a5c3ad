// Test matrices and dense references for the sparse solver tests.
#pragma once

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "qon_solver/protosparse.h"

namespace testing_sparse {

/// Row-major dense square or rectangular matrix.
struct Dense {
  int m = 0, n = 0;
  // Entry (i, j) lies at i * n + j; with n = 3, (1, 2) is a[5].
  std::vector<double> a;
  Dense() {}
  Dense(int rows, int cols) : m(rows), n(cols), a(static_cast<size_t>(rows) * cols, 0.0) {}
  double& operator()(int i, int j) { return a[static_cast<size_t>(i) * n + j]; }
  double operator()(int i, int j) const { return a[static_cast<size_t>(i) * n + j]; }
};

inline Dense toDense(const qon_solver::ProtoSparse& A) {
  Dense D(A.m(), A.n());
  // Adding rather than assigning makes repeated positions count as their sum.
  for (const auto& e : A.elements()) D(e.row(), e.col()) += e.value();
  return D;
}

/// Inverse by Gauss-Jordan with partial pivoting.
inline Dense inverse(const Dense& A) {
  const int n = A.n;
  Dense M = A, I(n, n);
  for (int i = 0; i < n; ++i) I(i, i) = 1.0;
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(M(r, c)) > std::fabs(M(piv, c))) piv = r;
    for (int k = 0; k < n; ++k) {
      std::swap(M(c, k), M(piv, k));
      std::swap(I(c, k), I(piv, k));
    }
    // Copied first, because the loop overwrites M(c, c) at k = c and the later columns still need
    // the old pivot. The same holds for f below.
    const double p = M(c, c);
    for (int k = 0; k < n; ++k) {
      M(c, k) /= p;
      I(c, k) /= p;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c || M(r, c) == 0.0) continue;
      const double f = M(r, c);
      for (int k = 0; k < n; ++k) {
        M(r, k) -= f * M(c, k);
        I(r, k) -= f * I(c, k);
      }
    }
  }
  return I;
}

inline std::vector<double> multiply(const Dense& A, const std::vector<double>& x) {
  std::vector<double> y(static_cast<size_t>(A.m), 0.0);
  for (int i = 0; i < A.m; ++i)
    for (int j = 0; j < A.n; ++j) y[i] += A(i, j) * x[j];
  return y;
}

// Largest column sum of absolute values: rows (1, -2) and (3, 4) give max(4, 6) = 6.
inline double norm1(const Dense& A) {
  double best = 0.0;
  for (int j = 0; j < A.n; ++j) {
    double s = 0.0;
    for (int i = 0; i < A.m; ++i) s += std::fabs(A(i, j));
    best = std::max(best, s);
  }
  return best;
}

inline double maxAbs(const std::vector<double>& v) {
  // An empty vector gives 0. A NaN entry is passed over, since std::max keeps its first argument
  // when the comparison is false.
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

/// Symmetric sparse matrix given by its full pattern; `upperOnly` keeps row <= col.
inline qon_solver::ProtoSparse fromDense(const Dense& D, bool upperOnly = false) {
  qon_solver::ProtoSparse A(D.m, D.n, qon_solver::ProtoSparse::Sparse);
  for (int j = 0; j < D.n; ++j)
    for (int i = 0; i < D.m; ++i)
      if (D(i, j) != 0.0 && (!upperOnly || i <= j)) A.addElement(i, j, D(i, j));
  A.compress();
  return A;
}

/// Random sparse symmetric positive definite (diagonally dominant) matrix.
inline Dense randomSpd(int n, double density, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0), p(0.0, 1.0);
  Dense D(n, n);
  // Only the strict lower triangle is drawn and then mirrored, which keeps the matrix exactly
  // symmetric.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j)
      if (p(rng) < density) D(i, j) = D(j, i) = u(rng);
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += std::fabs(D(i, j));
    // D(i, i) is still zero while s is summed, so the diagonal exceeds the off-diagonal sum by at
    // least 0.5. With symmetry, that makes the matrix positive definite.
    D(i, i) = s + 0.5 + p(rng);
  }
  return D;
}

/// Five-point Laplacian on a k x k grid.
inline Dense laplacian2d(int k) {
  const int n = k * k;
  Dense D(n, n);
  for (int y = 0; y < k; ++y)
    for (int x = 0; x < k; ++x) {
      // Grid points are numbered row by row: for k = 3 the centre is 4, with neighbours 3, 5, 1
      // and 7. The x tests keep the end of one grid row, such as 2, from being joined to the start
      // of the next, 3.
      const int i = y * k + x;
      D(i, i) = 4.0;
      if (x > 0) D(i, i - 1) = -1.0;
      if (x + 1 < k) D(i, i + 1) = -1.0;
      if (y > 0) D(i, i - k) = -1.0;
      if (y + 1 < k) D(i, i + k) = -1.0;
    }
  return D;
}

/// Block-diagonal SPD blocks with a dense coupling border (an arrow), like a KKT system after
/// eliminating the multipliers.
inline Dense blockArrow(int blocks, int blockSize, int border, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Two blocks of size 3 with a border of 2 give n = 8, where rows 6 and 7 are the border.
  const int n = blocks * blockSize + border;
  Dense D(n, n);
  for (int b = 0; b < blocks; ++b)
    for (int i = 0; i < blockSize; ++i)
      for (int j = 0; j < i; ++j) {
        const int r = b * blockSize + i, c = b * blockSize + j;
        D(r, c) = D(c, r) = u(rng);
      }
  // Running j up to i couples the border with every block and also with itself.
  for (int i = blocks * blockSize; i < n; ++i)
    for (int j = 0; j < i; ++j) D(i, j) = D(j, i) = 0.3 * u(rng);
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += std::fabs(D(i, j));
    D(i, i) = s + 1.0;
  }
  return D;
}

/// Saddle-point KKT matrix [H C^T; C 0]: symmetric but indefinite (LU only).
inline Dense kktSaddle(int nh, int nc, unsigned seed) {
  // Needs nc <= nh, so that the 2.0 of constraint c falls in a column of H and not in the zero
  // block.
  Dense H = randomSpd(nh, 0.2, seed);
  // A shifted seed keeps the couplings from replaying the numbers drawn for H.
  std::mt19937 rng(seed + 7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Dense D(nh + nc, nh + nc);
  for (int i = 0; i < nh; ++i)
    for (int j = 0; j < nh; ++j) D(i, j) = H(i, j);
  for (int c = 0; c < nc; ++c) {
    D(nh + c, c) = D(c, nh + c) = 2.0;  // full row rank
    // Constraint 1 may couple to columns 4, 9, 14 and so on. For c = 5 the pattern would include j
    // = 5, which is skipped to preserve the 2.0.
    for (int j = 0; j < nh; ++j)
      if (j != c && (j + c) % 5 == 0) D(nh + c, j) = D(j, nh + c) = u(rng);
  }
  return D;
}

/// Unsymmetric, strictly diagonally dominant by rows.
inline Dense unsymmetricDominant(int n, double density, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0), p(0.0, 1.0);
  Dense D(n, n);
  // (i, j) and (j, i) are drawn separately, so both pattern and values can differ across the
  // diagonal.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (i != j && p(rng) < density) D(i, j) = u(rng);
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < n; ++j) s += std::fabs(D(i, j));
    // Signs alternate, +(s + 1) on even rows and -(s + 1) on odd ones, so the diagonal is dominant
    // in magnitude without being all positive.
    D(i, i) = (i % 2 ? -1.0 : 1.0) * (s + 1.0);
  }
  return D;
}

inline std::string sharedData(const std::string& relative) {
  // An empty variable counts as unset and falls back to KV_SHARED_DATA_DIR.
  const char* env = std::getenv("KV_SHARED_DATA");
  return std::string(env && *env ? env : KV_SHARED_DATA_DIR) + "/" + relative;
}

}  // namespace testing_sparse
