#include "parkedthreads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "karvexdeviceapi/kvsimulation.h"
#include "kvtypes/kvtime.h"

namespace kvsim {
namespace detail {

namespace {

// Each parked thread waits on its own condition: a job is handed to one thread, and handing it over
// never meets the threads that are parking or waking at the same time (as one shared condition
// variable's internal lock would).
class ParkedThreads {
 public:
  void run(std::function<void()> job) {
    Parked* parked = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_parked.empty()) {
        parked = m_parked.back();  // the last to park: its stack is the likeliest still in cache
        m_parked.pop_back();
      }
    }
    if (!parked) {
      std::thread([this, job = std::move(job)]() mutable { work(std::move(job)); }).detach();
      return;
    }
    std::lock_guard<std::mutex> lock(parked->mutex);
    parked->job = std::move(job);
    parked->wake.notify_one();  // under the lock: the thread (and `parked`) cannot end before this
  }

 private:
  struct Parked {
    std::mutex mutex;
    std::condition_variable wake;
    std::function<void()> job;
  };

  void work(std::function<void()> job) {
    Parked self;
    for (;;) {
      job();
      job = nullptr;  // what it holds goes before the thread parks, not when the next job comes
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_parked.push_back(&self);
      }
      std::unique_lock<std::mutex> lock(self.mutex);
      if (!self.wake.wait_for(lock, kIdleLifetime, [&] { return static_cast<bool>(self.job); })) {
        std::unique_lock<std::mutex> parkedLock(m_mutex);
        auto it = std::find(m_parked.begin(), m_parked.end(), &self);
        if (it != m_parked.end()) {
          m_parked.erase(it);
          return;  // idle long enough, and no one chose this thread
        }
        parkedLock.unlock();
        self.wake.wait(lock, [&] { return static_cast<bool>(self.job); });  // chosen just now
      }
      job = std::move(self.job);
      self.job = nullptr;
    }
  }

  static constexpr std::chrono::seconds kIdleLifetime{5};

 public:
  void beforeFork() { m_mutex.lock(); }
  void afterFork(bool child) {
    if (!child) {
      m_mutex.unlock();
      return;
    }
    // Held under the id of the parent's thread: made anew, free. The parked threads stayed behind.
    new (&m_mutex) std::mutex;
    m_parked.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<Parked*> m_parked;
};

ParkedThreads& parkedThreads() {
  // Never destroyed: threads may still be parked on it, or running a job, while the process exits
  // and its statics are destroyed.
  static ParkedThreads* threads = new ParkedThreads;
  return *threads;
}

thread_local const char* t_name = nullptr;

std::atomic<bool> g_refuseThreads{false};

}  // namespace

void checkThreadStart() {
  if (g_refuseThreads.load(std::memory_order_relaxed))
    throw std::system_error(EAGAIN, std::generic_category(), "no thread for the device API");
}

void runOnParkedThread(std::function<void()> job) {
  checkThreadStart();
  parkedThreads().run(std::move(job));
}

void parkedThreadsBeforeFork() { parkedThreads().beforeFork(); }

void parkedThreadsAfterFork(bool child) { parkedThreads().afterFork(child); }

void nameParkedThread(const char* name) {
  if (t_name == name) return;
  kvNameThisThread(name);
  t_name = name;
}

}  // namespace detail

void refuseThreads(bool refuse) { detail::g_refuseThreads.store(refuse); }

}  // namespace kvsim
