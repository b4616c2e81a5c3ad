#include "kvcommon/threadpooltask.h"

namespace karvex {

ThreadPoolTask::~ThreadPoolTask() = default;

PooledTask::PooledTask(ThreadPoolTask* task, int id) : m_task(task), m_id(id), m_done(0) {}

// Whoever waits on an entry holds a reference to it, so none can be waiting when it goes.
PooledTask::~PooledTask() = default;

std::vector<std::shared_ptr<PooledTask>>& PooledTask::dependants() {
  if (!m_dependants) m_dependants = std::make_unique<std::vector<std::shared_ptr<PooledTask>>>();
  return *m_dependants;
}

void PooledTask::markDone() {
  // Only an entry that someone waits on costs a wake-up call.
  if (m_done.exchange(kDone, std::memory_order_acq_rel) & kWaited) m_done.notify_all();
}

void PooledTask::waitUntilDone() {
  uint32_t state = m_done.fetch_or(kWaited, std::memory_order_acq_rel) | kWaited;
  while (!(state & kDone)) {
    m_done.wait(state, std::memory_order_acquire);
    state = m_done.load(std::memory_order_acquire);
  }
}

}  // namespace karvex
