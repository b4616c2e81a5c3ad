// Children forked while the parent's threads analyse (the ordering turn), report messages (the
// sink) and compress large lists (the kept work buffer): each child finds the library's locks free
// and solves on its own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.h"
#include "qon_solver/library.h"
#include "qon_solver/solver.h"
#include "testmatrices.h"

using qon_solver::ProtoSparse;
using qon_solver::Solver;


namespace {

/// Solves A x = b with nested dissection (an analysis in the ordering turn); the largest residual.
double solveResidual(const testing_sparse::Dense& D, bool cholesky) {
  const ProtoSparse A = testing_sparse::fromDense(D);
  std::vector<double> b(static_cast<size_t>(D.m));
  for (size_t i = 0; i < b.size(); ++i) b[i] = std::sin(0.3 + static_cast<double>(i));
  Solver solver(Solver::FACT_BIG);
  KvVector x(b.size()), bv(b.size(), b.data());
  solver.solveGeneric(A, x, bv, cholesky, nullptr, true);
  const std::vector<double> r = testing_sparse::multiply(D, std::vector<double>(x.data(), x.data() + x.size()));
  double worst = 0;
  for (size_t i = 0; i < b.size(); ++i) worst = std::max(worst, std::fabs(r[i] - b[i]));
  return worst;
}

/// A list of that many elements, compressed: it asks for the kept work buffer, and one of over
/// 8 MiB (550,000 elements) gives its own back.
void compress(int64_t elements) {
  ProtoSparse A(1000, 1000, ProtoSparse::Sparse);
  for (int64_t k = 0; k < elements; ++k)
    A.addElement(static_cast<int32_t>(k * 7919 % 1000), static_cast<int32_t>(k * 104729 % 1000), 1.0 + k % 5);
  A.compress();
}

/// A factorisation the library reports on: the given ordering without a permutation fails the
/// Cholesky analysis, whose message goes through the sink.
void reportThroughTheSink() {
  Solver zero(0);
  qon_solver::Factorisation f(&zero);
  f.setCholesky(true);
  zero.factorise(testing_sparse::fromDense(testing_sparse::laplacian2d(3)), &f);
}

}  // namespace

TEST(ForkedChildren, SolveWhileTheParentsThreadsHoldTheLibrarysLocks) {
  std::atomic<int> sunk{0};
  qon_solver::setMessageSink([&](int, const std::string&) { ++sunk; });
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop) solveResidual(testing_sparse::laplacian2d(12), true);
  });
  threads.emplace_back([&] {
    while (!stop) reportThroughTheSink();
  });
  threads.emplace_back([&] {
    while (!stop) compress(550000);
  });
  for (int child = 0; child < 60; ++child) {
    const std::string ended = childprocess::inChild([] {
      // Only this thread runs here: every lock the parent's threads held at the fork must be free.
      qon_solver::setMessageSink([](int, const std::string&) {});
      reportThroughTheSink();
      compress(5000);
      const bool solved = solveResidual(testing_sparse::laplacian2d(6), true) < 1e-9 &&
                          solveResidual(testing_sparse::unsymmetricDominant(40, 0.1, 2), false) < 1e-9;
      return solved ? 0 : 3;
    });
    if (ended != "exit code 0") {
      ADD_FAILURE() << "child " << child << ": " << ended;
      break;
    }
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  qon_solver::setMessageSink(nullptr);
  EXPECT_GT(sunk.load(), 0);
}
