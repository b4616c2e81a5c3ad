#include "kvcommon/threadpool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kvcommon/kvexception.h"
#include "pooltasks.h"

namespace {

using pooltest::Event;
using pooltest::FunctionTask;
using pooltest::StepLog;

// A task of a fixed number of steps that logs "<name><step>" and may wait for a task between steps.
class StepTask : public karvex::ThreadPoolTask {
 public:
  StepTask(StepLog& log, std::string name, int steps, std::function<int()> dependency = nullptr)
      : m_log(log), m_name(std::move(name)), m_steps(steps), m_dependency(std::move(dependency)) {}
  bool exec() override {
    m_log.add(m_name + std::to_string(++m_done));
    return m_done >= m_steps;
  }
  int dependsOn() override { return m_dependency ? m_dependency() : 0; }

 private:
  StepLog& m_log;
  std::string m_name;
  int m_steps;
  int m_done = 0;
  std::function<int()> m_dependency;
};

class ThreadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { pool.setThreadCount(3); }
  ThreadPool pool;
  StepLog log;
};

}  // namespace

TEST_F(ThreadPoolTest, TaskAddedAfterAnotherRunsWhenItCompletes) {
  // The blocker needs three steps; its dependant is parked meanwhile.
  const int a = pool.addTask(new StepTask(log, "A", 3));
  const int b = pool.addTask(new StepTask(log, "B", 1), a);
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  pool.waitForTask(b);
  EXPECT_LT(log.at("A3"), log.at("B1"));
  EXPECT_GE(log.at("A3"), 0);
}

TEST_F(ThreadPoolTest, DependsOnHoldsAnUnfinishedTaskUntilTheOtherCompletes) {
  std::atomic<int> blockerId{0};
  Event release;
  const int blocker = pool.addTask(new FunctionTask([&] {
    release.wait();
    log.add("X1");
  }));
  blockerId = blocker;
  const int waiter = pool.addTask(new StepTask(log, "W", 2, [&] { return blockerId.load(); }));
  // W1 runs, then W parks on the blocker: once W1 is logged and both workers not held by the
  // blocker sleep, W's worker has settled W, and W2 cannot have run.
  EXPECT_TRUE(pooltest::eventually([&] { return log.at("W1") >= 0; }));
  EXPECT_TRUE(pooltest::asleep(pool, 2));
  EXPECT_EQ(log.at("W2"), -1);
  release.set();
  pool.waitForTask(waiter);
  EXPECT_LT(log.at("X1"), log.at("W2"));
}

TEST_F(ThreadPoolTest, TaskDependingOnItselfIsRequeued) {
  // The id is known before the task is added: a worker may ask for the dependency at once.
  const int self = 4242;
  pool.setNextTaskIdForTesting(self);
  ASSERT_EQ(pool.addTask(new StepTask(log, "S", 3, [self] { return self; })), self);
  pool.waitForTask(self);
  EXPECT_EQ(log.steps(), (std::vector<std::string>{"S1", "S2", "S3"}));
}

TEST(ThreadPoolOrder, UnfinishedTasksGoToTheBackAfterEachStep) {
  // Queued before any worker exists, then served by a single worker.
  ThreadPool pool;
  StepLog log;
  const int e = pool.addTask(new StepTask(log, "E", 2));
  const int f = pool.addTask(new StepTask(log, "F", 3));
  pool.setThreadCount(1);
  pool.waitForTask(e);
  pool.waitForTask(f);
  EXPECT_EQ(log.steps(), (std::vector<std::string>{"E1", "F1", "E2", "F2", "F3"}));
}

TEST_F(ThreadPoolTest, WaitingOnUnknownOrFinishedIdsReturnsAtOnce) {
  pool.waitForTask(987654);  // never given
  const int a = pool.addTask(new StepTask(log, "A", 1));
  pool.waitForTask(a);
  pool.waitForTask(a);  // finished: the pool forgot it
  // An after-id of a completed task queues at once.
  const int b = pool.addTask(new StepTask(log, "B", 1), a);
  pool.waitForTask(b);
  EXPECT_EQ(log.steps(), (std::vector<std::string>{"A1", "B1"}));
}

TEST_F(ThreadPoolTest, ExceptionCompletesTaskAndWakesWaiters) {
  Event go;
  std::atomic<int> handled{0};
  const int bad = pool.addTask(new FunctionTask(
      [&] {
        go.wait();
        throw std::runtime_error("task failed");
      },
      [&] {
        try {
          throw;
        } catch (const std::runtime_error& e) {
          if (std::string(e.what()) == "task failed") ++handled;
        }
      }));
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      pool.waitForTask(bad);
      ++woken;
    });
  const int after = pool.addTask(new StepTask(log, "after", 1), bad);
  go.set();
  for (auto& w : waiters) w.join();
  pool.waitForTask(after);
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(log.steps(), (std::vector<std::string>{"after1"}));
}

TEST_F(ThreadPoolTest, ThousandTasksWithRandomDependenciesRunOnceInOrder) {
  const int n = 1000;
  std::vector<std::atomic<int>> runs(n);
  std::vector<int> ids(n), after(n, -1);
  std::vector<std::atomic<int>> byId(n + 1);  // task id -> index + 1
  std::atomic<int> violations{0};
  std::mt19937 random(12345);
  pool.setThreadCount(8);
  for (int i = 0; i < n; ++i) {
    int afterId = 0;
    if (i > 0 && random() % 3 != 0) {
      after[i] = static_cast<int>(random() % i);
      afterId = ids[after[i]];
    }
    const int dep = after[i];
    ids[i] = pool.addTask(new FunctionTask([&, i, dep] {
                            if (dep >= 0 && runs[dep].load() != 1) ++violations;
                            ++runs[i];
                          }),
                          afterId);
  }
  for (int i = n - 1; i >= 0; --i) pool.waitForTask(ids[i]);
  for (int i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
  EXPECT_EQ(violations.load(), 0);
}

TEST_F(ThreadPoolTest, ResizingUpAndDownKeepsRunningTasks) {
  std::atomic<int> count{0};
  auto burst = [&](int tasks) {
    std::vector<int> ids;
    for (int i = 0; i < tasks; ++i) ids.push_back(pool.addTask(new FunctionTask([&] { ++count; })));
    for (int id : ids) pool.waitForTask(id);
  };
  pool.setThreadCount(6);
  EXPECT_EQ(pool.threadCount(), 6u);
  burst(50);
  pool.setThreadCount(1);
  EXPECT_EQ(pool.threadCount(), 1u);
  burst(50);
  pool.setThreadCount(0);
  EXPECT_EQ(pool.threadCount(), 12u);
  burst(50);
  EXPECT_EQ(count.load(), 150);
}

TEST_F(ThreadPoolTest, FailedThreadStartLeavesPoolRunning) {
  karvex::StandardThread::failNextStarts(1);
  try {
    pool.setThreadCount(5);
    FAIL() << "expected KvException";
  } catch (const KvException& e) {
    EXPECT_EQ(e.code(), KRV_ERROR);
    EXPECT_STREQ(e.what(), "Could not start thread for ThreadPool");
  }
  EXPECT_EQ(pool.threadCount(), 3u);
  const int a = pool.addTask(new StepTask(log, "A", 1));
  pool.waitForTask(a);
  EXPECT_EQ(log.at("A1"), 0);
}

TEST_F(ThreadPoolTest, IdsSkipZeroWhenTheCounterWraps) {
  pool.suspend(false);
  pool.setNextTaskIdForTesting(-1);
  EXPECT_EQ(pool.addTask(new StepTask(log, "A", 1)), -1);
  EXPECT_EQ(pool.addTask(new StepTask(log, "B", 1)), 1);
  pool.setNextTaskIdForTesting(2147483647);
  EXPECT_EQ(pool.addTask(new StepTask(log, "C", 1)), 2147483647);
  EXPECT_EQ(pool.addTask(new StepTask(log, "D", 1)), -2147483647 - 1);
}

TEST_F(ThreadPoolTest, WorkersAreNamed) {
  std::string name;
  const int a = pool.addTask(new FunctionTask([&] {
    char buffer[32] = {0};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    name = buffer;
  }));
  pool.waitForTask(a);
  EXPECT_EQ(name, "Pooled Thread");
}

TEST(ThreadPoolLifetime, DestroyingThePoolReleasesWaitersOfTasksThatNeverRan) {
  ThreadPool* pool = new ThreadPool();
  pool->setThreadCount(1);
  pool->suspend(true);
  std::atomic<bool> ran{false};
  const int id = pool->addTask(new FunctionTask([&] { ran = true; }));
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    pool->waitForTask(id);
    returned = true;
  });
  // Waiting: past its look-up in the pool, it holds the entry and has marked it waited.
  for (ThreadPool::Entry entry; !entry || !entry->isWaitedOn();) {
    entry = pool->findTask(id);
    ASSERT_TRUE(entry);
    std::this_thread::yield();
  }
  EXPECT_FALSE(returned.load());
  // The waiter holds the entry it waits on; destroying the pool must still wake it.
  delete pool;
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(ran.load());
}

TEST(ThreadPoolInstance, IsOneProcessWidePoolOfTwelveThreads) {
  ThreadPool* pool = ThreadPool::instance();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool, ThreadPool::instance());
  EXPECT_TRUE(pool->isProcessInstance());
  EXPECT_EQ(pool->threadCount(), 12u);
  std::atomic<bool> ran{false};
  pool->waitForTask(pool->addTask(new FunctionTask([&] { ran = true; })));
  EXPECT_TRUE(ran.load());
}

TEST(ThreadPoolSuspend, SuspendingWhileAnotherThreadShrinksThePoolLooksOnlyAtLiveWorkersAndLasts) {
  // The resize stops and deletes workers while the suspending thread looks whether they are busy;
  // whichever comes first, the pool ends suspended.
  const struct {
    const char* name;
    bool again;  // suspends again and again until the resize returns; else once, at a moment that moves
  } modes[] = {{"suspending again and again", true}, {"suspending once", false}};
  for (const auto& mode : modes)
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(std::string(mode.name) + ", round " + std::to_string(round));
      ThreadPool pool;
      pool.setThreadCount(8);
      std::atomic<bool> go{false}, shrunk{false};
      std::thread shrinker([&] {
        while (!go.load()) std::this_thread::yield();
        pool.setThreadCount(1);
        shrunk = true;
      });
      go = true;
      if (mode.again) {
        while (!shrunk.load()) pool.suspend(true);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 10)));  // moves the moment
        pool.suspend(true);
      }
      shrinker.join();
      EXPECT_EQ(pool.threadCount(), 1u);
      std::atomic<bool> ran{false};
      const int id = pool.addTask(new FunctionTask([&] { ran = true; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a span in which nothing may run
      EXPECT_FALSE(ran.load());
      EXPECT_TRUE(pool.findTask(id));
    }
}

TEST(ThreadPoolIds, AnIdStillInUseIsNotGivenAgainWhenTheCounterComesRound) {
  // A (running) and B (parked behind A) hold two ids; the counter then comes back to A's id, by
  // wrapping or by being set back. The next task gets an id no known task has, and B still runs
  // once A completes.
  const struct {
    const char* name;
    int first;  // A's id
    bool wrap;  // else the counter is set back to A's id
  } cases[] = {{"the counter wraps", 1, true}, {"the counter is set back", 1000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadPool pool;
    pool.setThreadCount(2);
    pool.setNextTaskIdForTesting(c.first);
    Event release, aRunning, bRan;
    std::atomic<bool> cRan{false};
    const int a = pool.addTask(new FunctionTask([&] {
      aRunning.set();
      release.wait();
    }));
    ASSERT_EQ(a, c.first);
    aRunning.wait();
    const int b = pool.addTask(new FunctionTask([&] { bRan.set(); }), a);
    if (c.wrap) {
      pool.setNextTaskIdForTesting(-1);
      EXPECT_EQ(pool.addTask(new FunctionTask([] {})), -1);
    } else {
      pool.setNextTaskIdForTesting(a);
    }
    const int next = pool.addTask(new FunctionTask([&] { cRan = true; }));
    EXPECT_NE(next, a);
    EXPECT_NE(next, b);
    EXPECT_NE(next, 0);
    release.set();
    // A B stranded by a reused id would never run: wait for it with a limit.
    EXPECT_TRUE(bRan.waitAtMost());
    pool.waitForTask(next);
    EXPECT_TRUE(cRan.load());
  }
}
