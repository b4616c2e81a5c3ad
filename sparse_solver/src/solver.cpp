#include "qon_solver/solver.h"

#include <cholmod.h>
#include <umfpack.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "densehelpers.h"
#include "inputchecks.h"
#include "messages.h"
#include "statustext.h"

namespace qon_solver {

const int Solver::FACT_SMALL;
const int Solver::FACT_BIG;
const int Solver::FACT_PI_CHOL;
const int Solver::FACT_PI_LU;
const int Solver::FACT_DEFAULT;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

enum Stage { Total, Convert, Factorization, BStage, SolveX, ExtractX, StageCount };

}  // namespace

// ---------------------------------------------------------------------------------------------
// Factorisation

Factorisation::Factorisation(Solver* owner) : m_owner(owner) {}

Factorisation::~Factorisation() {
  clear();
  m_owner = nullptr;
}

Factorisation::Factorisation(Factorisation&& other) noexcept { moveFrom(other); }

Factorisation& Factorisation::operator=(Factorisation&& other) noexcept {
  if (this != &other) {
    clear();
    moveFrom(other);
  }
  return *this;
}

void Factorisation::moveFrom(Factorisation& other) noexcept {
  m_isCholesky = other.m_isCholesky;
  m_owner = other.m_owner;
  m_m = other.m_m;
  m_n = other.m_n;
  m_arrays = std::move(other.m_arrays);
  m_luNumeric = other.m_luNumeric;
  m_choleskyMatrix = std::move(other.m_choleskyMatrix);
  m_choleskyFactor = other.m_choleskyFactor;
  other.m_luNumeric = nullptr;
  other.m_choleskyFactor = nullptr;
  other.m_m = other.m_n = 0;
}

void Factorisation::clear() {
  m_arrays = CompressedColumns();
  if (m_luNumeric) umfpack_di_free_numeric(&m_luNumeric);
  m_luNumeric = nullptr;
  if (m_choleskyFactor && m_owner) cholmod_free_factor(&m_choleskyFactor, m_owner->common());
  m_choleskyFactor = nullptr;
  // The matrix header only looks at m_arrays; nothing of CHOLMOD's to free.
  m_choleskyMatrix.reset();
}

void Factorisation::init(int32_t m, int32_t n, int64_t nz) {
  clear();
  if (m < 0 || n < 0 || nz < 0) detail::invalid("Factorisation::init: negative size");
  if (nz > std::numeric_limits<int32_t>::max()) detail::fail("Factorisation::init: too many entries for 32-bit indices");
  m_m = m;
  m_n = n;
  m_arrays.m = m;
  m_arrays.n = n;
  m_arrays.values.assign(static_cast<size_t>(nz), 0.0);
  m_arrays.rowIndex.assign(static_cast<size_t>(nz), 0);
  m_arrays.colPtr.assign(static_cast<size_t>(n) + 1, 0);
}

void Factorisation::init(const ProtoSparse& A) {
  clear();
  m_arrays = A.toCompressedColumns();
  m_m = A.m();
  m_n = A.n();
}

// ---------------------------------------------------------------------------------------------
// Solver

Solver::Solver() : Solver(FACT_DEFAULT) {}

Solver::Solver(int method) : m_common(std::make_unique<cholmod_common>()), m_times(StageCount) {
  cholmod_start(m_common.get());
  m_common->nmethods = 1;
  if (method >= 1 && method <= CHOLMOD_MAXMETHODS) std::swap(m_common->method[0], m_common->method[method]);
  // CHOLMOD's own printing stays off; its messages go to the library's sink.
  m_common->print = 0;
  m_common->error_handler = detail::cholmodErrorHandler;
  // Simplicial factors as LL' too: an LDL' factor would accept an indefinite matrix silently.
  m_common->final_ll = 1;
}

Solver::~Solver() {
  cholmod_finish(m_common.get());
}

void Solver::factoriseCholesky(Factorisation& f, double& convertMs, double& factorMs) {
  cholmod_common* c = m_common.get();
  auto start = Clock::now();
  if (f.m_m != f.m_n)
    detail::fail("Cholesky factorisation needs a square matrix, got " + std::to_string(f.m_m) + " x " +
                 std::to_string(f.m_n));
  auto A = std::make_unique<cholmod_sparse>();
  A->nrow = static_cast<size_t>(f.m_m);
  A->ncol = static_cast<size_t>(f.m_n);
  A->nzmax = f.m_arrays.values.size();
  A->p = f.m_arrays.colPtr.data();
  A->i = f.m_arrays.rowIndex.data();
  A->nz = nullptr;
  A->x = f.m_arrays.values.data();
  A->z = nullptr;
  A->stype = 1;  // upper triangle and diagonal
  A->itype = CHOLMOD_INT;
  A->xtype = CHOLMOD_REAL;
  A->dtype = CHOLMOD_DOUBLE;
  A->sorted = 1;
  A->packed = 1;
  f.m_choleskyMatrix = std::move(A);
  convertMs += msSince(start);

  start = Clock::now();
  cholmod_factor* L = cholmod_analyze(f.m_choleskyMatrix.get(), c);
  if (!L) {
    factorMs += msSince(start);
    detail::emitMessage(2, "Cholesky analysis failed (" + detail::cholmodStatusText(c->status) +
                               "); falling back to LU");
    f.m_choleskyMatrix.reset();
    f.m_isCholesky = false;
    return;
  }
  f.m_choleskyFactor = L;
  const int ok = cholmod_factorize(f.m_choleskyMatrix.get(), L, c);
  factorMs += msSince(start);
  if (!ok || c->status < 0 || c->status == CHOLMOD_NOT_POSDEF) {
    const std::string what = c->status == CHOLMOD_NOT_POSDEF
                                 ? "matrix is not positive definite (leading minor " + std::to_string(L->minor) + ")"
                                 : "factorisation failed";
    const int status = c->status;
    f.clear();
    detail::fail("cholmod_factorize: " + what + ", " + detail::cholmodStatusText(status));
  }
}

void Solver::factoriseLU(const ProtoSparse& A, Factorisation& f) {
  f.m_isCholesky = false;
  f.init(A);
  const CompressedColumns& cc = f.m_arrays;
  void* symbolic = nullptr;
  int status = umfpack_di_symbolic(cc.m, cc.n, cc.colPtr.data(), cc.rowIndex.data(), cc.values.data(), &symbolic,
                                   nullptr, nullptr);
  if (detail::umfpackFailed(status)) {
    if (symbolic) umfpack_di_free_symbolic(&symbolic);
    f.clear();
    detail::fail("umfpack_di_symbolic failed, " + detail::umfpackStatusText(status));
  }
  status = umfpack_di_numeric(cc.colPtr.data(), cc.rowIndex.data(), cc.values.data(), symbolic, &f.m_luNumeric,
                              nullptr, nullptr);
  umfpack_di_free_symbolic(&symbolic);
  if (detail::umfpackFailed(status)) {
    f.clear();
    detail::fail("umfpack_di_numeric failed, " + detail::umfpackStatusText(status));
  }
}

void Solver::solveGeneric(const ProtoSparse& A, KvMatrix& X, const KvMatrix& B, bool cholesky, Factorisation* f,
                          bool refactorise, bool solve) {
  Factorisation temporary(this);
  if (!f) {
    f = &temporary;
    refactorise = true;
  }
  if (f->m_owner != this) detail::invalid("solveGeneric: the factorisation belongs to another solver");
  double t[StageCount] = {0, 0, 0, 0, 0, 0};
  const auto totalStart = Clock::now();

  if (refactorise) {
    detail::checkFactorisationInput(A);
    bool useCholesky = cholesky;
    if (useCholesky) {
      auto start = Clock::now();
      f->clear();
      f->m_isCholesky = true;
      f->m_arrays = A.toCompressedColumns();
      f->m_m = A.m();
      f->m_n = A.n();
      t[Convert] += msSince(start);
      factoriseCholesky(*f, t[Convert], t[Factorization]);
      useCholesky = f->m_isCholesky;
    }
    if (!useCholesky) {
      const auto start = Clock::now();
      factoriseLU(A, *f);
      t[Factorization] += msSince(start);
    }
  } else {
    if (f->m_isCholesky ? !f->m_choleskyFactor : !f->m_luNumeric)
      detail::invalid("solveGeneric: the factorisation is empty");
    if (f->m_isCholesky != cholesky)
      detail::invalid(std::string("solveGeneric: the factorisation is ") + (f->m_isCholesky ? "Cholesky" : "LU") +
                      ", not the requested path");
  }

  if (solve) {
    if (X.rows() != static_cast<KvSize>(f->m_n) || B.rows() != static_cast<KvSize>(f->m_m) || X.cols() != B.cols())
      detail::invalid("solveGeneric: X must be " + std::to_string(f->m_n) + " x cols(B) and B " +
                      std::to_string(f->m_m) + " rows");
    const KvSize rows = B.rows(), nrhs = B.cols();
    if (f->m_isCholesky) {
      cholmod_common* c = m_common.get();
      auto start = Clock::now();
      cholmod_dense* Bd = cholmod_allocate_dense(rows, nrhs, rows, CHOLMOD_REAL, c);
      if (!Bd) detail::fail("cholmod_allocate_dense failed, " + detail::cholmodStatusText(c->status));
      auto* bx = static_cast<double*>(Bd->x);
      for (KvSize j = 0; j < nrhs; ++j)
        for (KvSize r = 0; r < rows; ++r) bx[j * rows + r] = B(r, j);
      t[BStage] += msSince(start);

      start = Clock::now();
      cholmod_dense* Xd = cholmod_solve(CHOLMOD_A, f->m_choleskyFactor, Bd, c);
      cholmod_free_dense(&Bd, c);
      t[SolveX] += msSince(start);
      if (!Xd) detail::fail("Failed to do cholmod_solve, cmX = nullptr (" + detail::cholmodStatusText(c->status) + ")");

      start = Clock::now();
      const auto* xx = static_cast<const double*>(Xd->x);
      for (KvSize j = 0; j < nrhs; ++j)
        for (KvSize r = 0; r < rows; ++r) X(r, j) = xx[j * rows + r];
      cholmod_free_dense(&Xd, c);
      t[ExtractX] += msSince(start);
    } else {
      const CompressedColumns& cc = f->m_arrays;
      auto start = Clock::now();
      std::vector<double> bt(rows * nrhs), xt(static_cast<size_t>(f->m_n) * nrhs);
      for (KvSize j = 0; j < nrhs; ++j)
        for (KvSize r = 0; r < rows; ++r) bt[j * rows + r] = B(r, j);
      t[BStage] += msSince(start);

      start = Clock::now();
      for (KvSize j = 0; j < nrhs; ++j) {
        const int status = umfpack_di_solve(UMFPACK_A, cc.colPtr.data(), cc.rowIndex.data(), cc.values.data(),
                                            xt.data() + j * static_cast<size_t>(f->m_n), bt.data() + j * rows,
                                            f->m_luNumeric, nullptr, nullptr);
        if (detail::umfpackFailed(status)) detail::fail("umfpack_di_solve failed, " + detail::umfpackStatusText(status));
      }
      t[SolveX] += msSince(start);

      start = Clock::now();
      for (KvSize j = 0; j < nrhs; ++j)
        for (KvSize r = 0; r < static_cast<KvSize>(f->m_n); ++r) X(r, j) = xt[j * f->m_n + r];
      t[ExtractX] += msSince(start);
    }
  }

  t[Total] = msSince(totalStart);
  for (int s = 0; s < StageCount; ++s) m_times[s] = t[s];
}

void Solver::solveGeneric(const ProtoSparse& A, KvVector& x, const KvVector& b, bool cholesky, Factorisation* f,
                          bool refactorise) {
  KvMatrix X(x.data(), x.size(), 1, 1, 0);
  const KvMatrix B(const_cast<KvReal*>(b.data()), b.size(), 1, 1, 0);
  solveGeneric(A, X, B, cholesky, f, refactorise, true);
}

void Solver::factorise(const ProtoSparse& A, Factorisation* f) {
  if (!f) detail::invalid("Solver::factorise: no factorisation given");
  KvMatrix X, B;
  solveGeneric(A, X, B, f->isCholesky(), f, true, false);
}

void Solver::lastSolveTimes(KvVector& times, std::vector<std::string>& names) const {
  static const std::vector<std::string> stageNames{"Total", "Convert", "Factorization", "B", "SolveX", "ExtractX"};
  if (KvVector_copy(&times, &m_times) != KRV_OK) throw std::bad_alloc();
  names = stageNames;
}

}  // namespace qon_solver
