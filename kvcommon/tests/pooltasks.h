// Small tasks, a step log and helpers for watching calls that wait, shared by the thread-pool tests.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvcommon/threadpool.h"

namespace pooltest {

// Records steps from any thread in the order they happen.
class StepLog {
 public:
  void add(const std::string& step) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_steps.push_back(step);
  }
  std::vector<std::string> steps() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_steps;
  }
  // Position of step; -1 when missing.
  int at(const std::string& step) {
    auto s = steps();
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i] == step) return static_cast<int>(i);
    return -1;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_steps;
};

// Runs f once; onFail runs when the pool reports that f threw.
class FunctionTask : public karvex::ThreadPoolTask {
 public:
  explicit FunctionTask(std::function<void()> f, std::function<void()> onFail = nullptr)
      : m_f(std::move(f)), m_onFail(std::move(onFail)) {}
  bool exec() override {
    m_f();
    return true;
  }
  void onException() override {
    if (m_onFail) m_onFail();
  }

 private:
  std::function<void()> m_f, m_onFail;
};

// Deadlines of the helpers below: they only catch what never comes, however loaded the machine.
constexpr std::chrono::seconds kHangDeadline{60};

// True once done() holds, looked at every 200 us; false when it still does not at the deadline.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline = kHangDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// True once exactly n of the pool's workers sleep for want of work. A worker sleeps only after it
// settled the last task it held, so a task parked behind a running one is parked by then.
inline bool asleep(ThreadPool& pool, int n) {
  return eventually([&] { return pool.idleWorkersForTesting().sleeping == n; });
}

// An event that threads sleep on until it is set. Set under the lock, so that a waiter, which may
// destroy the event once it returns, cannot return while set() still uses it.
class Event {
 public:
  void set() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_set = true;
    m_changed.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> g(m_mutex);
    m_changed.wait(g, [this] { return m_set; });
  }
  // False when it is still not set after the deadline.
  bool waitAtMost(std::chrono::seconds deadline = kHangDeadline) {
    std::unique_lock<std::mutex> g(m_mutex);
    return m_changed.wait_for(g, deadline, [this] { return m_set; });
  }
  bool isSet() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_set;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_set = false;
};

inline pid_t threadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The scheduler's state letter of a thread of this process: 'S' while it sleeps in the kernel (a
// futex, a join), 'R' while it runs or waits for a core; '?' when it has ended.
inline char threadState(pid_t tid) {
  // Plain reads: a thread may end between the open and the read (ESRCH), where a stream throws.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '?';
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return '?';
  const std::string text(buffer, static_cast<size_t>(n));
  const size_t name = text.rfind(')');  // the thread's name may hold spaces and parentheses
  return name != std::string::npos && name + 2 < text.size() ? text[name + 2] : '?';
}

// True once the thread is seen asleep; false when it never is before the deadline or flag is set.
inline bool seenAsleep(pid_t tid, const std::atomic<bool>& unlessDone) {
  bool seen = false;
  eventually([&] { return unlessDone.load() || (seen = threadState(tid) == 'S'); });
  return seen;
}

// A call made on a thread of its own, so that the test can watch it wait. A call that never
// returns cannot be abandoned (it uses the test's objects): mustReturn then reports the hang and
// ends the test program, instead of waiting for the test runner's time-out.
class Caller {
 public:
  explicit Caller(std::function<void()> call)
      : m_thread([this, call = std::move(call)] {
          m_tid.store(threadId());
          m_started.set();
          call();
          m_returned.store(true);
          m_done.set();
        }) {
    m_started.wait();
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;
  ~Caller() {
    if (m_thread.joinable()) mustReturn("the call");
  }
  pid_t tid() const { return m_tid.load(); }
  bool returned() const { return m_returned.load(); }
  // True once the call is seen sleeping while it waits; false when it returned first or never
  // sleeps.
  bool seenAsleep() { return pooltest::seenAsleep(tid(), m_returned); }
  void mustReturn(const char* what) {
    if (!m_done.waitAtMost()) {
      std::fprintf(stderr, "%s has not returned after %lld s: it hangs\n", what,
                   static_cast<long long>(kHangDeadline.count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
    m_thread.join();
  }

 private:
  std::atomic<pid_t> m_tid{0};
  std::atomic<bool> m_returned{false};
  Event m_started, m_done;
  std::thread m_thread;
};

// Runs call on a thread of its own and returns once it has returned; ends the test program when it
// hangs (see Caller).
inline void mustReturn(const char* what, std::function<void()> call) {
  Caller caller(std::move(call));
  caller.mustReturn(what);
}

}  // namespace pooltest
