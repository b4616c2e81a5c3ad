// The thread pool's cost per trivial task against a minimal reference pool, then the Journaller's
// line rate.
//
// Run:   build/release/bin/runtime_bench [repetitions [threads]] [Google Benchmark flags]
//        (default 9 repetitions of 1, 2, 4 and 8 threads and the idle pool; a thread count alone,
//        e.g. for a profiler, leaves the idle pool out; --benchmark_filter=NONE skips the Journaller
//        part)
//
// For 1, 2, 4 and 8 worker threads, the library's ThreadPool and the reference (one std::thread
// per worker taking tasks from one mutex-protected queue, woken by a condition variable) each run
// the same batch of trivial tasks: queued one by one from this thread, each a heap object that
// bumps a counter, deleted once run. The two sides alternate (pool first on even repetitions,
// reference first on odd ones) and the table gives medians per task of wall time (from the first
// queued task until the last has run) and of process CPU time, with the load average.
//
// Then an idle pool of 12 workers, after one task, is left alone for a few seconds: the process's
// CPU time and context switches over that span (getrusage) show whether idle workers wake up
// without work.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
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
    for (int r = 0; r < repetitions; ++r) {
      if (r % 2 == 0) {
        onPool();
        onReference();
      } else {
        onReference();
        onPool();
      }
      load.push_back(benchclock::loadAverage());
    }
    const double perTask = 1e9 / kTasks;
    const double pw = benchclock::median(poolWall), rw = benchclock::median(refWall);
    std::printf("%8d %12.0f %12.0f %12.0f %12.0f %10.2f %6.2f\n", threads, pw * perTask,
                benchclock::median(poolCpu) * perTask, rw * perTask, benchclock::median(refCpu) * perTask, pw / rw,
                benchclock::median(load));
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
  if (threads == 0) idleLine(3.0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
