/*
 * Solves sparse systems A X = B through CHOLMOD's Cholesky or UMFPACK's LU factorisation. A matrix
 * becomes compressed columns inside a Factorisation, factoriseArrays adds the numeric factor, and
 * solveWith uses both for the right-hand sides. The symbolic analyses are kept in the Solver by
 * sparsity pattern, so later matrices of the same pattern need only the numeric work. A Cholesky
 * request whose analysis fails goes on as LU, while a matrix that isn't positive definite is an
 * error. CHOLMOD's objects are freed through the Solver's cholmod_common, so a Solver must outlive
 * the Factorisations that belong to it.
 */
#include "qon_solver/solver.h"

#include <cholmod.h>
#include <umfpack.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <string>

#include "analysis.h"
#include "densehelpers.h"
#include "inputchecks.h"
#include "qon_solver/threadcontrol.h"
#include "messages.h"
#include "statustext.h"

namespace qon_solver {

// The values are given in the class; these definitions give the constants storage for uses that
// bind a reference to them or take their address.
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

// The order must match kStageNames in lastSolveTimes. StageCount sizes m_times and the local
// arrays t, so a new stage goes before it.
enum Stage { Total, Convert, Factorization, BStage, SolveX, ExtractX, StageCount };

// Every path of the solver refuses its input under this name.
constexpr const char* kSolveGeneric = "Solver::solveGeneric";

// The solver hands these arrays to CHOLMOD and UMFPACK as they are: both need every column's
// rows ascending and distinct.
void checkArrays(const CompressedColumns& a) {
  const size_t nz = a.values.size();
  // The order of the tests matters: the length of colPtr is settled before its first and last
  // elements are read. For n = 3 it must hold four offsets, from 0 up to the number of values.
  bool ok = a.m >= 0 && a.n >= 0 && a.colPtr.size() == static_cast<size_t>(a.n) + 1 && a.rowIndex.size() == nz &&
            a.colPtr[0] == 0 && static_cast<size_t>(a.colPtr[static_cast<size_t>(a.n)]) == nz;
  for (int32_t j = 0; ok && j < a.n; ++j) {
    const int32_t begin = a.colPtr[static_cast<size_t>(j)], end = a.colPtr[static_cast<size_t>(j) + 1];
    if (begin > end) ok = false;
    for (int32_t p = begin; ok && p < end; ++p) {
      const int32_t r = a.rowIndex[static_cast<size_t>(p)];
      ok = r >= 0 && r < a.m && (p == begin || a.rowIndex[static_cast<size_t>(p) - 1] < r);
    }
  }
  if (!ok) detail::invalid("solveCompressed: malformed compressed-column arrays");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Factorisation

Factorisation::Factorisation(Solver* owner) : m_owner(owner) {}

// clear() frees the Cholesky factor through the owner's cholmod_common, so the owner is dropped
// only afterwards and must still be alive here.
Factorisation::~Factorisation() {
  clear();
  m_owner = nullptr;
}

Factorisation::Factorisation(Factorisation&& other) noexcept { moveFrom(other); }

Factorisation& Factorisation::operator=(Factorisation&& other) noexcept {
  if (this != &other) {
    // The factor held so far has to go first, while m_owner still names the solver it belongs to;
    // moveFrom overwrites both.
    clear();
    moveFrom(other);
  }
  return *this;
}

// The raw factor pointers are nulled in other so that just one object frees them. The CHOLMOD
// header points into the buffers of m_arrays and m_upperCounts, and moving vectors hands those
// buffers over without relocating them. other keeps its owner, so it can be factorised again.
void Factorisation::moveFrom(Factorisation& other) noexcept {
  m_isCholesky = other.m_isCholesky;
  m_owner = other.m_owner;
  m_m = other.m_m;
  m_n = other.m_n;
  m_arrays = std::move(other.m_arrays);
  m_luNumeric = other.m_luNumeric;
  m_choleskyMatrix = std::move(other.m_choleskyMatrix);
  m_choleskyFactor = other.m_choleskyFactor;
  m_upperCounts = std::move(other.m_upperCounts);
  other.m_luNumeric = nullptr;
  other.m_choleskyFactor = nullptr;
  other.m_m = other.m_n = 0;
}

// Leaves m_isCholesky, m_owner and the sizes as they are: refactorising the same object can thus
// ask for the path it had. Swapping with an empty vector gives the memory back, which
// vector::clear() would not.
void Factorisation::clear() {
  m_arrays = CompressedColumns();
  std::vector<int32_t>().swap(m_upperCounts);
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
  // Positions are stored as int32_t in colPtr, so the number of entries must fit as well as the
  // sizes.
  if (nz > std::numeric_limits<int32_t>::max()) detail::fail("Factorisation::init: too many entries for 32-bit indices");
  m_m = m;
  m_n = n;
  m_arrays.m = m;
  m_arrays.n = n;
  m_arrays.values.assign(static_cast<size_t>(nz), 0.0);
  m_arrays.rowIndex.assign(static_cast<size_t>(nz), 0);
  m_arrays.colPtr.assign(static_cast<size_t>(n) + 1, 0);
}

// Loads the arrays only. Both factor pointers are null after clear(), so solveGeneric refuses this
// object until it has been called with refactorise set.
void Factorisation::init(const ProtoSparse& A) {
  clear();
  m_arrays = A.toCompressedColumns();
  m_m = A.m();
  m_n = A.n();
}

// ---------------------------------------------------------------------------------------------
// Kept analyses

namespace {

// The CHOLMOD settings that cholmod_analyze reads; a kept analysis serves only while they stay.
struct AnalysisSettings {
  struct Method {
    double pruneDense, pruneDense2, ndOksep;
    size_t ndSmall;
    int aggressive, orderForLu, ndCompress, ndCamd, ndComponents, ordering;
    bool operator==(const Method& o) const {
      return pruneDense == o.pruneDense && pruneDense2 == o.pruneDense2 && ndOksep == o.ndOksep &&
             ndSmall == o.ndSmall && aggressive == o.aggressive && orderForLu == o.orderForLu &&
             ndCompress == o.ndCompress && ndCamd == o.ndCamd && ndComponents == o.ndComponents &&
             ordering == o.ordering;
    }
  };
  int nmethods = 0, postorder = 0, defaultNesdis = 0, supernodal = 0, preferUpper = 0;
  double supernodalSwitch = 0, metisMemory = 0, metisDswitch = 0;
  size_t metisNswitch = 0;
  double zrelax[3] = {0, 0, 0};
  size_t nrelax[3] = {0, 0, 0};
  // cholmod_common has CHOLMOD_MAXMETHODS + 1 method slots, hence the "<=" in the loops over them.
  Method method[CHOLMOD_MAXMETHODS + 1] = {};

  // A setting added to this struct has to be copied here and compared in operator==; otherwise an
  // analysis made under another value of it would be reused.
  static AnalysisSettings of(const cholmod_common* c) {
    AnalysisSettings s;
    s.nmethods = c->nmethods;
    s.postorder = c->postorder;
    s.defaultNesdis = c->default_nesdis;
    s.supernodal = c->supernodal;
    s.preferUpper = c->prefer_upper;
    s.supernodalSwitch = c->supernodal_switch;
    s.metisMemory = c->metis_memory;
    s.metisDswitch = c->metis_dswitch;
    s.metisNswitch = c->metis_nswitch;
    for (int k = 0; k < 3; ++k) {
      s.zrelax[k] = c->zrelax[k];
      s.nrelax[k] = c->nrelax[k];
    }
    for (int k = 0; k <= CHOLMOD_MAXMETHODS; ++k) {
      const auto& m = c->method[k];
      s.method[k] = Method{m.prune_dense, m.prune_dense2, m.nd_oksep, m.nd_small, m.aggressive,
                           m.order_for_lu, m.nd_compress, m.nd_camd, m.nd_components, m.ordering};
    }
    return s;
  }
  // The doubles are compared exactly. A needless mismatch costs one fresh analysis, whereas a
  // wrong match would reuse an ordering made under other settings.
  bool operator==(const AnalysisSettings& o) const {
    if (nmethods != o.nmethods || postorder != o.postorder || defaultNesdis != o.defaultNesdis ||
        supernodal != o.supernodal || preferUpper != o.preferUpper || supernodalSwitch != o.supernodalSwitch ||
        metisMemory != o.metisMemory || metisDswitch != o.metisDswitch || metisNswitch != o.metisNswitch)
      return false;
    for (int k = 0; k < 3; ++k)
      if (zrelax[k] != o.zrelax[k] || nrelax[k] != o.nrelax[k]) return false;
    for (int k = 0; k <= CHOLMOD_MAXMETHODS; ++k)
      if (!(method[k] == o.method[k])) return false;
    return true;
  }
};

// The pattern an analysis was made for.
struct Pattern {
  // No real matrix has size -1, so a pattern that hasn't been taken yet matches nothing.
  int32_t m = -1, n = -1;
  std::vector<int32_t> colPtr, rowIndex;

  // The lengths are compared first because std::equal reads as many elements from a as the stored
  // vectors hold. The indices are compared in full, not by hash, since an analysis used with
  // another pattern would be wrong.
  bool matches(const CompressedColumns& a) const {
    return a.m == m && a.n == n && a.colPtr.size() == colPtr.size() && a.rowIndex.size() == rowIndex.size() &&
           std::equal(colPtr.begin(), colPtr.end(), a.colPtr.begin()) &&
           std::equal(rowIndex.begin(), rowIndex.end(), a.rowIndex.begin());
  }
  // Copies the indices, as the caller goes on using its arrays for the numeric factorisation.
  void take(const CompressedColumns& a) {
    m = a.m;
    n = a.n;
    colPtr = a.colPtr;
    rowIndex = a.rowIndex;
  }
  void clear() {
    m = n = -1;
    std::vector<int32_t>().swap(colPtr);
    std::vector<int32_t>().swap(rowIndex);
  }
};

}  // namespace

// Owns the symbolic objects through raw pointers and has no destructor for them: clear(c) must run
// while the cholmod_common is still usable, as ~Solver does through forgetAnalyses.
struct Solver::KeptAnalyses {
  // A few patterns per path, most recent first: a constrained problem's first Newton step
  // (multipliers still zero) has fewer entries than the later ones, and each solve of it starts
  // there again.
  static constexpr size_t kKept = 4;

  // CHOLMOD: the symbolic factor exactly as cholmod_analyze returned it; every factorisation
  // works on a copy, so it takes the same path as right after a fresh analysis.
  struct Cholesky {
    cholmod_factor* symbolic = nullptr;
    Pattern pattern;
    AnalysisSettings settings;
  };
  // UMFPACK: its symbolic object, which depends on the pattern and on which of the stored values
  // are exactly zero (its choice of strategy counts the nonzero diagonal entries); the other
  // values feed statistics only.
  struct Lu {
    void* symbolic = nullptr;
    Pattern pattern;
    std::vector<int32_t> zeros;  ///< positions of the stored zeros
  };
  std::vector<Cholesky> cholesky;
  std::vector<Lu> lu;

  /// The kept analysis for the pattern, moved to the front; null when there is none.
  cholmod_factor* findCholesky(const CompressedColumns& a, const AnalysisSettings& settings) {
    for (size_t k = 0; k < cholesky.size(); ++k)
      if (cholesky[k].settings == settings && cholesky[k].pattern.matches(a)) {
        // Moves entry k to the front and keeps the order of the others: with k = 2, P0 P1 P2 P3
        // becomes P2 P0 P1 P3. The last entry is therefore the one unused for longest.
        std::rotate(cholesky.begin(), cholesky.begin() + static_cast<std::ptrdiff_t>(k),
                    cholesky.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        // The pointer stays the property of this struct: the caller may copy the factor but must
        // neither free nor factorise it.
        return cholesky.front().symbolic;
      }
    return nullptr;
  }
  /// Takes the analysis over; false (the caller keeps it) when there is no memory to keep it.
  bool keepCholesky(cholmod_factor* symbolic, const CompressedColumns& a, const AnalysisSettings& settings,
                    cholmod_common* c) {
    // Whatever can run out of memory, copying the pattern and reserving the slots, comes before an
    // old entry is evicted and before symbolic is taken. After the reserve the insert needs no new
    // memory, so false means that the kept entries are unchanged and the caller still owns
    // symbolic.
    try {
      Cholesky entry;
      entry.pattern.take(a);
      entry.settings = settings;
      cholesky.reserve(kKept);
      if (cholesky.size() == kKept) {
        cholmod_free_factor(&cholesky.back().symbolic, c);
        cholesky.pop_back();
      }
      entry.symbolic = symbolic;
      cholesky.insert(cholesky.begin(), std::move(entry));
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // The same pattern with zeros at other positions is a miss, and both variants can be kept side
  // by side.
  void* findLu(const CompressedColumns& a, const std::vector<int32_t>& zeros) {
    for (size_t k = 0; k < lu.size(); ++k)
      if (lu[k].zeros == zeros && lu[k].pattern.matches(a)) {
        std::rotate(lu.begin(), lu.begin() + static_cast<std::ptrdiff_t>(k), lu.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        return lu.front().symbolic;
      }
    return nullptr;
  }
  // Works as keepCholesky does, but takes the contents of zeros by swapping; the caller must not
  // rely on that vector afterwards, even when the result is false.
  bool keepLu(void* symbolic, const CompressedColumns& a, std::vector<int32_t>& zeros) {
    try {
      Lu entry;
      entry.pattern.take(a);
      entry.zeros.swap(zeros);
      lu.reserve(kKept);
      if (lu.size() == kKept) {
        umfpack_di_free_symbolic(&lu.back().symbolic);
        lu.pop_back();
      }
      entry.symbolic = symbolic;
      lu.insert(lu.begin(), std::move(entry));
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  void clear(cholmod_common* c) {
    for (Cholesky& k : cholesky) cholmod_free_factor(&k.symbolic, c);
    cholesky.clear();
    for (Lu& k : lu) umfpack_di_free_symbolic(&k.symbolic);
    lu.clear();
  }
};

// ---------------------------------------------------------------------------------------------
// Solver

Solver::Solver() : Solver(FACT_DEFAULT) {}

// cholmod_start fills in CHOLMOD's defaults, so each setting changed here has to come after it.
Solver::Solver(int method)
    : m_common(std::make_unique<cholmod_common>()), m_times(StageCount), m_kept(std::make_unique<KeptAnalyses>()) {
  cholmod_start(m_common.get());
  // With nmethods at 1 CHOLMOD tries method[0] alone, so the requested ordering is swapped into
  // that slot. A method outside 1..CHOLMOD_MAXMETHODS leaves the default slot 0 in place.
  m_common->nmethods = 1;
  if (method >= 1 && method <= CHOLMOD_MAXMETHODS) std::swap(m_common->method[0], m_common->method[method]);
  // CHOLMOD's own printing stays off; its messages go to the library's sink.
  m_common->print = 0;
  m_common->error_handler = detail::cholmodErrorHandler;
  // Simplicial factors as LL' too: an LDL' factor would accept an indefinite matrix silently.
  m_common->final_ll = 1;
}

// The kept factors are freed through the cholmod_common, so they must go before cholmod_finish
// closes it.
Solver::~Solver() {
  forgetAnalyses();
  cholmod_finish(m_common.get());
}

void Solver::forgetAnalyses() { m_kept->clear(m_common.get()); }

// Has three outcomes. On success f holds the factor; when the analysis fails m_isCholesky turns
// false and the caller goes on with LU; when the numeric step fails f is cleared and an exception
// is thrown. The times are added to the caller's counters, not assigned.
void Solver::factoriseCholesky(Factorisation& f, double& convertMs, double& factorMs) {
  cholmod_common* c = m_common.get();
  auto start = Clock::now();
  if (f.m_m != f.m_n)
    detail::fail("Cholesky factorisation needs a square matrix, got " + std::to_string(f.m_m) + " x " +
                 std::to_string(f.m_n));
  auto A = std::make_unique<cholmod_sparse>();
  A->nrow = static_cast<size_t>(f.m_m);
  A->ncol = static_cast<size_t>(f.m_n);
  // Only the upper triangle and the diagonal count (stype 1). Rows ascend within a column, so
  // they are each column's leading entries: an unpacked header over just those spares CHOLMOD
  // from stepping over the lower triangle at every factorisation. It reads the same entries.
  const CompressedColumns& cc = f.m_arrays;
  f.m_upperCounts.resize(static_cast<size_t>(f.m_n));
  for (int32_t j = 0; j < f.m_n; ++j) {
    const int32_t* first = cc.rowIndex.data() + cc.colPtr[static_cast<size_t>(j)];
    const int32_t* last = cc.rowIndex.data() + cc.colPtr[static_cast<size_t>(j) + 1];
    // upper_bound finds the first row below the diagonal. For j = 2 and rows 0, 2, 5 it points at
    // the 5, giving a count of 2; a column with entries only below the diagonal gets 0.
    f.m_upperCounts[static_cast<size_t>(j)] = static_cast<int32_t>(std::upper_bound(first, last, j) - first);
  }
  A->nzmax = cc.values.size();
  // CHOLMOD's header has no const pointers, hence the casts; the factorisation only reads through
  // them. The header borrows the buffers of f.m_arrays, which must stay put while it is in use.
  A->p = const_cast<int32_t*>(cc.colPtr.data());
  A->i = const_cast<int32_t*>(cc.rowIndex.data());
  A->nz = f.m_upperCounts.data();
  A->x = const_cast<double*>(cc.values.data());
  A->z = nullptr;
  A->stype = 1;  // upper triangle and diagonal
  A->itype = CHOLMOD_INT;
  A->xtype = CHOLMOD_REAL;
  A->dtype = CHOLMOD_DOUBLE;
  A->sorted = 1;
  // Unpacked means that column j runs from p[j] for nz[j] entries instead of up to p[j + 1];
  // without this the counts above would be ignored.
  A->packed = 0;
  f.m_choleskyMatrix = std::move(A);
  convertMs += msSince(start);

  start = Clock::now();
  KeptAnalyses& kept = *m_kept;
  const AnalysisSettings settings = AnalysisSettings::of(c);
  cholmod_factor* L = nullptr;
  if (cholmod_factor* symbolic = kept.findCholesky(f.m_arrays, settings)) {
    L = cholmod_copy_factor(symbolic, c);
    if (!L) {
      factorMs += msSince(start);
      f.m_choleskyMatrix.reset();
      detail::fail("cholmod_copy_factor failed, " + detail::cholmodStatusText(c->status));
    }
    ++m_reusedCount;
  } else {
    L = detail::analyseInTurn(f.m_choleskyMatrix.get(), c);
    ++m_analysisCount;
    if (!L) {
      factorMs += msSince(start);
      detail::emitMessage(2, "Cholesky analysis failed (" + detail::cholmodStatusText(c->status) +
                                 "); falling back to LU");
      // Only the header goes. f.m_arrays stays filled, because factoriseLU works on the same
      // arrays next.
      f.m_choleskyMatrix.reset();
      f.m_isCholesky = false;
      return;
    }
    // The analysis is kept as it came; this factorisation and later ones work on copies.
    if (cholmod_factor* copy = cholmod_copy_factor(L, c)) {
      // Once a copy exists, the original belongs to the kept analyses or is freed here, and f gets
      // the copy. If no copy could be made, f takes the original itself and nothing is kept.
      if (!kept.keepCholesky(L, f.m_arrays, settings, c)) cholmod_free_factor(&L, c);
      L = copy;
    }
  }
  // Stored before the numeric step, so that f.clear() frees the factor when that step fails.
  f.m_choleskyFactor = L;
  const int ok = cholmod_factorize(f.m_choleskyMatrix.get(), L, c);
  factorMs += msSince(start);
  // CHOLMOD reports a matrix that isn't positive definite as a warning, a positive status with a
  // successful return value, so neither ok nor the sign of the status would catch it.
  if (!ok || c->status < 0 || c->status == CHOLMOD_NOT_POSDEF) {
    const std::string what = c->status == CHOLMOD_NOT_POSDEF
                                 ? "matrix is not positive definite (leading minor " + std::to_string(L->minor) + ")"
                                 : "factorisation failed";
    // The status and the text with L->minor are taken before f.clear(), which frees L and calls
    // CHOLMOD again.
    const int status = c->status;
    f.clear();
    detail::fail("cholmod_factorize: " + what + ", " + detail::cholmodStatusText(status));
  }
}

void Solver::factoriseLU(Factorisation& f) {
  f.m_isCholesky = false;
  const CompressedColumns& cc = f.m_arrays;
  KeptAnalyses& kept = *m_kept;
  std::vector<int32_t> zeros;
  // Collects the positions that form part of the lookup key: values 4, 0, 1, 0 give 1 and 3. A
  // negative zero counts as well.
  for (size_t p = 0; p < cc.values.size(); ++p)
    if (cc.values[p] == 0.0) zeros.push_back(static_cast<int32_t>(p));
  void* symbolic = kept.findLu(cc, zeros);
  // Tells who frees the symbolic object. Normally the kept analyses own it; it is freed here only
  // when keepLu had no memory to take it.
  bool ownSymbolic = false;
  if (symbolic) {
    ++m_reusedCount;
  } else {
    const int status = umfpack_di_symbolic(cc.m, cc.n, cc.colPtr.data(), cc.rowIndex.data(), cc.values.data(),
                                           &symbolic, nullptr, nullptr);
    ++m_analysisCount;
    if (detail::umfpackFailed(status)) {
      if (symbolic) umfpack_di_free_symbolic(&symbolic);
      f.clear();
      detail::fail("umfpack_di_symbolic failed, " + detail::umfpackStatusText(status));
    }
    if (!kept.keepLu(symbolic, cc, zeros)) ownSymbolic = true;
  }
  const int status =
      umfpack_di_numeric(cc.colPtr.data(), cc.rowIndex.data(), cc.values.data(), symbolic, &f.m_luNumeric, nullptr, nullptr);
  // The numeric object doesn't refer to the symbolic one, so it can go before the status is looked
  // at, which covers the failing path too.
  if (ownSymbolic) umfpack_di_free_symbolic(&symbolic);
  if (detail::umfpackFailed(status)) {
    f.clear();
    detail::fail("umfpack_di_numeric failed, " + detail::umfpackStatusText(status));
  }
}

void Solver::factoriseArrays(Factorisation& f, bool cholesky, double* t) {
  if (cholesky) {
    f.m_isCholesky = true;
    factoriseCholesky(f, t[Convert], t[Factorization]);
    // The flag is still set only if the Cholesky path went through. Otherwise the analysis failed
    // and LU follows, its time added to what the attempt already took.
    if (f.m_isCholesky) return;
  }
  const auto start = Clock::now();
  factoriseLU(f);
  t[Factorization] += msSince(start);
}

void Solver::solveWith(Factorisation& f, KvMatrix& X, const KvMatrix& B, double* t) {
  // X is never resized here: the caller must bring it with n rows and one column for each column
  // of B.
  if (X.rows() != static_cast<KvSize>(f.m_n) || B.rows() != static_cast<KvSize>(f.m_m) || X.cols() != B.cols())
    detail::invalid("solveGeneric: X must be " + std::to_string(f.m_n) + " x cols(B) and B " +
                    std::to_string(f.m_m) + " rows");
  const KvSize rows = B.rows(), nrhs = B.cols();
  if (f.m_isCholesky) {
    cholmod_common* c = m_common.get();
    auto start = Clock::now();
    cholmod_dense* Bd = cholmod_allocate_dense(rows, nrhs, rows, CHOLMOD_REAL, c);
    if (!Bd) detail::fail("cholmod_allocate_dense failed, " + detail::cholmodStatusText(c->status));
    auto* bx = static_cast<double*>(Bd->x);
    // CHOLMOD wants the columns one after another with a stride of rows: with three rows, B(1, 2)
    // goes to bx[7].
    for (KvSize j = 0; j < nrhs; ++j)
      for (KvSize r = 0; r < rows; ++r) bx[j * rows + r] = B(r, j);
    t[BStage] += msSince(start);

    start = Clock::now();
    cholmod_dense* Xd = cholmod_solve(CHOLMOD_A, f.m_choleskyFactor, Bd, c);
    // Freed before the result is tested, so the right-hand side is released on the failing path as
    // well.
    cholmod_free_dense(&Bd, c);
    t[SolveX] += msSince(start);
    if (!Xd) detail::fail("Failed to do cholmod_solve, cmX = nullptr (" + detail::cholmodStatusText(c->status) + ")");

    start = Clock::now();
    const auto* xx = static_cast<const double*>(Xd->x);
    // Cholesky matrices are square, so the row count of B is also that of X.
    for (KvSize j = 0; j < nrhs; ++j)
      for (KvSize r = 0; r < rows; ++r) X(r, j) = xx[j * rows + r];
    cholmod_free_dense(&Xd, c);
    t[ExtractX] += msSince(start);
    return;
  }
  // umfpack_di_solve reads the matrix again beside the numeric object, so an LU factorisation is
  // usable only as long as its arrays are kept unchanged. The Cholesky branch needs the factor
  // alone.
  const CompressedColumns& cc = f.m_arrays;
  auto start = Clock::now();
  // One buffer is strided by the rows of B (m), the other by the rows of X (n). UMFPACK solves a
  // single right-hand side per call, hence the loop below.
  std::vector<double> bt(rows * nrhs), xt(static_cast<size_t>(f.m_n) * nrhs);
  for (KvSize j = 0; j < nrhs; ++j)
    for (KvSize r = 0; r < rows; ++r) bt[j * rows + r] = B(r, j);
  t[BStage] += msSince(start);

  start = Clock::now();
  for (KvSize j = 0; j < nrhs; ++j) {
    const int status = umfpack_di_solve(UMFPACK_A, cc.colPtr.data(), cc.rowIndex.data(), cc.values.data(),
                                        xt.data() + j * static_cast<size_t>(f.m_n), bt.data() + j * rows,
                                        f.m_luNumeric, nullptr, nullptr);
    if (detail::umfpackFailed(status)) detail::fail("umfpack_di_solve failed, " + detail::umfpackStatusText(status));
  }
  t[SolveX] += msSince(start);

  // X is written only after every column has been solved, so a failure in the loop above leaves it
  // untouched.
  start = Clock::now();
  for (KvSize j = 0; j < nrhs; ++j)
    for (KvSize r = 0; r < static_cast<KvSize>(f.m_n); ++r) X(r, j) = xt[j * f.m_n + r];
  t[ExtractX] += msSince(start);
}

void Solver::solveGeneric(const ProtoSparse& A, KvMatrix& X, const KvMatrix& B, bool cholesky, Factorisation* f,
                          bool refactorise, bool solve) {
  const SerialOpenMpScope serial;
  Factorisation temporary(this);
  // Without a factorisation from the caller the work goes into a temporary that ends with this
  // call, so there is nothing to reuse and factorising is forced.
  if (!f) {
    f = &temporary;
    refactorise = true;
  }
  // A Cholesky factor must be used and freed with the cholmod_common it was made with, so
  // factorisations can't be passed between solvers.
  if (f->m_owner != this) detail::invalid("solveGeneric: the factorisation belongs to another solver");
  double t[StageCount] = {0, 0, 0, 0, 0, 0};
  const auto totalStart = Clock::now();

  if (refactorise) {
    const auto start = Clock::now();
    // Checked as summed (duplicates can overflow), before f lets go of what it holds.
    CompressedColumns arrays = A.toCompressedColumns();
    detail::checkExport(A, arrays, kSolveGeneric);
    f->clear();
    f->m_arrays = std::move(arrays);
    f->m_m = A.m();
    f->m_n = A.n();
    // The Cholesky path reports the conversion apart; LU counts it as factorisation.
    t[cholesky ? Convert : Factorization] += msSince(start);
    factoriseArrays(*f, cholesky, t);
  } else {
    // The flag decides which of the two factor pointers counts. An object that was only
    // initialised, moved from or cleared by a failure has null there and is refused.
    if (f->m_isCholesky ? !f->m_choleskyFactor : !f->m_luNumeric)
      detail::invalid("solveGeneric: the factorisation is empty");
    // After a fallback to LU the flag is false, so reusing that factorisation means asking for LU.
    if (f->m_isCholesky != cholesky)
      detail::invalid(std::string("solveGeneric: the factorisation is ") + (f->m_isCholesky ? "Cholesky" : "LU") +
                      ", not the requested path");
  }

  if (solve) solveWith(*f, X, B, t);

  t[Total] = msSince(totalStart);
  // Reached only on success: after an exception m_times still holds the stages of the previous
  // solve.
  for (int s = 0; s < StageCount; ++s) m_times[s] = t[s];
}

void Solver::solveGeneric(const ProtoSparse& A, KvVector& x, const KvVector& b, bool cholesky, Factorisation* f,
                          bool refactorise) {
  KvMatrix X(x.data(), x.size(), 1, 1, 0);
  // The cast only serves the constructor's parameter type; solveWith reads B and never writes to
  // it.
  const KvMatrix B(const_cast<KvReal*>(b.data()), b.size(), 1, 1, 0);
  solveGeneric(A, X, B, cholesky, f, refactorise, true);
}

void Solver::solveCompressed(CompressedColumns& A, KvVector& x, const KvVector& b, bool cholesky) {
  checkArrays(A);
  detail::checkFactorisationInput(A, kSolveGeneric);
  const SerialOpenMpScope serial;
  double t[StageCount] = {0, 0, 0, 0, 0, 0};
  const auto totalStart = Clock::now();
  Factorisation f(this);
  // Swapped rather than copied, which spares a second set of arrays. Meanwhile A holds the empty
  // ones of f, so nothing else may read A during the call, and the sizes below are taken from
  // f.m_arrays.
  std::swap(f.m_arrays, A);
  f.m_m = f.m_arrays.m;
  f.m_n = f.m_arrays.n;
  // Declared after f, so it runs first: the arrays go back before f lets go of them.
  struct GiveBack {
    CompressedColumns& from;
    CompressedColumns& to;
    ~GiveBack() { std::swap(to, from); }
  } giveBack{f.m_arrays, A};
  // The factor ends with this call, but the analysis stays in m_kept, so the next call with the
  // same pattern and settings goes straight to the numeric step.
  factoriseArrays(f, cholesky, t);
  KvMatrix X(x.data(), x.size(), 1, 1, 0);
  const KvMatrix B(const_cast<KvReal*>(b.data()), b.size(), 1, 1, 0);
  solveWith(f, X, B, t);
  t[Total] = msSince(totalStart);
  for (int s = 0; s < StageCount; ++s) m_times[s] = t[s];
}

// The path is the one f is marked with at the call. As solve is false, the empty X and B are
// passed on without their sizes being checked.
void Solver::factorise(const ProtoSparse& A, Factorisation* f) {
  if (!f) detail::invalid("Solver::factorise: no factorisation given");
  KvMatrix X, B;
  solveGeneric(A, X, B, f->isCholesky(), f, true, false);
}

void Solver::lastSolveTimes(KvVector& times, std::vector<std::string>& names) const {
  static constexpr const char* kStageNames[] = {"Total", "Convert", "Factorization", "B", "SolveX", "ExtractX"};
  // Any failure of the copy is reported as lack of memory, and names is then left as it was. On
  // success times and names have one element per stage, in the order of the enum.
  if (KvVector_copy(&times, &m_times) != KRV_OK) throw std::bad_alloc();
  names.assign(std::begin(kStageNames), std::end(kStageNames));
}

}  // namespace qon_solver
