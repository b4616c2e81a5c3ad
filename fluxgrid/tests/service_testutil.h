// Helpers of the service tests: running a body under a time-out, so that a deadlock fails the test
// run at once instead of blocking it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace servicetest {

/// Runs body on its own thread; when it has not finished after seconds, the process ends with a
/// message (a blocked thread cannot be recovered).
inline void runWithTimeout(std::function<void()> body, int seconds = 60) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread worker([state, body] {
    body();
    std::lock_guard<std::mutex> g(state->m);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->m);
  if (!state->cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return state->done; })) {
    std::fprintf(stderr, "test body did not finish within %d s: deadlock?\n", seconds);
    std::fflush(stderr);
    std::abort();
  }
  lock.unlock();
  worker.join();
}

/// Polls pred every millisecond for up to seconds.
inline bool eventually(std::function<bool()> pred, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace servicetest
