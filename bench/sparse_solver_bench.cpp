// Sparse solver against CHOLMOD/UMFPACK called directly on the same compressed arrays, partial
// inverse against one factorisation, and serial against parallel compress.
// Run with OPENBLAS_NUM_THREADS set (e.g. 2) so both sides use the same BLAS threads.
#include <benchmark/benchmark.h>
#include <cholmod.h>
#include <umfpack.h>

#include <algorithm>
#include <cstdlib>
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
  static std::map<int, std::unique_ptr<ProtoSparse>> cache;
  auto& slot = cache[k];
  if (!slot) {
    const int n = k * k;
    slot = std::make_unique<ProtoSparse>(n, n, ProtoSparse::Sparse);
    for (int y = 0; y < k; ++y)
      for (int x = 0; x < k; ++x) {
        const int i = y * k + x;
        slot->addElement(i, i, 4.0);
        if (x > 0) slot->addElement(i, i - 1, -1.0);
        if (x + 1 < k) slot->addElement(i, i + 1, -1.0);
        if (y > 0) slot->addElement(i, i - k, -1.0);
        if (y + 1 < k) slot->addElement(i, i + k, -1.0);
      }
    slot->compress();
  }
  return *slot;
}

std::string dataPath(const char* name) {
  const char* env = std::getenv("KV_SHARED_DATA");
  return std::string(env && *env ? env : KV_SHARED_DATA_DIR) + "/matrices/" + name;
}

/// 0..: Laplacian grid sizes; -1 bcsstk01 (upper triangle of the symmetric matrix); -2 west0067.
const ProtoSparse& matrix(int id) {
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
  state.SetLabel(id == -1 ? "bcsstk01" : id == -2 ? "west0067" : "laplacian n=" + std::to_string(A.n()));
}

void BM_SolverCholesky(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  const ProtoSparse& A = matrix(id);
  KvVector x(A.n()), b(A.n());
  for (KvSize i = 0; i < b.size(); ++i) b[i] = 1.0;
  qon_solver::Solver solver;
  for (auto _ : state) solver.solveGeneric(A, x, b, true, nullptr, true);
  setLabel(state, id);
}

void BM_DirectCholmod(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  const CompressedColumns cc = matrix(id).toCompressedColumns();
  cholmod_common c;
  cholmod_start(&c);
  c.nmethods = 1;
  std::swap(c.method[0], c.method[3]);
  c.final_ll = 1;
  c.print = 0;
  cholmod_sparse A{};
  A.nrow = A.ncol = static_cast<size_t>(cc.n);
  A.nzmax = cc.values.size();
  A.p = const_cast<int32_t*>(cc.colPtr.data());
  A.i = const_cast<int32_t*>(cc.rowIndex.data());
  A.x = const_cast<double*>(cc.values.data());
  A.stype = 1;
  A.itype = CHOLMOD_INT;
  A.xtype = CHOLMOD_REAL;
  A.dtype = CHOLMOD_DOUBLE;
  A.sorted = A.packed = 1;
  cholmod_dense* b = cholmod_ones(A.nrow, 1, CHOLMOD_REAL, &c);
  for (auto _ : state) {
    cholmod_factor* L = cholmod_analyze(&A, &c);
    cholmod_factorize(&A, L, &c);
    cholmod_dense* x = cholmod_solve(CHOLMOD_A, L, b, &c);
    benchmark::DoNotOptimize(x);
    cholmod_free_dense(&x, &c);
    cholmod_free_factor(&L, &c);
  }
  cholmod_free_dense(&b, &c);
  cholmod_finish(&c);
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
  std::vector<double> x(static_cast<size_t>(cc.n)), b(static_cast<size_t>(cc.n), 1.0);
  for (auto _ : state) {
    void *symbolic = nullptr, *numeric = nullptr;
    umfpack_di_symbolic(cc.m, cc.n, cc.colPtr.data(), cc.rowIndex.data(), cc.values.data(), &symbolic, nullptr,
                        nullptr);
    umfpack_di_numeric(cc.colPtr.data(), cc.rowIndex.data(), cc.values.data(), symbolic, &numeric, nullptr, nullptr);
    umfpack_di_free_symbolic(&symbolic);
    umfpack_di_solve(UMFPACK_A, cc.colPtr.data(), cc.rowIndex.data(), cc.values.data(), x.data(), b.data(), numeric,
                     nullptr, nullptr);
    umfpack_di_free_numeric(&numeric);
    benchmark::DoNotOptimize(x.data());
  }
  setLabel(state, id);
}

void BM_FactoriseCholesky(benchmark::State& state) {
  const int id = static_cast<int>(state.range(0));
  const ProtoSparse& A = matrix(id);
  qon_solver::Solver solver;
  for (auto _ : state) {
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
    for (int64_t k = distinct; k < total; ++k) e.emplace_back(e[pick(rng)].index(), val(rng));
    std::shuffle(e.begin(), e.end(), rng);
    return e;
  }();
  return elements;
}

void BM_Compress(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const auto& input = compressInput();
  for (auto _ : state) {
    state.PauseTiming();
    ProtoSparse A(100000, 100000, ProtoSparse::Sparse);
    for (const auto& e : input) A.addElement(e.row(), e.col(), e.value());
    state.ResumeTiming();
    A.compressWith(threads);
    benchmark::DoNotOptimize(A.elements().data());
  }
  state.SetLabel(threads == 1 ? "serial" : "parallel");
}

// Laplacian grids of 10^4, 10^5 and 10^6 unknowns and the two shipped matrices.
void symmetricCases(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(316)->Arg(1000)->Arg(-1)->Unit(benchmark::kMillisecond);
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
BENCHMARK(BM_Compress)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
