// Idle workers: a burst of tasks reaches every worker at once, whatever the idle workers were doing
// when it came, and an idle pool sleeps until work arrives, without holding the math kernels serial.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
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

/// True once done() holds; false when it still does not after `limit` (a loaded machine is slow,
/// but a state that never comes must not hang the test).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

/// Adds n tasks back to back; each notes how long after its own add it started, then keeps its
/// worker until every task of the burst has started (or a long deadline passed). Returns those
/// delays in milliseconds, shortest first.
std::vector<double> burst(ThreadPool& pool, int n) {
  std::atomic<int> started{0};
  std::vector<Clock::time_point> added(static_cast<size_t>(n));
  std::vector<double> delays(static_cast<size_t>(n), -1.0);
  const auto giveUp = Clock::now() + std::chrono::seconds(5);
  std::vector<int> ids;
  for (size_t i = 0; i < added.size(); ++i) {
    added[i] = Clock::now();
    ids.push_back(pool.addTask(new CallTask([&, i] {
      delays[i] = std::chrono::duration<double, std::milli>(Clock::now() - added[i]).count();
      ++started;
      while (started.load() < n && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::microseconds(100));
    })));
  }
  for (int id : ids) pool.waitForTask(id);
  std::sort(delays.begin(), delays.end());
  return delays;
}

std::string listed(const std::vector<double>& values) {
  std::string text;
  for (double v : values) text += (text.empty() ? "" : ", ") + std::to_string(v);
  return text;
}

/// Watches the machine: a thread that sleeps 1 ms at a time notes the most it overslept. A loaded
/// or throttled host now and then holds every thread back for tens of milliseconds; a burst that
/// met such a stall tells nothing about the pool.
class StallWatch {
 public:
  StallWatch() : m_thread([this] { run(); }) {}
  ~StallWatch() { stop(); }
  /// Ends the watch; the longest oversleep seen, in milliseconds.
  double stop() {
    if (m_thread.joinable()) {
      m_stop = true;
      m_thread.join();
    }
    return m_worstMs;
  }

 private:
  void run() {
    for (auto last = Clock::now(); !m_stop.load();) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto now = Clock::now();
      m_worstMs = std::max(m_worstMs, std::chrono::duration<double, std::milli>(now - last).count() - 1.0);
      last = now;
    }
  }

  std::atomic<bool> m_stop{false};
  double m_worstMs = 0.0;
  std::thread m_thread;
};

}  // namespace

TEST(ThreadPoolWakeUp, EveryTaskOfABurstStartsAtOnceWhateverTheIdleWorkersDo) {
  // Far below the old idle time-out (100 ms) that once did the waking, far above a wake-up on a
  // loaded machine. A burst during which the machine itself stalled is run again, and a round
  // passes when one of up to three bursts starts in time: the time-out made most bursts late (24
  // of 30), while a loaded machine (spinning workers wait for a core too) delays one now and then.
  const double boundMs = 50.0, stallMs = 10.0;
  const int workers = 4, attempts = 20, bursts = 3;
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
      double best = 1e9;
      std::string seen;
      for (int attempt = 0, counted = 0; attempt < attempts && counted < bursts && best >= boundMs; ++attempt) {
        ThreadPool pool;
        pool.setThreadCount(workers);
        if (c.idle == Idle::AllSpinning) pool.setIdleSpinForTesting(forever);
        // Every worker runs a task and they all go idle at the same moment.
        burst(pool, workers);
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
          case Idle::OneSpinning: {
            // One task wakes one worker, which then spins. Another worker that wakes meanwhile (on
            // its way to sleep, or spuriously) sees the same wake-up and comes too: then give every
            // worker a task again, so that they all go back to sleep, and retry.
            int spinning = 0;
            for (int tries = 0; tries < 20 && spinning != 1; ++tries) {
              if (tries > 0) {
                pool.setIdleSpinForTesting(0);
                burst(pool, workers);
              }
              ASSERT_TRUE(idleAre(0, workers));
              pool.setIdleSpinForTesting(forever);
              pool.waitForTask(pool.addTask(new CallTask([] {})));
              ThreadPool::IdleWorkers idle;
              ASSERT_TRUE(eventually([&] {
                idle = pool.idleWorkersForTesting();
                return idle.spinning + idle.sleeping == workers;
              }));
              spinning = idle.spinning;
            }
            ASSERT_EQ(spinning, 1);
            break;
          }
          case Idle::AllSpinning:
            ASSERT_TRUE(idleAre(workers, 0));
            break;
        }
        StallWatch watch;
        const std::vector<double> delays = burst(pool, workers);
        const double stalled = watch.stop();
        pool.setIdleSpinForTesting(0);
        ASSERT_EQ(delays.size(), static_cast<size_t>(workers));
        seen += "\n  delays (ms): " + listed(delays) + "; the machine stalled up to " + std::to_string(stalled) + " ms";
        if (stalled > stallMs && attempt + 1 < attempts) continue;
        ++counted;
        best = std::min(best, delays.back());
      }
      EXPECT_LT(best, boundMs) << "bursts:" << seen;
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
