// The helper threads of compress: how many it starts, and what happens when a start fails.
// Thread starts are counted (and made to fail) by interposing pthread_create, through which every
// std::thread and std::async thread of the process starts.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "kvcommon/threadpool.h"
#include "kvcommon/threadpooltask.h"
#include "parallelsort.h"
#include "qon_solver/protosparse.h"

using qon_solver::MatrixElement;
using qon_solver::ProtoSparse;

namespace {

std::atomic<bool> g_watching{false};
std::atomic<int> g_starts{0};   // starts seen while watching
std::atomic<int> g_failed{0};   // starts refused while watching
std::atomic<int> g_failFrom{0};  // while watching, starts from this one on (1-based) fail; 0: none
std::atomic<int> g_failUntil{0};  // ... up to this one; 0: no end

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (g_watching.load()) {
    const int n = g_starts.fetch_add(1) + 1;
    const int from = g_failFrom.load(), until = g_failUntil.load();
    if (from > 0 && n >= from && (until == 0 || n <= until)) {
      g_failed.fetch_add(1);
      return EAGAIN;
    }
  }
  return real(thread, attr, start, arg);
}

namespace {

/// Counts (and fails, as set) the thread starts of the calling scope.
struct WatchStarts {
  explicit WatchStarts(int failFrom = 0, int failUntil = 0) {
    g_starts = 0;
    g_failed = 0;
    g_failFrom = failFrom;
    g_failUntil = failUntil;
    g_watching = true;
  }
  ~WatchStarts() {
    g_watching = false;
    g_failFrom = 0;
    g_failUntil = 0;
  }
  int starts() const { return g_starts.load(); }
  int failed() const { return g_failed.load(); }
};

/// Runs work on a thread of its own and ends the process with a message when it has not returned
/// within the time: a hang fails at once instead of waiting for the test runner's time-out. An
/// exception fails the test and ends the work.
void withinSeconds(int seconds, const std::function<void()>& work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([done, work] {
    try {
      work();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }).detach();
  if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "the call did not return within %d s: it hangs\n", seconds);
    std::fflush(stderr);
    std::_Exit(1);
  }
  try {
    finished.get();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "exception: " << e.what();
  }
}

/// count shuffled triplets of an m x n matrix with duplicates.
std::vector<MatrixElement> triplets(size_t count, int32_t m, int32_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int32_t> row(0, m - 1), col(0, n - 1);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::vector<MatrixElement> e;
  e.reserve(count);
  while (e.size() < count) {
    e.emplace_back(row(rng), col(rng), value(rng));
    if (e.size() % 3 == 0) e.emplace_back(e[e.size() / 2].index(), value(rng));
  }
  return e;
}

ProtoSparse matrixOf(const std::vector<MatrixElement>& e, int32_t m, int32_t n) {
  ProtoSparse A(m, n, ProtoSparse::Sparse);
  for (const MatrixElement& t : e) A.addElement(t.row(), t.col(), t.value());
  return A;
}

void expectSameList(const std::vector<MatrixElement>& a, const std::vector<MatrixElement>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    ASSERT_EQ(a[k].key(), b[k].key()) << k;
    ASSERT_EQ(std::bit_cast<uint64_t>(a[k].value()), std::bit_cast<uint64_t>(b[k].value())) << k;
  }
}

}  // namespace

// A helper that cannot be started leaves its share to the threads that did start: compress
// returns the serial result, and no started thread is left waiting for the missing one. Both ways
// compress goes: the bucketed passes (one team meeting at a barrier) and, for a list with indices
// outside the matrix, the chunked sort and pairwise merges.
TEST(CompressThreads, AFailedHelperStartLeavesItsShareToTheOthers) {
  const int32_t m = 3000, n = 3000;
  const std::vector<MatrixElement> input = triplets(200000, m, n, 11);
  ProtoSparse reference = matrixOf(input, m, n);
  reference.compressWith(1);
  std::vector<MatrixElement> outside = input;
  outside[5].set(m + 5, 2, 1.0);
  std::vector<MatrixElement> outsideReference = outside;
  outsideReference.resize(qon_solver::detail::sortAndSum(outsideReference.data(), outsideReference.size(), m, n, 1,
                                                         ProtoSparse::kMergeThreshold));

  struct Failure {
    const char* name;
    int from, until;
  };
  const Failure failures[] = {
      {"the first start fails", 1, 1},
      {"the second start fails", 2, 2},
      {"every start from the second on fails", 2, 0},
      {"every start fails", 1, 0},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    {
      SCOPED_TRACE("bucketed");
      ProtoSparse A = matrixOf(input, m, n);
      int failed = 0;
      withinSeconds(30, [&] {
        WatchStarts watch(f.from, f.until);
        A.compressWith(4);
        failed = watch.failed();
      });
      EXPECT_GE(failed, 1);
      expectSameList(A.elements(), reference.elements());
    }
    {
      SCOPED_TRACE("sorted and merged");
      std::vector<MatrixElement> list = outside;
      int failed = 0;
      withinSeconds(30, [&] {
        WatchStarts watch(f.from, f.until);
        list.resize(qon_solver::detail::sortAndSum(list.data(), list.size(), m, n, 4, ProtoSparse::kMergeThreshold));
        failed = watch.failed();
      });
      EXPECT_GE(failed, 1);
      expectSameList(list, outsideReference);
    }
  }
}

namespace {

/// Compresses a copy of the matrix on a pool worker, counting the threads that starts.
class CompressTask : public karvex::ThreadPoolTask {
 public:
  CompressTask(const ProtoSparse& A, unsigned threads, int& starts, std::vector<MatrixElement>& result)
      : m_A(A), m_threads(threads), m_starts(starts), m_result(result) {}
  bool exec() override {
    WatchStarts watch;
    m_A.compressWith(m_threads);
    m_starts = watch.starts();
    m_result = m_A.elements();
    return true;
  }

 private:
  ProtoSparse m_A;
  unsigned m_threads;
  int& m_starts;
  std::vector<MatrixElement>& m_result;
};

}  // namespace

// A pool already runs one task per core: compress inside a pool task stays on the worker's
// thread, whether it picks its thread count itself or is given one. Elsewhere it starts helpers.
TEST(CompressThreads, ACompressInsideAPoolTaskStartsNoHelpers) {
  const int32_t m = 3000, n = 3000;
  const ProtoSparse A = matrixOf(triplets(200000, m, n, 12), m, n);
  ProtoSparse reference = A;
  reference.compressWith(1);

  ThreadPool pool;
  pool.setThreadCount(2);
  for (unsigned threads : {0u, 4u}) {
    SCOPED_TRACE(threads);
    int starts = -1;
    std::vector<MatrixElement> inTask;
    pool.waitForTask(pool.addTask(new CompressTask(A, threads, starts, inTask)));
    EXPECT_EQ(starts, 0);
    expectSameList(inTask, reference.elements());

    ProtoSparse here = A;
    {
      WatchStarts watch;
      here.compressWith(threads);
      if (threads == 4 || std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(watch.starts(), 0);
      }
    }
    expectSameList(here.elements(), reference.elements());
  }
}
