// Library numerics against the direct OpenBLAS/LAPACKE calls and Eigen's fixed-size types.
// Run with OPENBLAS_NUM_THREADS set (e.g. 1) so both sides use the same threads.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <lapacke.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <random>

#include "kvcommon/matrix.h"
#include "kvcommon/quaternion.h"

namespace {

// The same seed and shape give the same matrix on every call, so the library benchmark and its
// direct counterpart work on equal operands. Entries lie in [-1, 1).
karvex::Matrix randomMatrix(KvSize rows, KvSize cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  karvex::Matrix m(rows, cols);
  for (KvSize i = 0; i < rows; ++i)
    for (KvSize j = 0; j < cols; ++j) m(i, j) = dist(gen);
  return m;
}

karvex::Matrix spd(KvSize n) {
  const karvex::Matrix b = randomMatrix(n, n, 3);
  karvex::Matrix a(n, n);
  a.setProductABt(b, b);
  // b times its transpose has no negative eigenvalues; adding n to the diagonal lifts them all to
  // about n or more, 500 for the matrix used here. The factorisation therefore cannot fail on a
  // pivot that is not positive.
  for (KvSize i = 0; i < n; ++i) a(i, i) += static_cast<double>(n);
  return a;
}

// ---- 512 x 512 products ----
void BM_Product512_Library(benchmark::State& state) {
  const karvex::Matrix a = randomMatrix(512, 512, 1), b = randomMatrix(512, 512, 2);
  karvex::Matrix c(512, 512);
  for (auto _ : state) {
    c.setProduct(a, b);
    // Makes the result count as used, so the compiler cannot drop the product.
    benchmark::DoNotOptimize(c.data());
  }
}
void BM_Product512_OpenBLAS(benchmark::State& state) {
  const karvex::Matrix a = randomMatrix(512, 512, 1), b = randomMatrix(512, 512, 2);
  karvex::Matrix c(512, 512);
  for (auto _ : state) {
    // The leading dimensions of 512 rely on rows lying back to back in data(). The final factor
    // 0.0 makes dgemm overwrite c instead of adding to the previous iteration's result.
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 512, 512, 512, 1.0, a.data(), 512, b.data(), 512, 0.0,
                c.data(), 512);
    benchmark::DoNotOptimize(c.data());
  }
}
void BM_ProductABt512_Library(benchmark::State& state) {
  const karvex::Matrix a = randomMatrix(512, 512, 1), b = randomMatrix(512, 512, 2);
  karvex::Matrix c(512, 512);
  for (auto _ : state) {
    c.setProductABt(a, b);
    benchmark::DoNotOptimize(c.data());
  }
}
void BM_ProductABt512_OpenBLAS(benchmark::State& state) {
  const karvex::Matrix a = randomMatrix(512, 512, 1), b = randomMatrix(512, 512, 2);
  karvex::Matrix c(512, 512);
  for (auto _ : state) {
    // CblasTrans on the second operand gives a times b transposed, the counterpart of
    // setProductABt.
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 512, 512, 512, 1.0, a.data(), 512, b.data(), 512, 0.0,
                c.data(), 512);
    benchmark::DoNotOptimize(c.data());
  }
}

// ---- 500 x 500 Cholesky (the copy back into the work matrix is part of both sides) ----
void BM_Cholesky500_Library(benchmark::State& state) {
  const karvex::Matrix a = spd(500);
  karvex::Matrix w(500, 500);
  for (auto _ : state) {
    w.setBlock(a, 0, 0, 500, 500, 0, 0);
    benchmark::DoNotOptimize(w.setCholesky(true));
  }
}
void BM_Cholesky500_LAPACKE(benchmark::State& state) {
  const karvex::Matrix a = spd(500);
  karvex::Matrix w(500, 500);
  for (auto _ : state) {
    // dpotrf overwrites w with the factor, so every iteration needs a fresh copy of a; without it
    // the second round would factor the first one's result.
    w.setBlock(a, 0, 0, 500, 500, 0, 0);
    // For row-major input LAPACKE transposes into a column-major work array and back, and that
    // cost is part of this side's time.
    benchmark::DoNotOptimize(LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', 500, w.data(), 500));
  }
}

// ---- small fixed sizes against Eigen ----
template <KvSize N>
void BM_SmallProduct_Library(benchmark::State& state) {
  karvex::MatrixF<N, N> a, b, c;
  // Copies the random values into the fixed-size matrix, outside the timed loop.
  a.setBlock(randomMatrix(N, N, 1), 0, 0, N, N, 0, 0);
  b.setBlock(randomMatrix(N, N, 2), 0, 0, N, N, 0, 0);
  for (auto _ : state) {
    c.setProduct(a, b);
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
}
template <int N>
void BM_SmallProduct_Eigen(benchmark::State& state) {
  using M = Eigen::Matrix<double, N, N, Eigen::RowMajor>;
  // Eigen draws its own random values, so the operands differ from the library side's; the work of
  // a dense product does not depend on them.
  M a = M::Random(), b = M::Random(), c;
  for (auto _ : state) {
    // Exposes the operands' addresses. Together with ClobberMemory this makes the compiler assume
    // they may have changed, so it cannot compute the product once and reuse it.
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    // noalias lets Eigen write straight into c; a plain assignment would allow for overlap and go
    // through a temporary.
    c.noalias() = a * b;
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
}
template <KvSize N>
void BM_SmallInverse_Library(benchmark::State& state) {
  karvex::MatrixF<N, N> a, c;
  a.setBlock(randomMatrix(N, N, 1), 0, 0, N, N, 0, 0);
  // Moves the diagonal from [-1, 1) to [1, 3), away from zero, to keep the matrix well away from
  // singular in practice.
  for (KvSize i = 0; i < N; ++i) a(i, i) += 2.0;
  for (auto _ : state) {
    c.setInverseOf(a);
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
}
template <int N>
void BM_SmallInverse_Eigen(benchmark::State& state) {
  using M = Eigen::Matrix<double, N, N, Eigen::RowMajor>;
  // The same shift of the diagonal as on the library side.
  M a = M::Random() + 2.0 * M::Identity(), c;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.data());
    c = a.inverse();
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
}
void BM_QuaternionProduct_Library(benchmark::State& state) {
  karvex::Quaternion p(0.5, 0.5, 0.5, 0.5), q(0.8, 0.6, 0, 0), r;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&p);
    benchmark::DoNotOptimize(&q);
    r.setProduct(p, q);
    benchmark::DoNotOptimize(&r);
  }
}
void BM_QuaternionProduct_Eigen(benchmark::State& state) {
  // Eigen's constructor takes w first. Both inputs have length one (0.8 and 0.6 square to 0.64 +
  // 0.36), and p * q is (0.1, 0.7, 0.7, 0.1). The result never feeds back into the inputs, so no
  // rounding builds up over the iterations.
  Eigen::Quaterniond p(0.5, 0.5, 0.5, 0.5), q(0.8, 0.6, 0, 0), r;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&p);
    benchmark::DoNotOptimize(&q);
    r = p * q;
    benchmark::DoNotOptimize(&r);
  }
}

}  // namespace

// Each library benchmark is registered right before its counterpart, so the two appear on
// neighbouring lines of the report.
BENCHMARK(BM_Product512_Library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Product512_OpenBLAS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProductABt512_Library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProductABt512_OpenBLAS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cholesky500_Library)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cholesky500_LAPACKE)->Unit(benchmark::kMillisecond);
// The small sizes keep the default unit, nanoseconds, as one operation is far too short for
// milliseconds.
BENCHMARK(BM_SmallProduct_Library<3>);
BENCHMARK(BM_SmallProduct_Eigen<3>);
BENCHMARK(BM_SmallProduct_Library<4>);
BENCHMARK(BM_SmallProduct_Eigen<4>);
BENCHMARK(BM_SmallInverse_Library<3>);
BENCHMARK(BM_SmallInverse_Eigen<3>);
BENCHMARK(BM_SmallInverse_Library<4>);
BENCHMARK(BM_SmallInverse_Eigen<4>);
BENCHMARK(BM_QuaternionProduct_Library);
BENCHMARK(BM_QuaternionProduct_Eigen);
BENCHMARK_MAIN();
