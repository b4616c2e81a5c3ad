// A child process for the thread-pool tests: adds tasks after the adding thread's own state has
// been torn down, from a thread_local's destructor as a thread ends ("thread-exit") and from a
// static object's destructor as the process exits ("process-exit"). Exits with 0 when every task
// ran; a hang or a crash is what the parent test looks for.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "kvcommon/threadpool.h"

namespace {

std::atomic<int> g_ran{0};

class CountTask : public karvex::ThreadPoolTask {
 public:
  bool exec() override {
    ++g_ran;
    return true;
  }
};

/// Adds n tasks and waits for them; false when not all of them ran.
bool addAndWait(ThreadPool& pool, int n) {
  const int before = g_ran.load();
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) ids.push_back(pool.addTask(new CountTask));
  for (int id : ids) pool.waitForTask(id);
  return g_ran.load() - before == n;
}

/// The entries that the workers free go back to the adding thread at its next add: after this the
/// thread holds blocks of its own, which its tear-down hands back.
void useThePool(ThreadPool& pool) {
  addAndWait(pool, 300);
  addAndWait(pool, 1);
}

void failed(const char* what) {
  std::fprintf(stderr, "%s: not every task ran\n", what);
  std::fflush(stderr);
  _exit(3);
}

struct AddsAtThreadExit {
  ThreadPool* pool = nullptr;
  ~AddsAtThreadExit() {
    if (pool && !addAndWait(*pool, 1000)) failed("thread_local destructor");
  }
};
thread_local AddsAtThreadExit t_addsAtThreadExit;

struct AddsAtProcessExit {
  bool armed = false;
  ~AddsAtProcessExit() {
    if (!armed) return;
    ThreadPool* pool = ThreadPool::instance();
    if (!pool || !addAndWait(*pool, 1000)) failed("static destructor");
    std::fprintf(stderr, "process-exit: every task ran\n");
  }
};
AddsAtProcessExit g_addsAtProcessExit;

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "thread-exit") == 0) {
    ThreadPool pool;
    pool.setThreadCount(4);
    for (int round = 0; round < 10; ++round) {
      std::thread adder([&] {
        t_addsAtThreadExit.pool = &pool;  // made before the thread's first task: destroyed after its pool state
        useThePool(pool);
      });
      adder.join();
    }
    std::fprintf(stderr, "thread-exit: every task ran\n");
    return 0;
  }
  if (std::strcmp(mode, "process-exit") == 0) {
    g_addsAtProcessExit.armed = true;
    ThreadPool* pool = ThreadPool::instance();
    if (!pool) return 2;
    useThePool(*pool);
    return 0;
  }
  std::fprintf(stderr, "usage: %s thread-exit|process-exit\n", argv[0]);
  return 2;
}
