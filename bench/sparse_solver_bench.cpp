// Sparse solver against CHOLMOD/UMFPACK called directly on the same compressed arrays, partial
// inverse against one factorisation, and serial against parallel compress.
//
// Without arguments: paired comparisons, sides alternating, medians of process CPU and wall time,
// printed side by side with the load average (bench/run_sparse_solver_bench.sh sets the
// environment). Options: --reps=N, --quick (smaller cases), --only=solve|inverse|compress. With any
// --benchmark_* flag: the Google Benchmark cases below instead.
// Run with OPENBLAS_NUM_THREADS set (e.g. 1) so both sides use the same BLAS threads.
#include <benchmark/benchmark.h>
#include <cholmod.h>
#include <umfpack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qon_solver/qon_solver.h"

using qon_solver::CompressedColumns;
using qon_solver::ProtoSparse;

namespace {

/// Five-point Laplacian on a k x k grid, compressed.
const ProtoSparse& laplacian(int k) {
  // Built once per k and reused for the rest of the run. The map holds pointers, so a returned
  // reference stays valid while other sizes are added. Nothing locks the cache, so calls must come
  // from one thread.
  static std::map<int, std::unique_ptr<ProtoSparse>> cache;
  auto& slot = cache[k];
  if (!slot) {
    const int n = k * k;
    slot = std::make_unique<ProtoSparse>(n, n, ProtoSparse::Sparse);
    for (int y = 0; y < k; ++y)
      for (int x = 0; x < k; ++x) {
        // Cells are numbered row by row: with k = 100, cell x = 3, y = 2 is unknown 203, coupled
        // to 202, 204, 103 and 303.
        const int i = y * k + x;
        slot->addElement(i, i, 4.0);
        // The border tests matter. Without x > 0, the first cell of a row would couple to i - 1,
        // the last cell of the row before.
        if (x > 0) slot->addElement(i, i - 1, -1.0);
        if (x + 1 < k) slot->addElement(i, i + 1, -1.0);
        if (y > 0) slot->addElement(i, i - k, -1.0);
        if (y + 1 < k) slot->addElement(i, i + k, -1.0);
      }
    slot->compress();
  }
  return *slot;
}

// A non-empty KV_SHARED_DATA in the environment wins over the directory fixed at build time; a
// variable set to nothing counts as unset.
std::string dataPath(const char* name) {
  const char* env = std::getenv("KV_SHARED_DATA");
  return std::string(env && *env ? env : KV_SHARED_DATA_DIR) + "/matrices/" + name;
}

/// Seven-point Laplacian on a k x k x k grid, compressed.
const ProtoSparse& laplacian3d(int k) {
  static std::map<int, std::unique_ptr<ProtoSparse>> cache;
  auto& slot = cache[k];
  if (!slot) {
    const int n = k * k * k;
    slot = std::make_unique<ProtoSparse>(n, n, ProtoSparse::Sparse);
    // Index distance to the next cell along x, y and z; for k = 22 these are 1, 22 and 484.
    const int step[3] = {1, k, k * k};
    for (int z = 0; z < k; ++z)
      for (int y = 0; y < k; ++y)
        for (int x = 0; x < k; ++x) {
          const int i = (z * k + y) * k + x;
          const int at[3] = {x, y, z};
          slot->addElement(i, i, 6.0);
          for (int a = 0; a < 3; ++a) {
            // An interior cell gets six neighbours, a corner cell three. Each coupling is added
            // once from either end, so the matrix is symmetric.
            if (at[a] > 0) slot->addElement(i, i - step[a], -1.0);
            if (at[a] + 1 < k) slot->addElement(i, i + step[a], -1.0);
          }
        }
    slot->compress();
  }
  return *slot;
}

// For example id k3d + 22 is the 22 x 22 x 22 grid with 10648 unknowns. A 2-D grid side therefore
// has to stay below this value.
constexpr int k3d = 10000;  // matrix ids from k3d on: 3-D grids of (id - k3d)^3 unknowns

/// 0..: Laplacian grid sizes (2-D below k3d, 3-D from it); -1 bcsstk01 (upper triangle of the
/// symmetric matrix); -2 west0067.
const ProtoSparse& matrix(int id) {
  // This test must precede the next one, because 3-D ids are positive too and would otherwise ask
  // for a huge 2-D grid.
  if (id >= k3d) return laplacian3d(id - k3d);
  if (id > 0) return laplacian(id);
  static std::map<int, std::unique_ptr<ProtoSparse>> cache;
  auto& slot = cache[id];
  if (!slot) {
    slot = std::make_unique<ProtoSparse>();
    slot->readFromCsv(KvString(dataPath(id == -1 ? "bcsstk01.txt" : "west0067.txt")));
    if (id == -1) {
      slot->transposeSelf();  // the file holds the lower triangle; the Cholesky path reads the upper
      slot->compress();
    }
  }
  return *slot;
}

void setLabel(benchmark::State& state, int id) {
  const ProtoSparse& A = matrix(id);
  state.SetLabel(id == -1   ? "bcsstk01"
                 : id == -2  ? "west0067"
                 : id >= k3d ? "3-D laplacian n=" + std::to_string(A.n())
                             : "laplacian n=" + std::to_string(A.n()));
}

/// CHOLMOD on the upper triangle of the compressed arrays, configured as the solver configures it
/// (nested dissection only, LL'): analysis (or a kept one), factorisation and one solve.
class DirectCholesky {
 public:
  // m_A only borrows the arrays of cc, so cc must outlive this object. CHOLMOD's struct has
  // non-const pointers, hence the casts, and m_A itself is never freed through CHOLMOD.
  explicit DirectCholesky(const CompressedColumns& cc) {
    cholmod_start(&m_c);
    // With nmethods at 1 CHOLMOD tries method[0] alone, so the wanted ordering is swapped into
    // that slot. cholmod_start has to run first, since it fills the method table.
    m_c.nmethods = 1;
    std::swap(m_c.method[0], m_c.method[3]);
    m_c.final_ll = 1;
    m_c.print = 0;
    m_A.nrow = m_A.ncol = static_cast<size_t>(cc.n);
    m_A.nzmax = cc.values.size();
    m_A.p = const_cast<int32_t*>(cc.colPtr.data());
    m_A.i = const_cast<int32_t*>(cc.rowIndex.data());
    m_A.x = const_cast<double*>(cc.values.data());
    // A positive stype makes CHOLMOD read the matrix as symmetric from its upper triangle and
    // ignore entries below the diagonal, so a full symmetric export works as well.
    m_A.stype = 1;
    m_A.itype = CHOLMOD_INT;
    m_A.xtype = CHOLMOD_REAL;
    m_A.dtype = CHOLMOD_DOUBLE;
    // Packed means the column pointers alone delimit each column, so the per-column count array
    // can stay null from the value-initialisation of m_A.
    m_A.sorted = m_A.packed = 1;
    m_b = cholmod_ones(m_A.nrow, 1, CHOLMOD_REAL, &m_c);
  }
  // cholmod_finish comes last because the other two calls need the workspace in m_c. Freeing a
  // null m_kept does nothing, which covers an object that never kept an analysis.
  ~DirectCholesky() {
    cholmod_free_factor(&m_kept, &m_c);
    cholmod_free_dense(&m_b, &m_c);
    cholmod_finish(&m_c);
  }
  // With keepAnalysis the first call analyses and stores the factor, and later calls only
  // refactorise it. Without it a new analysis is made and freed even if one is kept, so both modes
  // can alternate on one object.
  void solve(bool keepAnalysis) {
    cholmod_factor* L = keepAnalysis && m_kept ? m_kept : cholmod_analyze(&m_A, &m_c);
    // Fills L with numeric values in place; a kept L retains its ordering and symbolic structure,
    // which is what a later call saves.
    cholmod_factorize(&m_A, L, &m_c);
    cholmod_dense* x = cholmod_solve(CHOLMOD_A, L, m_b, &m_c);
    cholmod_free_dense(&x, &m_c);
    if (keepAnalysis)
      m_kept = L;
    else
      cholmod_free_factor(&L, &m_c);
  }

 private:
  cholmod_common m_c;
  cholmod_sparse m_A{};
  cholmod_dense* m_b = nullptr;
  cholmod_factor* m_kept = nullptr;
};

/// UMFPACK on the compressed arrays: analysis (or a kept one), factorisation and one solve.
class DirectLu {
 public:
  // cc is held by reference and read again in every solve, so it must outlive this object. The
  // right-hand side is all ones, as on the solver's side of the comparison.
  explicit DirectLu(const CompressedColumns& cc)
      : m_cc(cc), m_x(static_cast<size_t>(cc.n)), m_b(static_cast<size_t>(cc.m), 1.0) {}
  ~DirectLu() {
    if (m_kept) umfpack_di_free_symbolic(&m_kept);
  }
  void solve(bool keepAnalysis) {
    // Same scheme as DirectCholesky::solve: null here means an analysis has to be made, either to
    // be stored below or freed again.
    void* symbolic = keepAnalysis ? m_kept : nullptr;
    if (!symbolic)
      umfpack_di_symbolic(m_cc.m, m_cc.n, m_cc.colPtr.data(), m_cc.rowIndex.data(), m_cc.values.data(), &symbolic,
                          nullptr, nullptr);
    // The numeric factors are rebuilt and freed in each call; only the symbolic analysis can
    // survive.
    void* numeric = nullptr;
    umfpack_di_numeric(m_cc.colPtr.data(), m_cc.rowIndex.data(), m_cc.values.data(), symbolic, &numeric, nullptr,
                       nullptr);
    umfpack_di_solve(UMFPACK_A, m_cc.colPtr.data(), m_cc.rowIndex.data(), m_cc.values.data(), m_x.data(), m_b.data(),
                     numeric, nullptr, nullptr);
    umfpack_di_free_numeric(&numeric);
    if (keepAnalysis)
      m_kept = symbolic;
    else
      umfpack_di_free_symbolic(&symbolic);
  }

 private:
  const CompressedColumns& m_cc;
  std::vector<double> m_x, m_b;
  void* m_kept = nullptr;
};

void BM_SolverCholesky(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  const ProtoSparse& A = matrix(id);
  KvVector x(A.n()), b(A.n());
  for (KvSize i = 0; i < b.size(); ++i) b[i] = 1.0;
  qon_solver::Solver solver;
  // The fourth argument selects Cholesky; BM_SolverLU passes false in its place. The solver object
  // lives across all iterations.
  for (auto _ : state) solver.solveGeneric(A, x, b, true, nullptr, true);
  setLabel(state, id);
}

void BM_DirectCholmod(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  // The export is made outside the timed loop, and declared before direct so that it is destroyed
  // after it.
  const CompressedColumns cc = matrix(id).toCompressedColumns();
  DirectCholesky direct(cc);
  for (auto _ : state) direct.solve(false);
  setLabel(state, id);
}

void BM_SolverLU(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  const ProtoSparse& A = matrix(id);
  KvVector x(A.n()), b(A.n());
  for (KvSize i = 0; i < b.size(); ++i) b[i] = 1.0;
  qon_solver::Solver solver;
  for (auto _ : state) solver.solveGeneric(A, x, b, false, nullptr, true);
  setLabel(state, id);
}

void BM_DirectUmfpack(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  const CompressedColumns cc = matrix(id).toCompressedColumns();
  DirectLu direct(cc);
  for (auto _ : state) direct.solve(false);
  setLabel(state, id);
}

void BM_FactoriseCholesky(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  const ProtoSparse& A = matrix(id);
  qon_solver::Solver solver;
  for (auto _ : state) {
    // A new Factorisation per iteration keeps one result from serving the next; its construction
    // and destruction are part of the measured time.
    qon_solver::Factorisation f(&solver);
    f.setCholesky(true);
    solver.factorise(A, &f);
  }
  setLabel(state, id);
}

void BM_PartialInverseChol(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  const ProtoSparse& A = matrix(id);
  KvVector d(A.n());
  for (auto _ : state) qon_solver::partialInverseChol(A, d);
  setLabel(state, id);
}

/// 10^7 triplets over 7 * 10^6 distinct positions (30% duplicates), shuffled.
const std::vector<qon_solver::MatrixElement>& compressInput() {
  // The lambda runs once, on first use, so the cost of generating the list falls on the first
  // caller. The fixed seed gives each run of the same build the same list.
  static std::vector<qon_solver::MatrixElement> elements = [] {
    const int64_t total = 10000000, distinct = 7000000;
    const int n = 100000;
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> idx(0, n - 1);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    std::vector<qon_solver::MatrixElement> e;
    e.reserve(total);
    for (int64_t k = 0; k < distinct; ++k) e.emplace_back(idx(rng), idx(rng), val(rng));
    std::uniform_int_distribution<int64_t> pick(0, distinct - 1);
    // The last 3 million entries reuse the position of a random entry among the first 7 million
    // but carry a new value, so compress has sums to form. A position can be picked more than
    // once.
    for (int64_t k = distinct; k < total; ++k) e.emplace_back(e[pick(rng)].index(), val(rng));
    // Without the shuffle all the repeats would sit in the last 30% of the list.
    std::shuffle(e.begin(), e.end(), rng);
    return e;
  }();
  return elements;
}

void BM_Compress(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const auto& input = compressInput();
  for (auto _ : state) {
    // Compressing changes A in place, so each iteration needs a freshly filled matrix, and filling
    // it must stay out of the timing.
    state.PauseTiming();
    ProtoSparse A(100000, 100000, ProtoSparse::Sparse);
    for (const auto& e : input) A.addElement(e.row(), e.col(), e.value());
    state.ResumeTiming();
    A.compressWith(threads);
    benchmark::DoNotOptimize(A.elements().data());
  }
  state.SetLabel(threads == 1 ? "serial" : "parallel");
}

// Laplacian grids of 10^4, 10^5 and 10^6 unknowns (2-D), 10^4 and 10^5 (3-D), and the shipped
// matrices.
void symmetricCases(benchmark::internal::Benchmark* b) {
  // The unknowns come to 10000, 99856 and 1000000 in 2-D, and 10648 and 97336 in 3-D.
  b->Arg(100)->Arg(316)->Arg(1000)->Arg(k3d + 22)->Arg(k3d + 46)->Arg(-1)->Unit(benchmark::kMillisecond);
}
void luCases(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(316)->Arg(-2)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_SolverCholesky)->Apply(symmetricCases);
BENCHMARK(BM_DirectCholmod)->Apply(symmetricCases);
BENCHMARK(BM_SolverLU)->Apply(luCases);
BENCHMARK(BM_DirectUmfpack)->Apply(luCases);
BENCHMARK(BM_FactoriseCholesky)->Apply(symmetricCases);
BENCHMARK(BM_PartialInverseChol)->Apply(symmetricCases);
// The iteration count is fixed because each iteration first refills 10^7 elements untimed; left to
// choose, the library would repeat that until enough timed work had accumulated.
BENCHMARK(BM_Compress)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---------------------------------------------------------------------------------------------
// Paired comparisons

namespace {

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sums the CPU time of all threads in the process, so a parallel side can show more CPU than wall
// time.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::string loadAverage() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

// Takes a copy, so the caller's order is untouched. v must not be empty. {3, 1, 2} gives 2 and {4,
// 1, 3, 2} gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

/// One side of a comparison: prepare (untimed) then run (timed).
struct Side {
  std::string name;
  // May be empty, in which case compare goes straight to run.
  std::function<void()> prepare;
  std::function<void()> run;
};

struct Times {
  std::vector<double> cpu, wall;
};

/// Runs the sides in turn, the starting side rotating from repetition to repetition; prints the
/// medians of each side and their ratios to the first side.
void compare(const std::string& title, std::vector<Side> sides, int reps) {
  std::vector<Times> times(sides.size());
  const std::string loadBefore = loadAverage();
  for (int r = 0; r < reps; ++r)
    for (size_t k = 0; k < sides.size(); ++k) {
      // With four sides, repetition 0 runs 0, 1, 2, 3 and repetition 1 runs 1, 2, 3, 0, which
      // spreads slow drifts of the machine over the sides. times uses the same index, so samples
      // stay with their side.
      Side& side = sides[(k + static_cast<size_t>(r)) % sides.size()];
      Times& t = times[(k + static_cast<size_t>(r)) % sides.size()];
      if (side.prepare) side.prepare();
      const double c0 = cpuSeconds(), w0 = wallSeconds();
      side.run();
      t.cpu.push_back(cpuSeconds() - c0);
      t.wall.push_back(wallSeconds() - w0);
    }
  std::printf("%s  (%d repetitions, load average before %s, after %s)\n", title.c_str(), reps, loadBefore.c_str(),
              loadAverage().c_str());
  const double cpu0 = median(times[0].cpu), wall0 = median(times[0].wall);
  for (size_t k = 0; k < sides.size(); ++k) {
    const double cpu = median(times[k].cpu), wall = median(times[k].wall);
    std::printf("  %-34s cpu %10.2f ms  wall %10.2f ms", sides[k].name.c_str(), 1e3 * cpu, 1e3 * wall);
    // Above 1 means slower than the first side, so the order of the sides chooses the baseline.
    if (k > 0) std::printf("   x%.2f cpu  x%.2f wall", cpu / cpu0, wall / wall0);
    std::printf("\n");
  }
  std::fflush(stdout);
}

// The list compress sorted before it bucketed, as the reference: a stable sort by key (chunks
// sorted on threads and merged pairwise when parallel), then runs of equal keys summed.
bool keyLess(const qon_solver::MatrixElement& a, const qon_solver::MatrixElement& b) { return a.key() < b.key(); }

// Works in place: on return e is sorted by key, holds at most one element per key and has shrunk
// to fit.
void referenceCompress(std::vector<qon_solver::MatrixElement>& e, unsigned threads) {
  using qon_solver::MatrixElement;
  const size_t count = e.size();
  if (threads <= 1) {
    // Stability keeps equal keys in input order. The merges below preserve it too, so serial and
    // parallel runs add the same values in the same order and round alike.
    std::stable_sort(e.begin(), e.end(), keyLess);
  } else {
    std::vector<size_t> bounds(threads + 1);
    // Chunk k covers bounds[k] up to bounds[k + 1]: 10 elements on 4 threads give 0, 2, 5, 7, 10.
    // The chunks don't overlap, so the tasks need no lock.
    for (unsigned k = 0; k <= threads; ++k) bounds[k] = count * k / threads;
    std::vector<std::future<void>> tasks;
    for (unsigned k = 0; k < threads; ++k)
      tasks.push_back(std::async(std::launch::async, [&e, &bounds, k] {
        std::stable_sort(e.begin() + static_cast<long>(bounds[k]), e.begin() + static_cast<long>(bounds[k + 1]),
                         keyLess);
      }));
    for (auto& t : tasks) t.get();
    std::vector<MatrixElement> buffer(count);
    MatrixElement* src = e.data();
    MatrixElement* dst = buffer.data();
    // Each round halves the number of sorted runs, rounding up, until two bounds, hence one run,
    // remain: 4 runs become 2, then 1.
    while (bounds.size() > 2) {
      std::vector<size_t> next;
      tasks.clear();
      const size_t runs = bounds.size() - 1;
      for (size_t r = 0; r < runs; r += 2) {
        const size_t lo = bounds[r];
        next.push_back(lo);
        if (r + 1 < runs) {
          const size_t mid = bounds[r + 1], hi = bounds[r + 2];
          // Captures by value, because lo, mid and hi go out of scope before the task may have
          // finished.
          tasks.push_back(std::async(std::launch::async, [=] {
            std::merge(src + lo, src + mid, src + mid, src + hi, dst + lo, keyLess);
          }));
        } else {
          // A last run without a partner must still be copied, since the next round reads from
          // dst.
          std::copy(src + lo, src + bounds[r + 1], dst + lo);
        }
      }
      next.push_back(count);
      // All merges must be done before the swap, which turns their output into the next round's
      // input.
      for (auto& t : tasks) t.get();
      bounds.swap(next);
      std::swap(src, dst);
    }
    // After an odd number of rounds the result lies in buffer: 2 threads take one round and need
    // this copy, 4 take two and end in e.
    if (src != e.data()) std::copy(src, src + count, e.data());
  }
  size_t out = 0;
  // Sums each run of equal keys: keys 5, 5, 8 with values 0.25, 0.5, 1 become (5, 0.75) and (8,
  // 1). out never passes i, so writing doesn't overwrite unread elements.
  for (size_t i = 0; i < count;) {
    double sum = e[i].value();
    size_t j = i + 1;
    for (; j < count && e[j].key() == e[i].key(); ++j) sum += e[j].value();
    // Sums that nearly cancel are dropped, so a position present in the input can be absent from
    // the result.
    if (std::fabs(sum) >= ProtoSparse::kMergeThreshold) e[out++] = MatrixElement(e[i].index(), sum);
    i = j;
  }
  e.resize(out);
}

// Has no name for -2; runPairs supplies that one itself.
std::string caseName(int id) {
  const ProtoSparse& A = matrix(id);
  if (id == -1) return "bcsstk01 (n=48)";
  if (id >= k3d) return "3-D Laplacian n=" + std::to_string(A.n());
  return "2-D Laplacian n=" + std::to_string(A.n());
}

/// solveGeneric of a compressed builder (checks, export, factorisation, one solve) against the
/// factorisation library called directly on the export, each with a fresh and with a kept
/// analysis.
void compareSolves(const std::string& title, const ProtoSparse& A, bool cholesky, int reps) {
  // Both direct solvers borrow this export, so it must stay declared ahead of them.
  const CompressedColumns cc = A.toCompressedColumns();
  KvVector x(A.n()), b(A.m());
  for (KvSize i = 0; i < b.size(); ++i) b[i] = 1.0;
  // Lives through all samples, whereas the analysing side builds a new solver for each solve.
  qon_solver::Solver keeping;
  std::unique_ptr<DirectCholesky> directCholesky;
  std::unique_ptr<DirectLu> directLu;
  if (cholesky)
    directCholesky = std::make_unique<DirectCholesky>(cc);
  else
    directLu = std::make_unique<DirectLu>(cc);
  auto direct = [&](bool keep) { cholesky ? directCholesky->solve(keep) : directLu->solve(keep); };
  direct(true);  // the kept sides start with their analysis made
  keeping.solveGeneric(A, x, b, cholesky, nullptr, true);
  // Small systems are solved several times per sample, so that a sample lasts some 20 ms.
  const double w0 = wallSeconds();
  // One direct solve sets the repeat count: 0.5 ms gives 40 solves, 30 ms gives 1. The 1e-7 floor
  // prevents a division by zero, and the clamp caps tiny systems at 20000.
  direct(false);
  const int times = static_cast<int>(std::clamp(0.02 / std::max(wallSeconds() - w0, 1e-7), 1.0, 20000.0));
  // f is copied into the returned closure, because the argument is gone by the time compare runs
  // it.
  auto repeated = [times](std::function<void()> f) {
    return [times, f] {
      for (int k = 0; k < times; ++k) f();
    };
  };
  // The printed times cover a whole sample, not one solve; the ratios are unaffected because all
  // four sides repeat equally often.
  compare(title + (times > 1 ? ", " + std::to_string(times) + " solves per sample" : std::string()),
          {{"direct, analysing", nullptr, repeated([&] { direct(false); })},
           {"solveGeneric, analysing", nullptr, repeated([&] {
              qon_solver::Solver fresh;
              fresh.solveGeneric(A, x, b, cholesky, nullptr, true);
            })},
           {"direct, kept analysis", nullptr, repeated([&] { direct(true); })},
           {"solveGeneric, kept analysis", nullptr,
            repeated([&] { keeping.solveGeneric(A, x, b, cholesky, nullptr, true); })}},
          reps);
}

int runPairs(int reps, bool quick, const std::string& only) {
  const char* blas = std::getenv("OPENBLAS_NUM_THREADS");
  const char* omp = std::getenv("OMP_WAIT_POLICY");
  std::printf("OPENBLAS_NUM_THREADS=%s OMP_WAIT_POLICY=%s, load average %s\n", blas ? blas : "(unset)",
              omp ? omp : "(unset)", loadAverage().c_str());
  std::printf("medians; ratios are to the first line of each block\n\n");

  // Solves against the factorisation libraries called directly.
  if (only.empty() || only == "solve") {
    const std::vector<int> cholesky = quick ? std::vector<int>{100, -1} : std::vector<int>{-1, 100, 316, k3d + 22};
    for (int id : cholesky) compareSolves("Cholesky solve, " + caseName(id), matrix(id), true, reps);
    const std::vector<int> lu = quick ? std::vector<int>{100, -2} : std::vector<int>{-2, 100, 316};
    for (int id : lu) compareSolves("LU solve, " + (id == -2 ? std::string("west0067 (n=67)") : caseName(id)),
                                    matrix(id), false, reps);
    // Needed because the inverse section below is skipped only for "compress".
    if (only == "solve") return 0;
  }

  // Partial inverse (factorisation included) against one factorisation of the same matrix.
  const std::vector<int> ids = only == "compress" ? std::vector<int>{}
                               : quick            ? std::vector<int>{100, k3d + 22, -1}
                                                  : std::vector<int>{-1, 100, 316, k3d + 22, k3d + 32, k3d + 46};
  for (int id : ids) {
    const ProtoSparse& A = matrix(id);
    KvVector d(A.n());
    qon_solver::Solver solver;
    const int n = A.n();
    // Halves the repetitions for the largest case, but never below 3. The 46-cube has 97336
    // unknowns and 668656 entries and qualifies; the 316 grid has 99856 unknowns but only 498016
    // entries and does not.
    const int caseReps = n > 50000 && A.elements().size() > 500000 ? std::max(3, reps / 2) : reps;
    compare("partial inverse / factorisation, " + caseName(id),
            {{"factorise", nullptr,
              [&] {
                qon_solver::Factorisation f(&solver);
                f.setCholesky(true);
                solver.factorise(A, &f);
              }},
             {"partialInverseChol", nullptr, [&] { qon_solver::partialInverseChol(A, d); }}},
            caseReps);
  }

  if (only == "inverse") return 0;
  // Compress: 10^7 triplets, 30% duplicates, shuffled; the bucketed compress on 1 and 4 threads
  // and the sorting one it replaced.
  const auto& input = compressInput();
  // Filled element by element once; each repetition then starts from a copy of it.
  const ProtoSparse filled = [&input] {
    ProtoSparse A(100000, 100000, ProtoSparse::Sparse);
    for (const auto& e : input) A.addElement(e.row(), e.col(), e.value());
    return A;
  }();
  ProtoSparse work;
  std::vector<qon_solver::MatrixElement> list;
  // These run as the untimed prepare step. Without them, every repetition after the first would
  // compress a list that is already compressed.
  auto fresh = [&] { work = filled; };
  auto freshList = [&] { list.assign(input.begin(), input.end()); };
  compare("compress of 10^7 triplets (30% duplicates)",
          {{"compress, 1 thread", fresh, [&] { work.compressWith(1); }},
           {"compress, 4 threads", fresh, [&] { work.compressWith(4); }},
           {"sort and merge (before), 1 thread", freshList, [&] { referenceCompress(list, 1); }},
           {"sort and merge (before), 4 threads", freshList, [&] { referenceCompress(list, 4); }}},
          reps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool gbench = false, quick = false;
  int reps = 7;
  std::string only;
  for (int a = 1; a < argc; ++a) {
    if (std::strncmp(argv[a], "--benchmark", 11) == 0) gbench = true;
    // Text that is not a number reads as 0 and is raised to 1, so compare always has a sample to
    // take the median of.
    if (std::strncmp(argv[a], "--reps=", 7) == 0) reps = std::max(1, std::atoi(argv[a] + 7));
    if (std::strcmp(argv[a], "--quick") == 0) quick = true;
    if (std::strncmp(argv[a], "--only=", 7) == 0) only = argv[a] + 7;
  }
  if (!gbench) return runPairs(reps, quick, only);
  // Initialize removes the flags it knows from argv. Whatever is left counts as unrecognised, so
  // combining --reps, --quick or --only with a --benchmark_ flag ends with exit code 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
