// Small tasks and a step log shared by the thread-pool tests.
#pragma once

#include <functional>
#include <mutex>
#include <string>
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

}  // namespace pooltest
