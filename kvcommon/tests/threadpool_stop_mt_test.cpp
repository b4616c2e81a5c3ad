// Destroying, shrinking and suspending a pool around and inside its tasks: each call returns, its
// waits sleep, and no task is lost or left undestroyed on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kvcommon/threadpool.h"
#include "pooltasks.h"

// The allocations of a test thread can be made to fail (FailingAllocation below). Every non-aligned
// form is replaced, so that the sanitizers see allocation and release through the same pair.
namespace {
thread_local long t_allocationsUntilFailure = 0;  // 0: none fails
thread_local bool t_allocationFailed = false;

bool allocationFailsNow() {
  if (t_allocationsUntilFailure == 0 || --t_allocationsUntilFailure != 0) return false;
  t_allocationFailed = true;
  return true;
}

void* allocate(std::size_t size) {
  if (allocationFailsNow()) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

void* allocateOrNull(std::size_t size) noexcept {
  if (allocationFailsNow()) return nullptr;
  return std::malloc(size ? size : 1);
}

// Out of line: inlined into a caller, the compiler would see free() meet a pointer from new.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using pooltest::Caller;
using pooltest::Event;
using pooltest::StepLog;
using CallTask = pooltest::FunctionTask;

/// While it lives, the n-th allocation of the calling thread from now on fails.
class FailingAllocation {
 public:
  explicit FailingAllocation(long n) {
    t_allocationFailed = false;
    t_allocationsUntilFailure = n;
  }
  ~FailingAllocation() { t_allocationsUntilFailure = 0; }
  bool failed() const { return t_allocationFailed; }
};

/// Adds a task that holds its worker until gate opens, and returns once it runs.
int addGated(ThreadPool& pool, Event& gate, std::function<void()> after = nullptr) {
  auto running = std::make_shared<Event>();
  const int id = pool.addTask(new CallTask([&gate, running, after] {
    running->set();
    gate.wait();
    if (after) after();
  }));
  running->wait();
  return id;
}

}  // namespace

TEST(ThreadPoolStop, DestroyingOrShrinkingWhileATaskWaitsForAQueuedOneReturns) {
  // Three workers: task A waits inside the pool for task B, which stays queued while two gated
  // tasks hold the other workers. The pool is destroyed or shrunk to one worker, then the gates
  // open. Destroying releases B without running it. Shrinking must not leave A's worker alone
  // with B queued, whichever worker it keeps and whether A's wait begins before or during the
  // shrink: A's worker is placed first or last in the pool by growing it around A.
  enum class Call { Destroy, Shrink };
  const struct {
    const char* name;
    Call call;
    bool aOnFirstWorker;
    bool aWaitsBeforeTheCall;
  } cases[] = {{"destroying the pool", Call::Destroy, false, true},
               {"shrinking to the waiting task's worker", Call::Shrink, true, true},
               {"shrinking to the worker whose task begins to wait during the shrink", Call::Shrink, true, false},
               {"shrinking to a gated worker", Call::Shrink, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* pool = new ThreadPool();
    Event gate, aStarted, bKnown;
    std::atomic<int> bId{0};
    std::atomic<pid_t> aTid{0};
    std::atomic<bool> aWaits{false}, aReturned{false}, bRan{false};
    auto addA = [&] {
      const int id = pool->addTask(new CallTask([&] {
        aTid = pooltest::threadId();
        aStarted.set();
        bKnown.wait();
        aWaits = true;
        pool->waitForTask(bId.load());
        aReturned = true;
      }));
      aStarted.wait();
      return id;
    };
    int a;
    if (c.aOnFirstWorker) {
      pool->setThreadCount(1);
      a = addA();
      pool->setThreadCount(3);
      addGated(*pool, gate);
      addGated(*pool, gate);
    } else {
      pool->setThreadCount(2);
      addGated(*pool, gate);
      addGated(*pool, gate);
      pool->setThreadCount(3);
      a = addA();
    }
    bId = pool->addTask(new CallTask([&] { bRan = true; }));
    auto letAWait = [&] {
      bKnown.set();
      while (!aWaits.load()) std::this_thread::yield();
      EXPECT_TRUE(pooltest::seenAsleep(aTid.load(), aReturned)) << "A does not wait for B";
    };
    if (c.aWaitsBeforeTheCall) letAWait();

    Caller caller([&] {
      if (c.call == Call::Destroy) {
        delete pool;
        pool = nullptr;
      } else {
        pool->setThreadCount(1);
      }
    });
    // Once the call waits for the gated workers, they may go.
    caller.seenAsleep();
    if (!c.aWaitsBeforeTheCall) letAWait();
    gate.set();
    caller.mustReturn(c.name);
    if (c.call == Call::Destroy) {
      EXPECT_TRUE(aReturned.load());
      EXPECT_FALSE(bRan.load());
    } else {
      pooltest::mustReturn("the waiting task", [&] { pool->waitForTask(a); });
      EXPECT_TRUE(aReturned.load());
      EXPECT_TRUE(bRan.load());
      EXPECT_EQ(pool->threadCount(), 1u);
      delete pool;
    }
  }
}

TEST(ThreadPoolStop, FromATaskSuspendingWaitsForTheOtherWorkersAndShrinkingReturnsAtOnce) {
  // Task T makes the call on one of three workers while a gated task holds another: a suspend
  // returns once that task is done, without waiting for T itself; a shrink waits for no worker.
  const struct {
    const char* name;
    std::function<void(ThreadPool&)> call;
    bool suspends;
  } cases[] = {{"suspend(true)", [](ThreadPool& p) { p.suspend(true); }, true},
               {"setThreadCount(1)", [](ThreadPool& p) { p.setThreadCount(1); }, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadPool pool;
    pool.setThreadCount(3);
    StepLog log;
    Event gate, tStarted;
    const int gated = addGated(pool, gate, [&] { log.add("gated task ends"); });
    std::atomic<pid_t> tTid{0};
    std::atomic<bool> tReturned{false};
    const int t = pool.addTask(new CallTask([&] {
      tTid = pooltest::threadId();
      tStarted.set();
      c.call(pool);
      log.add("call returns");
      tReturned = true;
    }));
    tStarted.wait();
    if (c.suspends) {
      pooltest::seenAsleep(tTid.load(), tReturned);  // waiting for the gated task, or returned too early
    } else {
      pooltest::mustReturn("the shrink", [&] {
        while (!tReturned.load()) std::this_thread::yield();
      });
    }
    gate.set();
    pooltest::mustReturn(c.name, [&] {
      pool.waitForTask(t);
      pool.waitForTask(gated);
    });
    EXPECT_EQ(log.steps(), c.suspends ? (std::vector<std::string>{"gated task ends", "call returns"})
                                      : (std::vector<std::string>{"call returns", "gated task ends"}));
    if (!c.suspends) {
      EXPECT_EQ(pool.threadCount(), 1u);
      std::atomic<bool> ran{false};
      pooltest::mustReturn("a task after the shrink", [&] { pool.waitForTask(pool.addTask(new CallTask([&] { ran = true; }))); });
      EXPECT_TRUE(ran.load());
    }
  }
}

TEST(ThreadPoolStop, CallsThatWaitForBusyWorkersSleep) {
  // Both workers hold gated tasks; each call must wait for them, asleep, and return once they end.
  // (A shrink waits for no worker: see ShrinkingLeavesEveryWorkerUntilThePoolIsIdle.)
  const struct {
    const char* name;
    std::function<void(ThreadPool*&)> call;
  } cases[] = {{"suspend(true)", [](ThreadPool*& p) { p->suspend(true); }},
               {"the destructor", [](ThreadPool*& p) {
                  delete p;
                  p = nullptr;
                }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* pool = new ThreadPool();
    pool->setThreadCount(2);
    Event gate;
    addGated(*pool, gate);
    addGated(*pool, gate);
    Caller caller([&] { c.call(pool); });
    EXPECT_TRUE(caller.seenAsleep()) << "the call does not sleep while it waits (state " << pooltest::threadState(caller.tid())
                                     << ")";
    EXPECT_FALSE(caller.returned());
    gate.set();
    caller.mustReturn(c.name);
    delete pool;
  }
}

namespace {
size_t threadsOfTheProcess() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}
}  // namespace

TEST(ThreadPoolStop, ShrinkingLeavesEveryWorkerUntilThePoolIsIdle) {
  // Three workers, shrunk to one while tasks are in flight; tasks then wait inside the pool for
  // tasks queued behind them, so that the kept worker alone could not run them. The shrink returns
  // at once, every task runs once, and the surplus workers end once the pool is idle.
  //   inside: the shrink is made by a task while both other workers wait for a queued child.
  //   chain: the kept worker's task starts a chain (a child that waits for its own child) only
  //   after the surplus workers' tasks have ended.
  enum class Shape { Inside, Chain };
  const struct {
    const char* name;
    Shape shape;
  } cases[] = {{"a task shrinks while the other workers wait for queued children", Shape::Inside},
               {"the kept worker's task waits for a chain after the surplus workers' tasks ended", Shape::Chain}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = threadsOfTheProcess();
    auto* pool = new ThreadPool();
    std::atomic<int> runs{0};
    // A task that adds a chain of depth tasks below it and waits for the first.
    std::function<void(int)> chain = [&](int depth) {
      ++runs;
      if (depth == 0) return;
      pool->waitForTask(pool->addTask(new CallTask([&chain, depth] { chain(depth - 1); })));
    };
    Event first, rest;
    std::vector<int> ids;
    // The first worker runs the task that stays in the set (it shrinks, or later starts the chain).
    pool->setThreadCount(1);
    ids.push_back(addGated(*pool, first, [&] {
      if (c.shape == Shape::Inside)
        pool->setThreadCount(1);
      else
        chain(2);
    }));
    pool->setThreadCount(3);
    std::atomic<int> waiting{0};
    for (int i = 0; i < 2; ++i) {
      if (c.shape == Shape::Inside) {
        ids.push_back(addGated(*pool, rest, [&] {
          ++waiting;
          chain(1);
        }));
      } else {
        ids.push_back(addGated(*pool, rest));
      }
    }
    if (c.shape == Shape::Inside) {
      rest.set();
      while (waiting.load() < 2) std::this_thread::yield();
      first.set();
    } else {
      Caller shrink([&] { pool->setThreadCount(1); });
      rest.set();
      shrink.mustReturn("the shrink");
      pooltest::mustReturn("the surplus workers' tasks", [&] {
        for (size_t i = 1; i < ids.size(); ++i) pool->waitForTask(ids[i]);
      });
      first.set();
    }
    pooltest::mustReturn("the tasks", [&] {
      for (int id : ids) pool->waitForTask(id);
    });
    EXPECT_EQ(runs.load(), c.shape == Shape::Inside ? 4 : 3);
    EXPECT_EQ(pool->threadCount(), 1u);
    // Idle now: the surplus workers end, and the next change joins them (the threads left: the
    // kept worker and the one watching).
    pooltest::mustReturn("the surplus workers' end", [&] {
      for (;;) {
        pool->setThreadCount(1);
        if (threadsOfTheProcess() == before + 2) return;
        std::this_thread::yield();
      }
    });
    delete pool;
  }
}

TEST(ThreadPoolStop, GrowingThatRunsOutOfMemoryLeavesThePoolRunning) {
  // Whichever allocation of the growth fails, the call throws and the pool goes on with the
  // workers it has; the pool then grows when asked again.
  bool grew = false;
  for (long n = 1; n <= 100 && !grew; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    ThreadPool pool;
    pool.setThreadCount(1);
    bool threw = false;
    {
      FailingAllocation failing(n);
      try {
        pool.setThreadCount(4);
      } catch (...) {
        threw = true;
      }
      grew = !failing.failed();
    }
    EXPECT_EQ(threw, !grew);
    const uint32_t count = pool.threadCount();
    EXPECT_TRUE(grew ? count == 4 : count >= 1 && count < 4) << count << " workers";
    std::atomic<bool> ran{false};
    pooltest::mustReturn("a task after the growth", [&] { pool.waitForTask(pool.addTask(new CallTask([&] { ran = true; }))); });
    EXPECT_TRUE(ran.load());
    pool.setThreadCount(4);
    EXPECT_EQ(pool.threadCount(), 4u);
  }
  EXPECT_TRUE(grew) << "the growth still failed with 100 allocations";
}

TEST(ThreadPoolStop, TasksAddedFromTaskDestructorsWhileThePoolGoesAreDestroyed) {
  // A task whose destructor adds a task, whose destructor adds one more: every one of them is
  // destroyed by the time the pool's destructor returns, wherever the first one was.
  class Spawning : public karvex::ThreadPoolTask {
   public:
    Spawning(ThreadPool& pool, std::atomic<int>& live, int followers, Event* gate = nullptr)
        : m_pool(pool), m_live(live), m_followers(followers), m_gate(gate) {
      ++m_live;
    }
    ~Spawning() override {
      if (m_followers > 0) m_pool.addTask(new Spawning(m_pool, m_live, m_followers - 1));
      --m_live;
    }
    bool exec() override {
      if (!m_gate) return true;
      m_running.set();
      m_gate->wait();
      return false;  // unfinished: it would run again
    }
    Event m_running;

   private:
    ThreadPool& m_pool;
    std::atomic<int>& m_live;
    int m_followers;
    Event* m_gate;
  };
  enum class Where { Queued, Parked, Running };
  const struct {
    const char* name;
    Where where;
  } cases[] = {{"queued in a suspended pool", Where::Queued},
               {"parked behind a queued task in a suspended pool", Where::Parked},
               {"running a step that leaves it unfinished", Where::Running}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> live{0};
    auto* pool = new ThreadPool();
    pool->setThreadCount(1);
    if (c.where == Where::Running) {
      Event gate;
      auto* task = new Spawning(*pool, live, 2, &gate);
      Event& running = task->m_running;
      pool->addTask(task);
      running.wait();
      Caller caller([&] { delete pool; });
      caller.seenAsleep();  // waits for the running step
      gate.set();
      caller.mustReturn("the destructor");
    } else {
      pool->suspend(false);
      const int blocker = c.where == Where::Parked ? pool->addTask(new CallTask([] {})) : 0;
      pool->addTask(new Spawning(*pool, live, 2), blocker);
      delete pool;
    }
    EXPECT_EQ(live.load(), 0) << "tasks left undestroyed";
  }
}

TEST(ThreadPoolStop, ChangingTheCountFromATaskWhileThePoolIsDestroyedStartsNoWorker) {
  // A task waits for a child that cannot run on the pool's one worker; destroying the pool releases
  // the child, and the task, going on, changes the count. No worker may start then: the destructor
  // joins only the workers it took, so one started later would outlive the pool.
  const struct {
    const char* name;
    std::function<void(ThreadPool&)> change;
  } cases[] = {{"setThreadCount(4)", [](ThreadPool& p) { p.setThreadCount(4); }},
               {"growThreadCount(4)", [](ThreadPool& p) { p.growThreadCount(4); }},
               {"setThreadCount(1)", [](ThreadPool& p) { p.setThreadCount(1); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = threadsOfTheProcess();
    auto* pool = new ThreadPool();
    pool->setThreadCount(1);
    std::atomic<bool> changed{false};
    Event waiting;
    std::atomic<pid_t> parentTid{0};
    pool->addTask(new CallTask([&, pool] {
      const int child = pool->addTask(new CallTask([] {}));
      parentTid = pooltest::threadId();
      waiting.set();
      pool->waitForTask(child);
      c.change(*pool);
      changed = true;
    }));
    waiting.wait();
    EXPECT_TRUE(pooltest::seenAsleep(parentTid.load(), changed)) << "the task does not wait for its child";
    pooltest::mustReturn("the destructor", [&] { delete pool; });
    EXPECT_TRUE(changed.load());
    EXPECT_EQ(threadsOfTheProcess(), before) << "a worker outlived its pool";
  }
}

TEST(StandardThreadStart, AThreadThatCannotBeAllocatedIsNotStartedAndStartsLater) {
  struct Waiting : karvex::StandardThread {
    int iterate() override { return 10; }
  } thread;
  bool started = true, threw = false;
  {
    FailingAllocation failing(1);  // the new thread's state
    try {
      started = thread.start("w");
    } catch (...) {
      threw = true;
    }
  }
  EXPECT_FALSE(threw);
  EXPECT_FALSE(started);
  EXPECT_TRUE(thread.start("w"));
  thread.stop();
}
