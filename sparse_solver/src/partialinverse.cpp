#include "qon_solver/partialinverse.h"

#include <cblas.h>
#include <cholmod.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "densehelpers.h"
#include "inputchecks.h"
#include "qon_solver/solver.h"
#include "selectedinverse.h"
#include "statustext.h"

namespace qon_solver {

using Sparse = karvex::SparseMxMatrix<int, double>;

namespace {

void requireSquare(const ProtoSparse& A, const char* who) {
  if (A.m() != A.n())
    detail::invalid(std::string(who) + ": the matrix must be square, got " + std::to_string(A.m()) + " x " +
                    std::to_string(A.n()));
}

/// d sized n (a view of another size cannot be resized and throws).
void sizeResult(KvVector& d, int64_t n) {
  if (static_cast<int64_t>(d.size()) != n) detail::assignZero(d, n);
}

/// A Cholesky factor as supernodes. Supernode s holds the columns super[s] .. super[s+1] - 1;
/// its row indices are rows[pi[s] .. pi[s+1]), its own columns first, then the rows below them
/// ascending; its values are the nrows x ncols column-major block at x + px[s], the lower
/// triangle of the top square being the diagonal block of L. A simplicial factor is the case of
/// one column per supernode, its column pointers serving as pi and px.
struct Supernodes {
  int n = 0;
  int count = 0;
  const int* super = nullptr;
  const int* pi = nullptr;
  const int* px = nullptr;
  const int* rows = nullptr;
  double* x = nullptr;
  const int* perm = nullptr;
  std::vector<int> identity;  ///< super of a simplicial factor

  Supernodes() = default;
  Supernodes(const Supernodes&) = delete;  // super may point into identity
  Supernodes& operator=(const Supernodes&) = delete;

  int first(int s) const { return super[s]; }
  int cols(int s) const { return super[s + 1] - super[s]; }
  int height(int s) const { return pi[s + 1] - pi[s]; }
  const int* rowsOf(int s) const { return rows + pi[s]; }
  double* block(int s) const { return x + px[s]; }
};

/// Sorts the rows of every column of a simplicial factor that CHOLMOD left unsorted.
void sortColumns(int n, const int* p, int* rows, double* x) {
  std::vector<std::pair<int, double>> column;
  for (int j = 0; j < n; ++j) {
    if (std::is_sorted(rows + p[j], rows + p[j + 1])) continue;
    column.clear();
    for (int q = p[j]; q < p[j + 1]; ++q) column.emplace_back(rows[q], x[q]);
    std::sort(column.begin(), column.end(),
              [](const std::pair<int, double>& a, const std::pair<int, double>& b) { return a.first < b.first; });
    int q = p[j];
    for (const auto& e : column) {
      rows[q] = e.first;
      x[q++] = e.second;
    }
  }
}

void supernodesOf(cholmod_factor* L, Supernodes& f) {
  if (!L->is_ll || L->itype != CHOLMOD_INT || L->xtype != CHOLMOD_REAL || !L->Perm || (!L->is_super && !L->is_monotonic))
    detail::fail("partial inverse: the Cholesky factor is not a real, packed LL' factor");
  f.n = static_cast<int>(L->n);
  f.perm = static_cast<const int*>(L->Perm);
  int64_t intSize = 0, valueSize = 0;
  if (L->is_super) {
    f.count = static_cast<int>(L->nsuper);
    f.super = static_cast<const int*>(L->super);
    f.pi = static_cast<const int*>(L->pi);
    f.px = static_cast<const int*>(L->px);
    f.rows = static_cast<const int*>(L->s);
    f.x = static_cast<double*>(L->x);
    intSize = static_cast<int64_t>(L->ssize);
    valueSize = static_cast<int64_t>(L->xsize);
  } else {
    const int* p = static_cast<const int*>(L->p);
    const int* nz = static_cast<const int*>(L->nz);
    for (int j = 0; j < f.n; ++j)
      if (!nz || nz[j] != p[j + 1] - p[j]) detail::fail("partial inverse: the simplicial factor is not packed");
    sortColumns(f.n, p, static_cast<int*>(L->i), static_cast<double*>(L->x));
    f.count = f.n;
    f.identity.resize(static_cast<size_t>(f.n) + 1);
    for (int j = 0; j <= f.n; ++j) f.identity[j] = j;
    f.super = f.identity.data();
    f.pi = f.px = p;
    f.rows = static_cast<const int*>(L->i);
    f.x = static_cast<double*>(L->x);
    intSize = valueSize = static_cast<int64_t>(L->nzmax);
  }
  // The inversion walks these structures with unchecked indices: make sure they are what it
  // relies on (a pass over the integer part, small beside the numeric work).
  if (f.count < 0 || (f.n > 0 && f.count == 0) || f.super[0] != 0 || f.super[f.count] != f.n)
    detail::fail("partial inverse: inconsistent supernodes");
  for (int s = 0; s < f.count; ++s) {
    const int nc = f.cols(s), nr = f.height(s);
    const int* r = f.rowsOf(s);
    bool ok = nc >= 1 && nr >= nc && f.pi[s] >= 0 && f.pi[s + 1] <= intSize && f.px[s] >= 0 &&
              static_cast<int64_t>(f.px[s]) + static_cast<int64_t>(nr) * nc <= valueSize;
    for (int q = 0; ok && q < nr; ++q)
      ok = q < nc ? r[q] == f.super[s] + q : r[q] > r[q - 1] && r[q] < f.n;
    if (!ok) detail::fail("partial inverse: inconsistent supernode " + std::to_string(s));
  }
}

/// Columns of Z(R, R) gathered at a time: all of them while the strip stays within the budget.
int panelWidth(int r, int64_t stripValues) {
  if (static_cast<int64_t>(r) * r <= stripValues) return r;
  return static_cast<int>(std::max<int64_t>(1, stripValues / r));
}

/// Where the rows below a supernode lie in the supernodes that own them as columns.
class RowMap {
 public:
  RowMap(const Supernodes& f, std::vector<int>& owner, std::vector<int>& pos) : m_f(f), m_owner(owner), m_pos(pos) {}

  /// Starts supernode J's rows R[0..r).
  void start(const int* R, int r) {
    m_R = R;
    m_r = r;
    m_segmentEnd = 0;
  }
  /// The owner K of R[j] (j visited in increasing order); pos()[i] for i >= j is then the place
  /// of R[i] among K's rows (R's rows from R[j] on are among them: the factor's pattern is closed).
  int owner(int j) {
    if (j >= m_segmentEnd) {
      m_K = m_owner[m_R[j]];
      const int kFirst = m_f.first(m_K), kEnd = kFirst + m_f.cols(m_K), kHeight = m_f.height(m_K);
      const int* kRows = m_f.rowsOf(m_K);
      int i = j;
      for (; i < m_r && m_R[i] < kEnd; ++i) m_pos[i] = m_R[i] - kFirst;
      m_segmentEnd = i;
      int q = m_f.cols(m_K);
      for (; i < m_r; ++i) {
        while (q < kHeight && kRows[q] < m_R[i]) ++q;
        if (q == kHeight || kRows[q] != m_R[i]) detail::fail("partial inverse: factor pattern is inconsistent");
        m_pos[i] = q++;
      }
    }
    return m_K;
  }
  const int* pos() const { return m_pos.data(); }

 private:
  const Supernodes& m_f;
  std::vector<int>& m_owner;
  std::vector<int>& m_pos;
  const int* m_R = nullptr;
  int m_r = 0, m_segmentEnd = 0, m_K = 0;
};

/// Overwrites every block of the factor L L^T = P A P^T with the entries of (P A P^T)^-1 on the
/// same pattern. Supernodes are taken from the last (the root) down: the inverse's block column
/// of supernode J, with R its rows below the diagonal block, is
///   Z(R, J) = -Z(R, R) Y, Y = L(R, J) L(J, J)^-1,  Z(J, J) = (L(J, J) L(J, J)^T)^-1 - Y^T Z(R, J),
/// and Z(R, R) lies on the pattern of the supernodes that own R's columns, all done already.
void invertOnPattern(const Supernodes& f, int64_t stripValues) {
  std::vector<int> owner(static_cast<size_t>(f.n));
  int maxBelow = 0;
  int64_t maxBlock = 0, maxStrip = 0;
  for (int s = 0; s < f.count; ++s) {
    std::fill(owner.begin() + f.super[s], owner.begin() + f.super[s + 1], s);
    const int below = f.height(s) - f.cols(s);
    maxBelow = std::max(maxBelow, below);
    maxBlock = std::max<int64_t>(maxBlock, static_cast<int64_t>(below) * f.cols(s));
    if (f.cols(s) > 1) maxStrip = std::max<int64_t>(maxStrip, static_cast<int64_t>(below) * panelWidth(below, stripValues));
  }
  std::vector<int> pos(static_cast<size_t>(maxBelow));
  // Written before they are read; left uninitialised, as they may be large.
  std::unique_ptr<double[]> zrj(new double[static_cast<size_t>(std::max<int64_t>(maxBlock, 1))]);
  std::unique_ptr<double[]> strip(new double[static_cast<size_t>(std::max<int64_t>(maxStrip, 1))]);
  RowMap map(f, owner, pos);

  for (int J = f.count - 1; J >= 0; --J) {
    const int nj = f.cols(J), nrows = f.height(J), r = nrows - nj;
    double* LJJ = f.block(J);
    double* LRJ = LJJ + nj;
    const int* R = f.rowsOf(J) + nj;
    double* Z = zrj.get();
    map.start(R, r);

    if (nj == 1) {
      std::fill(Z, Z + r, 0.0);
      // One column: Z(R, R) is used once, so each gathered value goes straight into the product.
      const double l = LJJ[0];
      if (!(l > 0.0)) detail::fail("partial inverse: the Cholesky factor has no positive diagonal");
      for (int i = 0; i < r; ++i) LRJ[i] /= l;
      const double* y = LRJ;
      for (int j = 0; j < r; ++j) {
        const int K = map.owner(j);
        const double* src = f.block(K) + static_cast<int64_t>(R[j] - f.first(K)) * f.height(K);
        const int* at = map.pos();
        const double yj = y[j];
        double zj = Z[j] - src[at[j]] * yj;
        for (int i = j + 1; i < r; ++i) {
          const double s = src[at[i]];
          Z[i] -= s * yj;
          zj -= s * y[i];
        }
        Z[j] = zj;
      }
      double dot = 0.0;
      for (int i = 0; i < r; ++i) dot += y[i] * Z[i];
      LJJ[0] = 1.0 / (l * l) - dot;
      std::copy(Z, Z + r, LRJ);
      continue;
    }

    if (r > 0) {
      // LRJ becomes Y.
      cblas_dtrsm(CblasColMajor, CblasRight, CblasLower, CblasNoTrans, CblasNonUnit, r, nj, 1.0, LJJ, nrows, LRJ,
                  nrows);
      const int w = panelWidth(r, stripValues);
      for (int p0 = 0; p0 < r; p0 += w) {
        const int p1 = std::min(r, p0 + w), pw = p1 - p0, ldS = r - p0;
        // The lower part of the strip Z(R[p0:], R[p0:p1]).
        for (int j = p0; j < p1; ++j) {
          const int K = map.owner(j);
          const double* src = f.block(K) + static_cast<int64_t>(R[j] - f.first(K)) * f.height(K);
          double* dst = strip.get() + static_cast<int64_t>(j - p0) * ldS + (j - p0);
          const int* at = map.pos() + j;
          for (int t = 0; t < r - j; ++t) dst[t] = src[at[t]];
        }
        // The first panel writes every row of Z; the later ones add to them.
        const double* S = strip.get();
        const double beta = p0 == 0 ? 0.0 : 1.0;
        cblas_dsymm(CblasColMajor, CblasLeft, CblasLower, pw, nj, -1.0, S, ldS, LRJ + p0, nrows, beta, Z + p0, r);
        if (p1 < r) {
          cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, r - p1, nj, pw, -1.0, S + pw, ldS, LRJ + p0, nrows,
                      beta, Z + p1, r);
          cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, pw, nj, r - p1, -1.0, S + pw, ldS, LRJ + p1, nrows, 1.0,
                      Z + p0, r);
        }
      }
    }
    if (LAPACKE_dpotri_work(LAPACK_COL_MAJOR, 'L', nj, LJJ, nrows) != 0)
      detail::fail("partial inverse: singular diagonal block in the Cholesky factor");
    if (r > 0) {
      cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, nj, nj, r, -1.0, LRJ, nrows, Z, r, 1.0, LJJ, nrows);
      for (int c = 0; c < nj; ++c)
        std::copy(Z + static_cast<int64_t>(c) * r, Z + static_cast<int64_t>(c + 1) * r,
                  LRJ + static_cast<int64_t>(c) * nrows);
    }
  }
}

/// Factorises A (nested dissection) and inverts it on the factor's pattern; calls use(supernodes)
/// while the factor lives.
template <typename Use>
void withInverseOnPattern(const ProtoSparse& A, detail::FactorKind kind, int64_t stripValues, const Use& use) {
  requireSquare(A, "partialInverseChol");
  detail::checkFactorisationInput(A, "partialInverseChol");
  Solver solver(Solver::FACT_PI_CHOL);
  cholmod_common* c = solver.common();
  // Supernodal or simplicial as CHOLMOD chooses for a factorisation; a simplicial factor comes
  // back packed with monotonic columns, so that its columns serve as one-column supernodes.
  c->supernodal = kind == detail::FactorKind::Simplicial   ? CHOLMOD_SIMPLICIAL
                  : kind == detail::FactorKind::Supernodal ? CHOLMOD_SUPERNODAL
                                                           : CHOLMOD_AUTO;
  c->final_asis = 0;
  c->final_super = 1;
  c->final_ll = 1;
  c->final_pack = 1;
  c->final_monotonic = 1;
  Factorisation f(&solver);
  f.setCholesky(true);
  solver.factorise(A, &f);
  if (!f.isCholesky() || !f.choleskyFactor())
    detail::fail("partialInverseChol: no Cholesky factor (the analysis failed and LU was used instead)");
  Supernodes s;
  supernodesOf(f.choleskyFactor(), s);
  invertOnPattern(s, stripValues);
  use(s);
}

}  // namespace

namespace detail {

std::unique_ptr<Sparse> selectedInverse(const ProtoSparse& A, FactorKind kind, int64_t stripValues) {
  std::unique_ptr<Sparse> W;
  withInverseOnPattern(A, kind, stripValues, [&W](const Supernodes& f) {
    // Every stored (row, column) of the factor's lower blocks, mapped to A's ordering and to the
    // lower triangle there.
    const int n = f.n;
    std::vector<int64_t> counts(static_cast<size_t>(n) + 1, 0);
    auto visit = [&f](auto&& entry) {
      for (int s = 0; s < f.count; ++s) {
        const int nc = f.cols(s), nr = f.height(s);
        const int* rows = f.rowsOf(s);
        const double* b = f.block(s);
        for (int c = 0; c < nc; ++c)
          for (int q = c; q < nr; ++q) {
            const int i = f.perm[rows[q]], j = f.perm[f.first(s) + c];
            entry(std::max(i, j), std::min(i, j), b[static_cast<int64_t>(c) * nr + q]);
          }
      }
    };
    visit([&counts](int, int col, double) { ++counts[static_cast<size_t>(col) + 1]; });
    for (int j = 0; j < n; ++j) counts[j + 1] += counts[j];
    if (counts[n] > std::numeric_limits<int>::max()) fail("partial inverse: too many entries for 32-bit indices");
    W = std::make_unique<Sparse>(n, n, static_cast<int>(counts[n]), true);
    for (int j = 0; j <= n; ++j) W->p[j] = static_cast<int>(counts[j]);
    std::vector<int64_t> next(counts.begin(), counts.end() - 1);
    visit([&W, &next](int row, int col, double v) {
      const int64_t at = next[col]++;
      W->i[at] = row;
      W->x[at] = v;
    });
    std::vector<std::pair<int, double>> column;
    for (int j = 0; j < n; ++j) {
      column.clear();
      for (int q = W->p[j]; q < W->p[j + 1]; ++q) column.emplace_back(W->i[q], W->x[q]);
      std::sort(column.begin(), column.end());
      int q = W->p[j];
      for (const auto& e : column) {
        W->i[q] = e.first;
        W->x[q++] = e.second;
      }
    }
  });
  return W;
}

}  // namespace detail

void partialInverse(const ProtoSparse& A, bool cholesky, KvVector& d) {
  if (cholesky)
    partialInverseChol(A, d);
  else
    partialInverseLU(A, d);
}

void partialInverseChol(const ProtoSparse& A, KvVector& d) {
  withInverseOnPattern(A, detail::FactorKind::Automatic, detail::kStripValues, [&d](const Supernodes& f) {
    sizeResult(d, f.n);
    for (int s = 0; s < f.count; ++s) {
      const double* b = f.block(s);
      for (int c = 0; c < f.cols(s); ++c) d[f.perm[f.first(s) + c]] = b[static_cast<int64_t>(c) * (f.height(s) + 1)];
    }
  });
}

void partialInverseLU(const ProtoSparse& A, KvVector& d) {
  requireSquare(A, "partialInverseLU");
  detail::checkFactorisationInput(A, "partialInverseLU");
  const int32_t n = A.n();
  sizeResult(d, n);
  Solver solver(Solver::FACT_PI_LU);
  Factorisation f(&solver);
  KvVector x(static_cast<KvSize>(n)), e(static_cast<KvSize>(n));
  for (int32_t i = 0; i < n; ++i) {
    if (i > 0) e[i - 1] = 0.0;
    e[i] = 1.0;
    solver.solveGeneric(A, x, e, false, &f, i == 0);
    d[i] = x[i];
  }
}

void partialInverseSqrt(const KvMatrix& R, KvVector& d) {
  const KvSize n = R.rows();
  if (R.cols() != n) detail::invalid("partialInverseSqrt: R must be square");
  detail::checkDenseHasEntries(R.m_data, static_cast<int64_t>(n), static_cast<int64_t>(n),
                               static_cast<int64_t>(R.m_stride), "partialInverseSqrt");
  if (d.size() > n) detail::invalid("partialInverseSqrt: d is longer than R");
  for (KvSize k = 0; k < n; ++k)
    if (R(k, k) == 0.0 || !std::isfinite(R(k, k)))
      detail::fail("partialInverseSqrt: R is singular (diagonal element " + std::to_string(k) + ")");
  std::vector<double> y(n), z(n);
  for (KvSize i = 0; i < d.size(); ++i) {
    // R^T y = e_i (forward), then R z = y (back); z[i] is the diagonal element.
    std::fill(y.begin(), y.end(), 0.0);
    for (KvSize r = i; r < n; ++r) {
      double s = r == i ? 1.0 : 0.0;
      for (KvSize k = i; k < r; ++k) s -= R(k, r) * y[k];
      y[r] = s / R(r, r);
    }
    for (KvSize rr = n; rr-- > i;) {
      double s = y[rr];
      for (KvSize k = rr + 1; k < n; ++k) s -= R(rr, k) * z[k];
      z[rr] = s / R(rr, rr);
    }
    d[i] = z[i];
  }
}

void partialInverseLDLMinimalSet(const ProtoSparse& A, ProtoSparse& out) {
  requireSquare(A, "partialInverseLDLMinimalSet");
  const int a = A.n();
  const CompressedColumns C = A.toCompressedColumns();
  detail::checkHasEntries(C, "partialInverseLDLMinimalSet");
  Sparse M(a, a, a, true);
  M.setScaledIdentity(1.0);
  std::vector<double> s(static_cast<size_t>(a)), t(static_cast<size_t>(a));
  for (int i = 0; i < a; ++i) {
    std::fill(s.begin(), s.end(), 0.0);
    std::fill(t.begin(), t.end(), 0.0);
    for (int q = M.p[i]; q < M.p[i + 1]; ++q) s[M.i[q]] = M.x[q];
    for (int l = 0; l <= i; ++l) {
      if (s[l] == 0.0 || std::isnan(s[l])) continue;
      for (int q = C.colPtr[l]; q < C.colPtr[l + 1]; ++q) {
        const int r = C.rowIndex[q];
        if (l < r && r <= i) s[r] = 1.0;
        if (std::max(i, l + 1) <= r && r < a) t[r] = 1.0;
      }
    }
    M.updateColumn(i, s.data(), t.data(), false);
  }
  out.clear();
  out.setSize(a, a);
  for (int j = 0; j < a; ++j)
    for (int q = M.p[j]; q < M.p[j + 1]; ++q) out.addElement(M.i[q], j, M.x[q]);
  out.compress();
}

}  // namespace qon_solver
