#pragma once
// Two callbacks on two threads that meet inside their first calls and then each act on the other
// (remove it, or close or destroy what it is registered with). Each side notes what its act
// returned and whether its partner was still inside a call when the act returned. A side whose act
// succeeded holds its own call open until the test lets go, so that a partner wrongly still running
// stays visible. The waits' limits only catch hangs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace crossing {

struct Meeting {
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0, results = 0;
  bool release = false;

  /// Waits until both sides acted (false: an act hangs), then lets the held calls go.
  bool bothActedThenLetGo() {
    std::unique_lock<std::mutex> lock(mutex);
    const bool acted = cv.wait_for(lock, std::chrono::seconds(30), [&] { return results == 2; });
    release = true;
    cv.notify_all();
    return acted;
  }
};

struct Side {
  Meeting* meeting = nullptr;
  Side* partner = nullptr;
  std::atomic<bool> started{false}, running{false}, partnerRunningAtReturn{false};
  std::atomic<int> result{-1};

  /// Called from every call of the side's callback; only the first acts: it meets the partner's,
  /// runs act (its result code; success is the code of an act that succeeded), then atReturn.
  void firstCall(const std::function<int()>& act, int success, const std::function<void()>& atReturn = {}) {
    if (started.exchange(true)) return;
    running = true;
    {
      std::unique_lock<std::mutex> lock(meeting->mutex);
      ++meeting->inside;
      meeting->cv.notify_all();
      meeting->cv.wait_for(lock, std::chrono::seconds(30), [&] { return meeting->inside == 2; });
    }
    const int r = act();
    partnerRunningAtReturn = partner->running.load();
    if (atReturn) atReturn();
    std::unique_lock<std::mutex> lock(meeting->mutex);
    result = r;
    ++meeting->results;
    meeting->cv.notify_all();
    if (r == success) meeting->cv.wait_for(lock, std::chrono::seconds(30), [&] { return meeting->release; });
    running = false;
  }
};

inline void pair(Meeting& meeting, Side& a, Side& b) {
  a.meeting = b.meeting = &meeting;
  a.partner = &b;
  b.partner = &a;
}

}  // namespace crossing
