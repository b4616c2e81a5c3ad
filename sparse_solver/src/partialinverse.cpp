#include "qon_solver/partialinverse.h"

#include <cholmod.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "densehelpers.h"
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

/// Sum of L(r, k) w[r] over the off-diagonal entries of column k (rows ascending, diagonal first).
double columnDot(const Sparse& L, int k, const double* w) {
  const int first = L.p[k] + 1, last = L.p[k + 1];
  const int* rows = L.i;
  const double* vals = L.x;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int q = first;
  for (; q + 3 < last; q += 4) {
    s0 += vals[q] * w[rows[q]];
    s1 += vals[q + 1] * w[rows[q + 1]];
    s2 += vals[q + 2] * w[rows[q + 2]];
    s3 += vals[q + 3] * w[rows[q + 3]];
  }
  for (; q < last; ++q) s0 += vals[q] * w[rows[q]];
  return (s0 + s1) + (s2 + s3);
}

void sortColumns(Sparse& L) {
  std::vector<std::pair<int, double>> column;
  for (int j = 0; j < L.ncol; ++j) {
    if (std::is_sorted(L.i + L.p[j], L.i + L.p[j + 1])) continue;
    column.clear();
    for (int q = L.p[j]; q < L.p[j + 1]; ++q) column.emplace_back(L.i[q], L.x[q]);
    std::sort(column.begin(), column.end(),
              [](const std::pair<int, double>& a, const std::pair<int, double>& b) { return a.first < b.first; });
    int q = L.p[j];
    for (const auto& e : column) {
      L.i[q] = e.first;
      L.x[q++] = e.second;
    }
  }
}

/// Takahashi's recurrence: Z, on L's pattern, becomes the inverse of L L^T there.
void takahashi(const Sparse& L, Sparse& Z) {
  const int n = L.ncol;
  Sparse Lt(L.ncol, L.nrow, 0, true);
  Lt.setTransposeOf(L);
  std::vector<double> w(static_cast<size_t>(n), 0.0);
  for (int i = n - 1; i >= 0; --i) {
    const double lii = L.x[L.p[i]];
    if (L.i[L.p[i]] != i || !(lii > 0.0)) detail::fail("partial inverse: the Cholesky factor has no positive diagonal");
    // w holds column i of the inverse: below the diagonal from Z, the rest as computed.
    for (int q = Z.p[i] + 1; q < Z.p[i + 1]; ++q) w[Z.i[q]] = Z.x[q];
    const int first = Lt.p[i], last = Lt.p[i + 1];  // last entry is k = i
    {
      const double s = columnDot(L, i, w.data());
      const double zii = (1.0 / lii - s) / lii;
      Z.x[Z.p[i]] = zii;
      w[i] = zii;
    }
    for (int q = last - 2; q >= first; --q) {
      const int k = Lt.i[q];
      const double s = columnDot(L, k, w.data());
      const double zik = -s / L.x[L.p[k]];
      double* slot = Z.find(i, k);
      if (!slot) detail::fail("partial inverse: factor pattern is inconsistent");
      *slot = zik;
      w[k] = zik;
    }
    // Reset what this row touched, so no stale value reaches a later row.
    for (int q = Z.p[i]; q < Z.p[i + 1]; ++q) w[Z.i[q]] = 0.0;
    for (int q = first; q < last; ++q) w[Lt.i[q]] = 0.0;
  }
}

}  // namespace

namespace detail {

std::unique_ptr<Sparse> selectedInverse(const ProtoSparse& A) {
  requireSquare(A, "partialInverseChol");
  Solver solver(Solver::FACT_PI_CHOL);
  cholmod_common* c = solver.common();
  c->final_asis = 0;
  c->final_super = 0;
  c->final_ll = 1;
  c->final_pack = 1;
  c->final_monotonic = 1;

  Factorisation f(&solver);
  f.setCholesky(true);
  solver.factorise(A, &f);
  if (!f.isCholesky() || !f.choleskyFactor())
    fail("partialInverseChol: no Cholesky factor (the analysis failed and LU was used instead)");

  cholmod_factor* factor = f.choleskyFactor();
  const int n = static_cast<int>(factor->n);
  std::vector<int> perm(static_cast<const int*>(factor->Perm), static_cast<const int*>(factor->Perm) + n);
  cholmod_sparse* Lc = cholmod_factor_to_sparse(factor, c);
  if (!Lc) fail("cholmod_factor_to_sparse failed, " + cholmodStatusText(c->status));

  std::unique_ptr<Sparse> W;
  try {
    Sparse view(n, n, 0, false);
    view.view(n, n, static_cast<int>(Lc->nzmax), static_cast<double*>(Lc->x), static_cast<int*>(Lc->i),
              static_cast<int*>(Lc->p));
    sortColumns(view);
    Sparse Z(n, n, view.nnz(), true);
    Z.copyValues(view);
    takahashi(view, Z);

    std::vector<int> inverse(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) inverse[perm[k]] = k;
    W = std::make_unique<Sparse>(n, n, 0, true);
    W->setPermuted(Z, inverse.data(), inverse.data());
  } catch (...) {
    cholmod_free_sparse(&Lc, c);
    throw;
  }
  cholmod_free_sparse(&Lc, c);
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
  auto W = detail::selectedInverse(A);
  sizeResult(d, A.n());
  W->diagonal(d.data());
}

void partialInverseLU(const ProtoSparse& A, KvVector& d) {
  requireSquare(A, "partialInverseLU");
  const int32_t n = A.n();
  sizeResult(d, n);
  if (n == 0) return;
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
