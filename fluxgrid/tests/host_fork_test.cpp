// A host that links the general library itself and loads the field mapper, and through it the
// sparse solver: three copies of the general library in one process. Children are forked while
// the host's pool runs the solver's compress, the solver reports into the host's journaller and
// mappers scan; each child uses the host's pool, its journaller and the solver again.
//
// No thread of the parent runs OpenBLAS while it forks: OpenBLAS leaves its buffer allocator's lock
// as the fork found it, so a child could wait for ever for a lock a vanished thread held.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.h"
#include "fluxgrid/fluxgrid64.h"
#include "kvcommon/journaller.h"
#include "kvcommon/threadpool.h"
#include "kvcommon/threadpooltask.h"
#include "messages.h"
#include "qon_solver/library.h"
#include "qon_solver/solver.h"
#include "testmatrices.h"

namespace {

class ScanHandler : public KvGorvCallback {
 public:
  void onGorvScanDone(const KvDeviceIdArray*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
    m_cv.notify_all();
  }
  /// The deadline only catches a hang.
  bool waitForScan() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_done; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
};

/// A mapper of the field-mapper library scans (its own threads, its own pool) and goes.
bool scanWithAMapper() {
  KvGorv* mapper = KvGorv_construct();
  ScanHandler handler;
  KvGorv_addCallbackHandler(mapper, &handler, 1);
  const bool scanned = KvGorv_scanGorvDevices(mapper) && handler.waitForScan();
  return KvGorv_destruct(mapper) && scanned;
}

/// The solver's compress on a worker of the host's pool.
class CompressTask : public karvex::ThreadPoolTask {
 public:
  bool exec() override {
    qon_solver::ProtoSparse A(300, 300, qon_solver::ProtoSparse::Sparse);
    for (int64_t k = 0; k < 20000; ++k)
      A.addElement(static_cast<int32_t>(k * 7919 % 300), static_cast<int32_t>(k * 104729 % 300), 1.0);
    A.compress();
    return true;
  }
};

/// The given ordering without a permutation fails the Cholesky analysis: the solver reports it
/// through its sink, here the host's journaller, and solves by LU (OpenBLAS) instead.
void reportIntoTheJournal() {
  qon_solver::Solver zero(0);
  qon_solver::Factorisation f(&zero);
  f.setCholesky(true);
  zero.factorise(testing_sparse::fromDense(testing_sparse::laplacian2d(3)), &f);
}

}  // namespace

TEST(HostWithItsOwnGeneralLibrary, ChildrenForkedWhileTheLibrariesRunUseThemAgain) {
  const std::string path = ::testing::TempDir() + "host_fork_" + std::to_string(::getpid()) + ".log";
  Journaller::setDebugSink([](const std::string&) {});
  Journaller journal(KvString(path.c_str()), true, JLL_ALERT);
  qon_solver::setJournaller(&journal);
  gorvSetDebugLogger(&journal);
  ThreadPool pool;
  pool.setThreadCount(2);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!stop)
      if (!scanWithAMapper()) ++failures;
  });
  threads.emplace_back([&] {
    while (!stop) pool.waitForTask(pool.addTask(new CompressTask));
  });
  threads.emplace_back([&] {
    while (!stop) qon_solver::detail::emitMessage(JLL_ERROR, "parent message");
  });
  threads.emplace_back([&] {
    while (!stop) journal.log(JLL_ALERT, "host line");
  });

  for (int child = 0; child < 20; ++child) {
    // The fork hangs if two copies' fork handlers share a lock.
    const std::string ended = childprocess::inChild([&] {
      // Only this thread runs here: every copy's locks must be free.
      journal.log(JLL_ALERT, "child line");
      reportIntoTheJournal();
      pool.waitForTask(pool.addTask(new CompressTask));
      return 0;
    });
    if (ended != "exit code 0") {
      ADD_FAILURE() << "child " << child << ": " << ended;
      break;
    }
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  gorvSetDebugLogger(nullptr);
  qon_solver::setJournaller(nullptr);
  Journaller::setDebugSink(nullptr);
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[ERROR] qon_solver parent message"), std::string::npos);
  std::remove(path.c_str());
}

// A thread scans with mappers in a loop, each with its handler on its stack, when the forks come:
// the parent's queued scan must not run in the child, where that stack is reused by new threads.
// Each child scans with a mapper of its own.
TEST(HostWithItsOwnGeneralLibrary, ChildrenForkedWhileAMapperScansScanWithTheirOwn) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread scanner([&] {
    while (!stop)
      if (!scanWithAMapper()) ++failures;
  });
  for (int child = 0; child < 40; ++child) {
    const std::string ended = childprocess::inChild([] { return scanWithAMapper() ? 0 : 2; });
    if (ended != "exit code 0") {
      ADD_FAILURE() << "child " << child << ": " << ended;
      break;
    }
  }
  stop = true;
  scanner.join();
  EXPECT_EQ(failures.load(), 0);
}
