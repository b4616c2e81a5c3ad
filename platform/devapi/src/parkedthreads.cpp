#include "parkedthreads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kvtypes/kvtime.h"

namespace kvsim {
namespace detail {

namespace {

class ParkedThreads {
 public:
  void run(std::function<void()> job) {
    bool start;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_jobs.push_back(std::move(job));
      // Every parked thread may already be promised to an earlier job that it has not taken yet.
      start = m_jobs.size() > m_parked;
    }
    if (start)
      std::thread([this] { work(); }).detach();
    else
      m_cv.notify_one();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      ++m_parked;
      const bool woken = m_cv.wait_for(lock, kIdleLifetime, [this] { return !m_jobs.empty(); });
      --m_parked;
      if (!woken) return;
      std::function<void()> job = std::move(m_jobs.front());
      m_jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what it holds goes before the thread parks, not when the next job comes
      lock.lock();
    }
  }

  static constexpr std::chrono::seconds kIdleLifetime{5};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_jobs;
  size_t m_parked = 0;
};

ParkedThreads& parkedThreads() {
  // Never destroyed: threads may still be parked on it, or running a job, while the process exits
  // and its statics are destroyed.
  static ParkedThreads* threads = new ParkedThreads;
  return *threads;
}

thread_local const char* t_name = nullptr;

}  // namespace

void runOnParkedThread(std::function<void()> job) { parkedThreads().run(std::move(job)); }

void nameParkedThread(const char* name) {
  if (t_name == name) return;
  kvNameThisThread(name);
  t_name = name;
}

}  // namespace detail
}  // namespace kvsim
