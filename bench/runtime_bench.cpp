// The thread pool's cost per trivial task against a minimal reference pool, then the Journaller's
// line rate.
//
// Run:   build/release/bin/runtime_bench [repetitions [threads]] [Google Benchmark flags]
//        (default 9 repetitions of 1, 2, 4 and 8 threads, the burst and the idle pool; a thread
//        count alone, e.g. for a profiler, leaves the burst and the idle pool out;
//        --benchmark_filter=NONE skips the Journaller part)
//
// For 1, 2, 4 and 8 worker threads, the library's ThreadPool and the reference (one std::thread
// per worker taking tasks from one mutex-protected queue, woken by a condition variable) each run
// the same batch of trivial tasks: queued one by one from this thread, each a heap object that
// bumps a counter, deleted once run. The two sides alternate (pool first on even repetitions,
// reference first on odd ones) and the table gives medians per task of wall time (from the first
// queued task until the last has run) and of process CPU time, with the load average.
//
// Then how soon a burst reaches idle workers: 4 tasks added back to back to a pool of 4 idle
// workers, each holding its worker until all four run; the figure is the time from the first add
// until the last task started. The idle workers are asleep, one spins, or all spin when the burst
// comes. The reference is 4 plain threads, each asleep on a semaphore of its own, released back to
// back. Rounds alternate between the sides; medians with process CPU time per round and the load.
//
// Then an idle pool of 12 workers, after one task, is left alone for a few seconds: the process's
// CPU time and context switches over that span (getrusage) show whether idle workers wake up
// without work.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "benchclock.h"
#include "kvcommon/journaller.h"
#include "kvcommon/threadpool.h"

namespace {

/// Counts tasks run; the waiter sleeps on the count until the batch is through.
class Completion {
 public:
  void reset() { m_done.store(0); }
  void add() {
    if (m_done.fetch_add(1, std::memory_order_acq_rel) + 1 == m_target) m_done.notify_all();
  }
  void setTarget(int target) { m_target = target; }
  void wait() {
    for (int seen = m_done.load(); seen < m_target; seen = m_done.load()) m_done.wait(seen);
  }

 private:
  std::atomic<int> m_done{0};
  int m_target = 0;
};

class TrivialTask : public karvex::ThreadPoolTask {
 public:
  explicit TrivialTask(Completion& completion) : m_completion(completion) {}
  bool exec() override {
    m_completion.add();
    return true;
  }

 private:
  Completion& m_completion;
};

/// The minimal pool the library's is measured against.
class ReferencePool {
 public:
  explicit ReferencePool(int threads) {
    for (int i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
  }
  ~ReferencePool() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads) t.join();
  }
  void add(karvex::ThreadPoolTask* task) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.push_back(task);
    }
    m_wake.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
      if (m_queue.empty()) return;
      karvex::ThreadPoolTask* task = m_queue.front();
      m_queue.pop_front();
      lock.unlock();
      task->exec();
      delete task;
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<karvex::ThreadPoolTask*> m_queue;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

const int kTasks = 200000;

template <typename Add>
benchclock::Span runBatch(Completion& completion, Add add) {
  completion.reset();
  completion.setTarget(kTasks);
  return benchclock::measure([&] {
    for (int i = 0; i < kTasks; ++i) add(new TrivialTask(completion));
    completion.wait();
  });
}

void poolTable(int repetitions, const std::vector<int>& threadCounts) {
  std::printf("thread pool: ns per trivial task (%d tasks a batch, medians of %d repetitions, sides alternating)\n",
              kTasks, repetitions);
  std::printf("load average before: %s\n\n", benchclock::loadText().c_str());
  std::printf("%8s %12s %12s %12s %12s %10s %6s\n", "threads", "pool wall", "pool CPU", "ref wall", "ref CPU",
              "pool/ref", "load");
  for (int threads : threadCounts) {
    ThreadPool pool;
    pool.setThreadCount(static_cast<uint32_t>(threads));
    ReferencePool reference(threads);
    Completion completion;
    std::vector<double> poolWall, poolCpu, refWall, refCpu, load;
    auto onPool = [&] {
      const benchclock::Span s = runBatch(completion, [&](TrivialTask* t) { pool.addTask(t); });
      poolWall.push_back(s.wall);
      poolCpu.push_back(s.cpu);
    };
    auto onReference = [&] {
      const benchclock::Span s = runBatch(completion, [&](TrivialTask* t) { reference.add(t); });
      refWall.push_back(s.wall);
      refCpu.push_back(s.cpu);
    };
    onPool();  // warm-up of both sides: first-touch of queues and allocator caches
    onReference();
    poolWall.clear(), poolCpu.clear(), refWall.clear(), refCpu.clear();
    benchclock::alternate(repetitions, onPool, onReference, [&](int) { load.push_back(benchclock::loadAverage()); });
    const double perTask = 1e9 / kTasks;
    const double pw = benchclock::median(poolWall), rw = benchclock::median(refWall);
    std::printf("%8d %12.0f %12.0f %12.0f %12.0f %10.2f %6.2f\n", threads, pw * perTask,
                benchclock::median(poolCpu) * perTask, rw * perTask, benchclock::median(refCpu) * perTask, pw / rw,
                benchclock::median(load));
  }
  std::printf("\nload average after: %s\n\n", benchclock::loadText().c_str());
}

/// The start times of one burst: each of n tasks notes when it starts, then holds its thread until
/// all n have started, so that every one of them needs a thread of its own.
class BurstStarts {
 public:
  explicit BurstStarts(int n) : m_starts(static_cast<size_t>(n)), m_n(n) {}
  void begin() {
    m_started = 0;
    m_first = std::chrono::steady_clock::now();
  }
  void started(int i) {
    m_starts[static_cast<size_t>(i)] = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (++m_started == m_n) m_all.notify_all();
    m_all.wait(lock, [this] { return m_started == m_n; });
  }
  /// From begin() until the last start, in microseconds.
  double lastStartUs() const {
    std::chrono::steady_clock::time_point last = m_first;
    for (const auto& t : m_starts) last = std::max(last, t);
    return std::chrono::duration<double, std::micro>(last - m_first).count();
  }

 private:
  std::vector<std::chrono::steady_clock::time_point> m_starts;
  std::chrono::steady_clock::time_point m_first;
  std::mutex m_mutex;
  std::condition_variable m_all;
  int m_n, m_started = 0;
};

/// Plain threads, each asleep on a semaphore of its own until released: the reference for the burst.
class SemaphoreThreads {
 public:
  SemaphoreThreads(int n, BurstStarts& starts) : m_done(0) {
    for (int i = 0; i < n; ++i) m_go.push_back(std::make_unique<std::binary_semaphore>(0));
    for (int i = 0; i < n; ++i)
      m_threads.emplace_back([this, &starts, i] {
        for (;;) {
          m_go[static_cast<size_t>(i)]->acquire();
          if (m_stop.load()) return;
          starts.started(i);
          m_done.release();
        }
      });
  }
  ~SemaphoreThreads() {
    m_stop = true;
    releaseAll();
    for (std::thread& t : m_threads) t.join();
  }
  void releaseAll() {
    for (auto& go : m_go) go->release();
  }
  void waitAll() {
    for (size_t i = 0; i < m_go.size(); ++i) m_done.acquire();
  }

 private:
  std::vector<std::unique_ptr<std::binary_semaphore>> m_go;
  std::counting_semaphore<> m_done;
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

class BurstTask : public karvex::ThreadPoolTask {
 public:
  BurstTask(BurstStarts& starts, int i) : m_starts(starts), m_i(i) {}
  bool exec() override {
    m_starts.started(m_i);
    return true;
  }

 private:
  BurstStarts& m_starts;
  int m_i;
};


enum class IdleMode { Asleep, OneSpinning, AllSpinning };

/// Waits until the pool's idle workers satisfy done; false when that does not come.
template <typename Done>
bool idleWorkersBecome(ThreadPool& pool, Done done) {
  for (int look = 0; look < 200000; ++look) {
    if (done(pool.idleWorkersForTesting())) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

/// Makes its worker spin for work without end, once the given number of idle workers sleep.
class OneSpinnerTask : public karvex::ThreadPoolTask {
 public:
  OneSpinnerTask(ThreadPool& pool, int sleepers, bool& made) : m_pool(pool), m_sleepers(sleepers), m_made(made) {}
  bool exec() override {
    m_made = idleWorkersBecome(m_pool, [this](const ThreadPool::IdleWorkers& idle) { return idle.sleeping == m_sleepers; });
    if (m_made) m_pool.setIdleSpinForTesting(INT_MAX);
    return true;
  }

 private:
  ThreadPool& m_pool;
  int m_sleepers;
  bool& m_made;  // read after waitForTask
};

/// Runs one burst of n tasks on the pool, waiting for them.
void runBurst(ThreadPool& pool, int n, BurstStarts& starts) {
  std::vector<int> ids;
  starts.begin();
  for (int i = 0; i < n; ++i) ids.push_back(pool.addTask(new BurstTask(starts, i)));
  for (int id : ids) pool.waitForTask(id);
}

/// Brings the pool's n idle workers into the given state; false when that could not be had.
bool prepareIdle(ThreadPool& pool, int n, IdleMode mode, BurstStarts& starts) {
  const int forever = INT_MAX;  // spin looks: the worker keeps spinning until work comes
  using Idle = ThreadPool::IdleWorkers;
  auto asleep = [&] {
    pool.setIdleSpinForTesting(0);
    runBurst(pool, n, starts);  // every worker runs a task and they all go idle at the same moment
    return idleWorkersBecome(pool, [n](const Idle& idle) { return idle.sleeping == n; });
  };
  switch (mode) {
    case IdleMode::Asleep:
      return asleep();
    case IdleMode::AllSpinning:
      pool.setIdleSpinForTesting(forever);
      runBurst(pool, n, starts);
      return idleWorkersBecome(pool, [n](const Idle& idle) { return idle.spinning == n; });
    case IdleMode::OneSpinning: {
      // The worker of one task spins from then on. A worker that woke with it and found nothing
      // goes back to sleep after the usual spin: the task waits for that before it makes the spin
      // endless.
      if (!asleep()) return false;
      bool made = false;
      pool.waitForTask(pool.addTask(new OneSpinnerTask(pool, n - 1, made)));
      return made &&
             idleWorkersBecome(pool, [n](const Idle& idle) { return idle.spinning == 1 && idle.sleeping == n - 1; });
    }
  }
  return false;
}

void burstTable(int rounds) {
  const int n = 4;
  std::printf("burst start: %d tasks added back to back to %d idle workers, the last start after the first add "
              "(microseconds, medians of %d rounds, sides alternating)\n",
              n, n, rounds);
  std::printf("load average before: %s\n\n", benchclock::loadText().c_str());
  std::printf("%-22s %12s %12s %14s %14s %6s\n", "idle workers", "pool", "reference", "pool CPU ms", "ref CPU ms",
              "load");
  const struct {
    const char* name;
    IdleMode idle;
  } modes[] = {{"asleep", IdleMode::Asleep}, {"one spinning", IdleMode::OneSpinning},
               {"all spinning", IdleMode::AllSpinning}};
  for (const auto& mode : modes) {
    ThreadPool pool;
    pool.setThreadCount(n);
    BurstStarts poolStarts(n), refStarts(n);
    SemaphoreThreads reference(n, refStarts);
    std::vector<double> poolUs, refUs, poolCpu, refCpu, load;
    auto onPool = [&] {
      const bool prepared = prepareIdle(pool, n, mode.idle, poolStarts);
      const benchclock::Span s = benchclock::measure([&] { runBurst(pool, n, poolStarts); });
      pool.setIdleSpinForTesting(0);
      if (!prepared) return;
      poolUs.push_back(poolStarts.lastStartUs());
      poolCpu.push_back(1e3 * s.cpu);
    };
    auto onReference = [&] {
      const benchclock::Span s = benchclock::measure([&] {
        refStarts.begin();
        reference.releaseAll();
        reference.waitAll();
      });
      refUs.push_back(refStarts.lastStartUs());
      refCpu.push_back(1e3 * s.cpu);
    };
    benchclock::alternate(rounds, onPool, onReference, [&](int r) {
      if (r % 10 == 0) load.push_back(benchclock::loadAverage());
    });
    std::printf("%-22s %12.1f %12.1f %14.3f %14.3f %6.2f", mode.name, benchclock::median(poolUs),
                benchclock::median(refUs), benchclock::median(poolCpu), benchclock::median(refCpu),
                benchclock::median(load));
    if (poolUs.size() < static_cast<size_t>(rounds)) std::printf("  (%zu rounds without that state left out)", rounds - poolUs.size());
    std::printf("\n");
  }
  std::printf("\nload average after: %s\n\n", benchclock::loadText().c_str());
}

/// CPU time and context switches of the whole process while a pool of 12 workers idles.
void idleLine(double seconds) {
  ThreadPool pool;
  pool.setThreadCount(12);
  Completion completion;
  completion.reset();
  completion.setTarget(1);
  pool.addTask(new TrivialTask(completion));
  completion.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the workers' spin
  auto usage = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u;
  };
  auto ms = [](const timeval& t) { return 1e3 * static_cast<double>(t.tv_sec) + 1e-3 * static_cast<double>(t.tv_usec); };
  const rusage before = usage();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const rusage after = usage();
  const double cpu = ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime);
  const long voluntary = after.ru_nvcsw - before.ru_nvcsw, involuntary = after.ru_nivcsw - before.ru_nivcsw;
  std::printf("idle pool of 12 workers for %.0f s: CPU %.1f ms, context switches %ld (%ld voluntary, %ld "
              "involuntary), load %s\n\n",
              seconds, cpu, voluntary + involuntary, voluntary, involuntary, benchclock::loadText().c_str());
}

// Lines from 8 threads at DEBUG: written to the file, below the flush level, nothing to the debugger.
void BM_JournallerLines(benchmark::State& state) {
  const int threads = 8, linesPerThread = 20000;
  char path[] = "/tmp/journaller-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  Journaller journaller(path, true, JLL_DEBUG);
  journaller.setDebugLevel(JLL_WRITE + 1, false);
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < linesPerThread; ++i) journaller.log(JLL_DEBUG, "ProcessTask::exec sample processed");
      });
    for (auto& w : workers) w.join();
  }
  state.SetItemsProcessed(state.iterations() * threads * linesPerThread);
  std::remove(path);
}
BENCHMARK(BM_JournallerLines)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Leading numbers: repetitions, then one thread count; everything else goes to Google Benchmark.
  auto takeNumber = [&](int& value) {
    if (argc < 2 || argv[1][0] < '0' || argv[1][0] > '9') return false;
    value = std::atoi(argv[1]);
    for (int i = 1; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
    return true;
  };
  int repetitions = 9, threads = 0;
  takeNumber(repetitions);
  takeNumber(threads);
  if (repetitions < 1) repetitions = 1;
  const std::vector<int> threadCounts = threads > 0 ? std::vector<int>{threads} : std::vector<int>{1, 2, 4, 8};
  poolTable(repetitions, threadCounts);
  if (threads == 0) {
    burstTable(200);
    idleLine(3.0);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
