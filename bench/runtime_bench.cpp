// Thread-pool throughput and Journaller line rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kvcommon/journaller.h"
#include "kvcommon/threadpool.h"

namespace {

class TrivialTask : public karvex::ThreadPoolTask {
 public:
  explicit TrivialTask(std::atomic<int>& counter) : m_counter(counter) {}
  bool exec() override {
    m_counter.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

 private:
  std::atomic<int>& m_counter;
};

// 100,000 trivial tasks queued and waited for; items/s is tasks per second.
void BM_PoolThroughput(benchmark::State& state) {
  const int tasks = 100000;
  ThreadPool pool;
  pool.setThreadCount(static_cast<uint32_t>(state.range(0)));
  std::atomic<int> counter{0};
  for (auto _ : state) {
    int last = 0;
    for (int i = 0; i < tasks; ++i) last = pool.addTask(new TrivialTask(counter));
    pool.waitForTask(last);
    while (counter.load() % tasks != 0) std::this_thread::yield();  // the last queued may not be the last run
  }
  state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_PoolThroughput)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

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

BENCHMARK_MAIN();
