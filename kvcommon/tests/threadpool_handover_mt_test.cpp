// How tasks reach the workers: added without the pool lock, in order with the steps that are
// requeued, held back while the pool is suspended, and each run once however many threads add.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvcommon/threadpool.h"
#include "pooltasks.h"

namespace {

using CallTask = pooltest::FunctionTask;
using Log = pooltest::StepLog;
using pooltest::Event;

// Logs "<name><step>"; before the step given as gate it waits until the gate opens.
class GatedTask : public karvex::ThreadPoolTask {
 public:
  GatedTask(Log& log, std::string name, int steps, Event* gate = nullptr, Event* inGate = nullptr)
      : m_log(log), m_name(std::move(name)), m_steps(steps), m_gate(gate), m_inGate(inGate) {}
  bool exec() override {
    ++m_done;
    if (m_gate && m_done == 1) {
      m_inGate->set();
      m_gate->wait();
    }
    m_log.add(m_name + std::to_string(m_done));
    return m_done >= m_steps;
  }

 private:
  Log& m_log;
  std::string m_name;
  int m_steps, m_done = 0;
  Event* m_gate;
  Event* m_inGate;
};

}  // namespace

TEST(ThreadPoolHandover, TasksAddedDuringAStepGoAheadOfTheStepsThatFollowIt) {
  ThreadPool pool;
  pool.setThreadCount(1);
  Log log;
  Event gate, inGate;
  const int e = pool.addTask(new GatedTask(log, "E", 3, &gate, &inGate));
  inGate.wait();
  // Added while E's first step runs: they were queued before E went back to the queue.
  const int f = pool.addTask(new GatedTask(log, "F", 1));
  const int g = pool.addTask(new GatedTask(log, "G", 2));
  gate.set();
  pool.waitForTask(e);
  pool.waitForTask(f);
  pool.waitForTask(g);
  EXPECT_EQ(log.steps(), (std::vector<std::string>{"E1", "F1", "G1", "E2", "G2", "E3"}));
}

TEST(ThreadPoolHandover, SuspendedPoolHandsOutNothingAddedToIt) {
  auto* pool = new ThreadPool();
  pool->setThreadCount(2);
  ASSERT_TRUE(pooltest::asleep(*pool, 2));  // so that the adds below have to wake them
  pool->suspend(true);
  std::atomic<int> ran{0};
  std::vector<int> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(pool->addTask(new CallTask([&] { ++ran; })));
  ids.push_back(pool->addTask(new CallTask([&] { ++ran; }), ids.back()));  // parked behind the last
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a span in which nothing may run
  EXPECT_EQ(ran.load(), 0);
  EXPECT_TRUE(pool->findTask(ids.front()));  // known to the pool, though never handed out
  // What waitForTask does, in two parts, so the pool goes only once the waiter holds the entry.
  ThreadPool::Entry parked = pool->findTask(ids.back());
  ASSERT_TRUE(parked);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    parked->waitUntilDone();
    returned = true;
  });
  delete pool;
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadPoolHandover, ThreadsAddingAtOnceGetEveryTaskRunOnceAfterItsPredecessor) {
  ThreadPool pool;
  pool.setThreadCount(6);
  const int adders = 4, perAdder = 1500;
  std::vector<std::atomic<int>> runs(adders * perAdder);
  std::atomic<int> outOfOrder{0};
  std::vector<std::vector<int>> ids(adders);
  std::vector<std::thread> threads;
  for (int a = 0; a < adders; ++a)
    threads.emplace_back([&, a] {
      for (int i = 0; i < perAdder; ++i) {
        const int k = a * perAdder + i;
        // Every third task waits for the adder's previous one.
        const bool chained = i > 0 && i % 3 == 0;
        const int after = chained ? ids[a].back() : 0;
        ids[a].push_back(pool.addTask(new CallTask([&, k, chained] {
                                        if (chained && runs[k - 1].load() != 1) ++outOfOrder;
                                        ++runs[k];
                                      }),
                                      after));
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& list : ids)
    for (int id : list) pool.waitForTask(id);
  for (size_t k = 0; k < runs.size(); ++k) ASSERT_EQ(runs[k].load(), 1) << "task " << k;
  EXPECT_EQ(outOfOrder.load(), 0);
}

TEST(ThreadPoolHandover, ADependsOnThatUsesThePoolDoesNotDeadlock) {
  ThreadPool pool;
  pool.setThreadCount(2);
  Event release;
  const int blocker = pool.addTask(new CallTask([&] { release.wait(); }));
  // A task that asks the pool whether its blocker is still there before naming it.
  class Asking : public karvex::ThreadPoolTask {
   public:
    Asking(ThreadPool& pool, int blocker, std::atomic<int>& steps) : m_pool(pool), m_blocker(blocker), m_steps(steps) {}
    bool exec() override { return ++m_steps == 2; }
    int dependsOn() override { return m_pool.findTask(m_blocker) ? m_blocker : 0; }

   private:
    ThreadPool& m_pool;
    int m_blocker;
    std::atomic<int>& m_steps;
  };
  std::atomic<int> steps{0};
  const int asking = pool.addTask(new Asking(pool, blocker, steps));
  // Parked behind the blocker: once its first step ran and the worker not held by the blocker
  // sleeps, that worker has settled it.
  EXPECT_TRUE(pooltest::eventually([&] { return steps.load() >= 1; }));
  EXPECT_TRUE(pooltest::asleep(pool, 1));
  EXPECT_EQ(steps.load(), 1);
  release.set();
  pool.waitForTask(asking);
  EXPECT_EQ(steps.load(), 2);
}

TEST(ThreadPoolHandover, TasksCompletingInAnyOrderLeaveTheOthersFindable) {
  // Hundreds of known tasks go in a random order: each look-up by id must still find exactly
  // those not yet completed.
  ThreadPool pool;
  pool.setThreadCount(4);
  const int n = 600;
  std::vector<std::atomic<bool>> release(n);
  class UntilReleased : public karvex::ThreadPoolTask {
   public:
    explicit UntilReleased(std::atomic<bool>& release) : m_release(release) {}
    bool exec() override {
      if (m_release.load()) return true;
      std::this_thread::yield();
      return false;  // back to the queue, still known
    }

   private:
    std::atomic<bool>& m_release;
  };
  // Scattered ids, as after long-lived tasks: they share home slots of the pool's id table.
  std::mt19937 random(2024);
  std::set<int> used;
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) {
    int id;
    do id = static_cast<int>(random() % 4000000) + 1;
    while (!used.insert(id).second);
    pool.setNextTaskIdForTesting(id);
    ids.push_back(pool.addTask(new UntilReleased(release[i])));
    ASSERT_EQ(ids.back(), id);
  }
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  std::vector<bool> gone(n, false);
  for (int round = 0; round < n; round += 40) {
    for (int k = round; k < round + 40; ++k) release[order[k]] = true;
    for (int k = round; k < round + 40; ++k) {
      pool.waitForTask(ids[order[k]]);
      gone[order[k]] = true;
    }
    for (int i = 0; i < n; ++i) ASSERT_EQ(static_cast<bool>(pool.findTask(ids[i])), !gone[i]) << "task " << i;
  }
}

TEST(ThreadPoolHandover, AChainParkedWhileItsHeadWaitsRunsInOrderOnceReleased) {
  // Hundreds of tasks each added after the one before, all parked while the first is held: the
  // pool's table of known tasks grows under them several times, and each completion must still
  // release exactly its follower.
  ThreadPool pool;
  pool.setThreadCount(4);
  Log log;
  Event gate, inGate;
  const int head = pool.addTask(new GatedTask(log, "head", 1, &gate, &inGate));
  inGate.wait();
  const int n = 700;
  std::vector<int> order;
  std::mutex orderMutex;
  int previous = head;
  for (int i = 0; i < n; ++i)
    previous = pool.addTask(new CallTask([&, i] {
                              std::lock_guard<std::mutex> guard(orderMutex);
                              order.push_back(i);
                            }),
                            previous);
  gate.set();
  pool.waitForTask(previous);
  std::vector<int> expected(n);
  for (int i = 0; i < n; ++i) expected[i] = i;
  std::lock_guard<std::mutex> guard(orderMutex);
  EXPECT_EQ(order, expected);
}
