// Idle workers: every task of a burst reaches a worker, so that they all run at the same time,
// whatever the idle workers were doing when it came; an idle pool sleeps until work arrives,
// without holding the math kernels serial.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvcommon/kernelthreads.h"
#include "kvcommon/threadpool.h"
#include "pooltasks.h"

namespace {

using CallTask = pooltest::FunctionTask;
using Clock = std::chrono::steady_clock;
using pooltest::eventually;

/// Adds n tasks back to back; each holds its worker until every task of the burst runs. True when
/// they all ran at the same time; false when one of them was still not running at the deadline
/// (its wake-up was lost: nothing in the pool wakes a worker later).
bool burstRunsTogether(ThreadPool& pool, int n) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, together = 0;
  std::vector<int> ids;
  for (int i = 0; i < n; ++i)
    ids.push_back(pool.addTask(new CallTask([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++running;
      changed.notify_all();
      if (changed.wait_for(lock, pooltest::kHangDeadline, [&] { return running == n; })) ++together;
    })));
  for (int id : ids) pool.waitForTask(id);
  return together == n;
}

}  // namespace

TEST(ThreadPoolWakeUp, EveryTaskOfABurstRunsAtTheSameTimeWhateverTheIdleWorkersDo) {
  // As many tasks as workers, each holding its worker until all of them run: every idle worker
  // must be woken for the burst, whether the workers were asleep, one spinning or all spinning
  // when it came. How soon they start is measured by bench/runtime_bench.
  const int workers = 4;
  const int forever = INT_MAX;  // spin looks: the worker keeps spinning until work comes
  enum class Idle { Asleep, OneSpinning, AllSpinning };
  const struct {
    const char* name;
    Idle idle;
  } cases[] = {{"workers asleep", Idle::Asleep}, {"one worker spinning", Idle::OneSpinning},
               {"all workers spinning", Idle::AllSpinning}};
  for (const auto& c : cases)
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      ThreadPool pool;
      pool.setThreadCount(workers);
      if (c.idle == Idle::AllSpinning) pool.setIdleSpinForTesting(forever);
      // Every worker runs a task and they all go idle at the same moment.
      ASSERT_TRUE(burstRunsTogether(pool, workers));
      auto idleAre = [&](int spinning, int sleeping) {
        return eventually([&] {
          const ThreadPool::IdleWorkers idle = pool.idleWorkersForTesting();
          return idle.spinning == spinning && idle.sleeping == sleeping;
        });
      };
      switch (c.idle) {
        case Idle::Asleep:
          ASSERT_TRUE(idleAre(0, workers));
          break;
        case Idle::OneSpinning:
          // The worker of one task spins from then on. A worker that woke with it and found
          // nothing goes back to sleep after the usual spin: the task waits for that before it
          // makes the spin endless.
          ASSERT_TRUE(idleAre(0, workers));
          pool.waitForTask(pool.addTask(new CallTask([&] {
            if (eventually([&] { return pool.idleWorkersForTesting().sleeping == workers - 1; }))
              pool.setIdleSpinForTesting(forever);
          })));
          ASSERT_TRUE(idleAre(1, workers - 1));
          break;
        case Idle::AllSpinning:
          ASSERT_TRUE(idleAre(workers, 0));
          break;
      }
      EXPECT_TRUE(burstRunsTogether(pool, workers)) << "a task of the burst never ran while the others waited for it";
      pool.setIdleSpinForTesting(0);
    }
}

TEST(ThreadPoolWakeUp, AnIdlePoolSleepsUntilWorkComesAndHoldsNoKernelThreadsSerial) {
  const int workers = 4;
  ThreadPool pool;
  pool.setThreadCount(workers);
  auto allAsleep = [&] { return pool.idleWorkersForTesting().sleeping == workers; };
  // Workers that never ran a task hold nothing.
  ASSERT_TRUE(eventually(allAsleep));
  EXPECT_EQ(karvex::serialBlasHolds(), 0);

  // Watched without pause for a while: no worker wakes up on its own, and nothing is held.
  int wakeUps = 0, holdsSeen = 0;
  for (const auto end = Clock::now() + std::chrono::milliseconds(300); Clock::now() < end;) {
    if (!allAsleep()) ++wakeUps;
    if (karvex::serialBlasHolds() != 0) ++holdsSeen;
  }
  EXPECT_EQ(wakeUps, 0);
  EXPECT_EQ(holdsSeen, 0);

  // A task runs with the kernels held serial; once the workers sleep again nothing is held.
  std::atomic<int> holdsInTask{-1};
  pool.waitForTask(pool.addTask(new CallTask([&] { holdsInTask = karvex::serialBlasHolds(); })));
  EXPECT_GE(holdsInTask.load(), 1);
  ASSERT_TRUE(eventually(allAsleep));
  EXPECT_EQ(karvex::serialBlasHolds(), 0);
}
