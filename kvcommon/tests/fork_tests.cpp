// A child forked at any moment uses the library: its locks are free there and nothing waits for
// the parent's other threads, which the child does not have. The parent forks while its threads
// keep the component, the pool and the journaller busy; each child uses them and exits with 0.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.h"
#include "kvcommon/callbackcalls.h"
#include "kvcommon/journaller.h"
#include "kvcommon/kernelthreads.h"
#include "kvcommon/threadpool.h"
#include "pooltasks.h"

extern "C" {
int openblas_get_num_threads(void);
void openblas_set_num_threads(int);
}

using karvex::CallOutcome;
using karvex::CallRegistry;
using karvex::CallRegistryBase;


namespace {

// Forks per test.
const int kForks = 30;
const int kPoolForks = 10;

/// Threads running work in a loop until the object goes.
class Busy {
 public:
  Busy(int threads, const std::function<void(int)>& work) {
    for (int i = 0; i < threads; ++i)
      m_threads.emplace_back([this, work, i] {
        while (!m_stop) work(i);
      });
  }
  ~Busy() {
    m_stop = true;
    for (std::thread& t : m_threads) t.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

using childprocess::inChild;

struct Handler {};

}  // namespace

// The busy threads are inside calls, reserve calls and wait for calls of the shared handler when
// the fork comes: the child removes it without waiting for them, and uses a registry of its own,
// with a call on a thread of its own that a removal waits for.
TEST(Fork, AChildUsesTheCallbackCalls) {
  CallRegistry<Handler> shared;
  Handler everyone;
  shared.add(&everyone);
  std::vector<Handler> own(4);
  Busy busy(4, [&](int i) {
    {
      CallRegistryBase::Call call(shared, &everyone);
      CallRegistryBase::Reservation queued = shared.reserve(&everyone);
      CallRegistryBase::Call reserved(std::move(queued));
    }
    shared.add(&own[i]);
    { CallRegistryBase::Call call(shared, &own[i]); }
    shared.remove(&own[i]);
    shared.waitForCalls(&everyone);
  });
  for (int n = 0; n < kForks; ++n)
    ASSERT_EQ(inChild([&] {
                if (shared.remove(&everyone) != CallOutcome::Done) return 2;
                if (shared.clear() != CallOutcome::Done) return 3;
                CallRegistry<Handler> mine;
                Handler h;
                mine.add(&h);
                std::atomic<bool> inside{false}, ended{false};
                std::thread caller([&] {
                  CallRegistryBase::Call call(mine, &h);
                  inside = true;
                  while (mine.contains(&h)) std::this_thread::yield();
                  ended = true;
                });
                while (!inside) std::this_thread::yield();
                const CallOutcome removed = mine.remove(&h);
                const bool waited = ended;
                caller.join();
                return removed == CallOutcome::Done && waited ? 0 : 4;
              }),
              "exit code 0")
        << "fork " << n;
}

// Workers hold tasks (and OpenBLAS serial), parked tasks wait behind them and adders wait for
// theirs when the fork comes: in the child the pool and the process's pool run new tasks, release
// the waits of the tasks the vanished workers held, keep no hold of theirs, and can be destroyed.
TEST(Fork, AChildUsesAndDestroysAPool) {
  openblas_set_num_threads(3);
  auto* pool = new ThreadPool();
  pool->setThreadCount(4);
  ThreadPool* processPool = ThreadPool::instance();
  ASSERT_NE(processPool, nullptr);
  std::atomic<int> lastRunning{0};
  auto busy = std::make_unique<Busy>(4, [&](int i) {
    ThreadPool* p = i % 2 ? pool : processPool;
    const int running = p->addTask(new pooltest::FunctionTask([&] {
      for (int n = 0; n < 2000; ++n) std::atomic_signal_fence(std::memory_order_seq_cst);
    }));
    lastRunning = running;
    const int parked = p->addTask(new pooltest::FunctionTask([] {}), running);
    p->waitForTask(parked);
  });
  for (int n = 0; n < kPoolForks; ++n)
    ASSERT_EQ(inChild([&] {
                if (karvex::serialBlasHolds() != 0) return 2;
                if (openblas_get_num_threads() != 3) return 3;
                pool->waitForTask(lastRunning);  // held by a vanished worker, or done
                for (ThreadPool* p : {pool, processPool}) {
                  std::atomic<bool> ran{false};
                  p->waitForTask(p->addTask(new pooltest::FunctionTask([&] { ran = true; })));
                  if (!ran) return 4;
                }
                delete pool;
                return 0;
              }),
              "exit code 0")
        << "fork " << n;
  busy.reset();
  delete pool;
}

namespace {

/// Counts its runs and its deletion.
class CountedTask : public karvex::ThreadPoolTask {
 public:
  CountedTask(std::atomic<int>& ran, std::atomic<int>& deleted) : m_ran(ran), m_deleted(deleted) {}
  ~CountedTask() override { ++m_deleted; }
  bool exec() override {
    ++m_ran;
    return true;
  }

 private:
  std::atomic<int>& m_ran;
  std::atomic<int>& m_deleted;
};

}  // namespace

// The only worker holds a task when the fork comes, one task is queued and one parked behind it:
// they are the parent's work, which may call into objects on the stacks of threads the child does
// not have. In the child both complete without running and are deleted, and new work runs.
TEST(Fork, AChildRunsNoneOfTheParentsQueuedTasks) {
  ThreadPool pool;
  pool.setThreadCount(1);
  std::atomic<bool> holding{false}, release{false};
  std::atomic<int> ran{0}, deleted{0};
  const int held = pool.addTask(new pooltest::FunctionTask([&] {
    holding = true;
    while (!release) std::this_thread::yield();
  }));
  while (!holding) std::this_thread::yield();
  const int queued = pool.addTask(new CountedTask(ran, deleted));
  const int parked = pool.addTask(new CountedTask(ran, deleted), held);
  EXPECT_EQ(inChild([&] {
              std::atomic<bool> mine{false};
              pool.waitForTask(pool.addTask(new pooltest::FunctionTask([&] { mine = true; })));
              pool.waitForTask(queued);
              pool.waitForTask(parked);
              if (!mine) return 2;
              if (ran != 0) return 3;
              return deleted == 2 ? 0 : 4;
            }),
            "exit code 0");
  release = true;  // the pool's destructor waits for the held task
  pool.waitForTask(queued);
  pool.waitForTask(parked);
  EXPECT_EQ(ran.load(), 2);
}

// Lines are logged to a file and the debugger output from several threads, and the file moved,
// when the fork comes: the child logs, moves the file, and the line is there.
TEST(Fork, AChildLogs) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kv_fork_journal_" + std::to_string(getpid()));
  fs::create_directories(dir);
  Journaller::setDebugSink([](const std::string&) {});
  Journaller journal((dir / "a.log").string().c_str(), true, JLL_TRACE);
  std::atomic<int> moves{0};
  auto busy = std::make_unique<Busy>(4, [&](int i) {
    // At a pace, so that the file each move copies stays small.
    if (i == 0) {
      journal.moveLogFile((dir / (++moves % 2 ? "b.log" : "a.log")).string().c_str(), true, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      journal.log(JLL_ALERT, "busy " + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  for (int n = 0; n < kForks; ++n)
    ASSERT_EQ(inChild([&] {
                // Away from the files the parent's threads go on moving first.
                const std::string mine = (dir / ("child" + std::to_string(n))).string();
                journal.moveLogFile((mine + "a.log").c_str(), true, false);
                journal.log(JLL_ALERT, "the child's line");
                const fs::path moved = mine + "b.log";
                journal.moveLogFile(moved.string().c_str(), true, true);
                journal.log(JLL_ALERT, "moved");  // flushes the copied lines
                Journaller own((dir / ("own" + std::to_string(n) + ".log")).string().c_str(), true, JLL_TRACE);
                own.log(JLL_ALERT, "a new journaller's line");
                std::ifstream in(moved);
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                return text.find("the child's line") != std::string::npos ? 0 : 2;
              }),
              "exit code 0")
        << "fork " << n;
  busy.reset();
  Journaller::setDebugSink(nullptr);
  fs::remove_all(dir);
}
