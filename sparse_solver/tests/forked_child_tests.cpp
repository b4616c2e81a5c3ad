// Children forked while the parent's threads analyse (the ordering turn), report messages (the
// sink) and compress large lists (the kept work buffer): each child finds the library's locks free
// and solves on its own. Their own program, with sanitizer options of its own.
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

#include "qon_solver/library.h"
#include "qon_solver/solver.h"
#include "testmatrices.h"

using qon_solver::ProtoSparse;
using qon_solver::Solver;

// ThreadSanitizer lets the children start threads. This AddressSanitizer leaves its allocator's
// locks as the fork found them, so an allocation in a child may wait for ever for a thread the
// child does not have; without the quarantine, which takes them on most frees, that is rare
// enough not to be met.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"; }

namespace {

/// In a child: ThreadSanitizer still counts the parent's threads, and a thread started on one of
/// their stacks, which glibc keeps for reuse, would share an id with one. Larger stacks are new.
void freshThreadStacks() {
#if defined(__SANITIZE_THREAD__)
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{64} << 20);
  pthread_setattr_default_np(&attr);
#endif
}

/// How the forked child ended: "exit code N", or how it failed; a child still running after a
/// minute hangs and is killed.
std::string endOf(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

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
    const pid_t pid = fork();
    if (pid == -1) {
      ADD_FAILURE() << "no child";
      break;
    }
    if (pid == 0) {
      // Only this thread runs here: every lock the parent's threads held at the fork must be free.
      freshThreadStacks();
      qon_solver::setMessageSink([](int, const std::string&) {});
      reportThroughTheSink();
      compress(5000);
      const bool solved = solveResidual(testing_sparse::laplacian2d(6), true) < 1e-9 &&
                          solveResidual(testing_sparse::unsymmetricDominant(40, 0.1, 2), false) < 1e-9;
      _exit(solved ? 0 : 3);
    }
    const std::string ended = endOf(pid);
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
