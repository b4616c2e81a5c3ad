// Locks that keep two Python threads from changing one type-library record at once.
//
// Every wrapped call releases the interpreter lock around its library call, so without these two
// threads could reallocate one array's storage together (a double free), or read it while another
// frees it. A call locks the records it works on: shared for a const receiver or argument (reads
// run side by side), exclusive for the others, and, for explicit destruction, exclusive once no
// other call waits with a pointer to the record. Locks sit in a fixed table of stripes chosen by the
// record's address, so calls on different records rarely meet; the records of one call are locked
// in stripe order, so two calls never wait for each other crosswise. A thread that must wait gives
// up the interpreter lock first (the holder may need it to finish); a thread already holding a
// stripe (a call nested in another on the same thread) takes it again without waiting.
//
// An uncontended lock is one compare-and-swap on the stripe's state word; the mutex and condition
// variable serve the threads that wait. Plain C++: the module hands in its interpreter lock.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kvlocks {

enum class Mode : uint8_t { Read, Write, Destroy };

struct Request {
  const void* record;
  Mode mode;
};

// The host's lock that a thread gives up while it waits (the module's interpreter lock): whether
// this thread holds it, give it up (an opaque token), take it back with the token.
struct HostLock {
  bool (*held)() = nullptr;
  void* (*release)() = nullptr;
  void (*retake)(void*) = nullptr;
};
inline HostLock& hostLock() {
  static HostLock lock;
  return lock;
}

class Stripe {
 public:
  static constexpr uint32_t kWriter = 1u << 31;
  static constexpr uint32_t kWaiting = 1u << 30;  // threads wait: newcomers queue behind them

  // Without waiters: one compare-and-swap.
  bool tryTake(Mode mode) {
    uint32_t s = m_state.load(std::memory_order_relaxed);
    if (mode == Mode::Read) {
      while (!(s & (kWriter | kWaiting)))
        if (m_state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
      return false;
    }
    s = 0;
    return m_state.compare_exchange_strong(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void give(Mode taken) {
    const uint32_t before = taken == Mode::Read ? m_state.fetch_sub(1, std::memory_order_release)
                                                : m_state.fetch_and(~kWriter, std::memory_order_release);
    if (before & kWaiting) {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_changed.notify_all();
    }
  }

  // With m_mutex held. Waiting writers keep new readers out, so that a stream of reads cannot
  // starve a change; a destruction also waits until no call that waits holds a pointer to its record.
  bool takeWaiting(Mode mode, const void* destroyed) {
    uint32_t s = m_state.load(std::memory_order_relaxed);
    for (;;) {
      uint32_t next;
      if (mode == Mode::Read) {
        if ((s & kWriter) || m_writersWaiting > 0) return false;
        next = s + 1;
      } else {
        if (s & ~kWaiting) return false;
        if (mode == Mode::Destroy && pinned(destroyed)) return false;
        next = s | kWriter;
      }
      if (m_state.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
  }

  std::atomic<uint32_t> m_state{0};  // readers, or kWriter; kWaiting while threads wait
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_waiters = 0;         // under m_mutex
  int m_writersWaiting = 0;  // under m_mutex
  // Records that waiting calls hold a pointer to, with their counts (under m_mutex).
  std::vector<std::pair<const void*, int>> m_pins;

  bool pinned(const void* record) const {
    for (const auto& p : m_pins)
      if (p.first == record) return true;
    return false;
  }
  void pin(const void* record) {
    for (auto& p : m_pins)
      if (p.first == record) {
        ++p.second;
        return;
      }
    m_pins.emplace_back(record, 1);
  }
  void unpin(const void* record) {
    for (auto it = m_pins.begin(); it != m_pins.end(); ++it)
      if (it->first == record) {
        if (--it->second == 0) m_pins.erase(it);
        return;
      }
  }
};

constexpr size_t kStripes = 128;

inline Stripe& stripe(size_t index) {
  static std::array<Stripe, kStripes> table;
  return table[index];
}

inline size_t stripeOf(const void* record) {
  const uint64_t a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record)) >> 4;
  return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) >> 57);  // top 7 bits: 128 stripes
}

// This thread's state: the records the current call asked for while its arguments were checked,
// how deep it holds each stripe (nested calls do not wait for themselves) and how many it holds.
// Plain data, so that reaching it costs no initialisation check.
struct ThisThread {
  static constexpr size_t kMostRequests = 16;  // a call's record arguments, with room to spare
  Request pending[kMostRequests];
  size_t pendingCount;
  bool overflow;
  std::array<uint16_t, kStripes> depth;
  int stripes;
};
inline ThisThread& thisThread() {
  thread_local ThisThread state{};
  return state;
}

inline void request(const void* record, Mode mode) {
  if (!record) return;
  ThisThread& here = thisThread();
  if (here.pendingCount == ThisThread::kMostRequests) {
    here.overflow = true;
    return;
  }
  here.pending[here.pendingCount++] = {record, mode};
}
inline void dropRequests() {
  ThisThread& here = thisThread();
  here.pendingCount = 0;
  here.overflow = false;
}

// Explicit destructions so far: a call whose arguments ran Python code (a __float__, say) checks its
// earlier arguments' proxies again only when this moved meanwhile.
inline std::atomic<uint64_t>& destroyEpoch() {
  static std::atomic<uint64_t> epoch{0};
  return epoch;
}

// A call nested in another on the same thread (Python code that the garbage collector runs inside a
// call) may need a stripe out of order; it waits this long for it and then fails with an error
// rather than wait for ever on a thread that waits for a stripe the outer call holds.
constexpr std::chrono::seconds kNestedWait{2};

// The locks of one call: locks the records asked for in stripe order and unlocks them when it
// goes. Waits with the interpreter lock released when the thread holds it.
class CallLocks {
 public:
  // The records this thread's call asked for while its arguments were checked.
  CallLocks() {
    ThisThread& here = thisThread();
    if (!here.pendingCount) return;
    if (here.overflow) {
      dropRequests();
      throw std::length_error("too many records in one call");
    }
    m_here = &here;
    const size_t count = here.pendingCount;
    here.pendingCount = 0;
    take(here, here.pending, count);
  }
  CallLocks(const void* record, Mode mode) {
    if (!record) return;
    const Request r{record, mode};
    m_here = &thisThread();
    take(*m_here, &r, 1);
  }
  ~CallLocks() {
    if (m_count) release(*m_here);
  }
  CallLocks(const CallLocks&) = delete;
  CallLocks& operator=(const CallLocks&) = delete;

 private:
  struct Held {
    size_t index;
    Request request;
    bool first;   // the entry that took the stripe for this call
    bool nested;  // the thread held the stripe already
    Mode taken;
  };

  void take(ThisThread& here, const Request* requests, size_t count) {
    // A call locks a few records at most: no allocation for them.
    if (count > kInline) {
      m_heap.reset(new Held[count]);
      m_items = m_heap.get();
    }
    for (size_t i = 0; i < count; ++i) {
      Held h{stripeOf(requests[i].record), requests[i], false, false, Mode::Read};
      size_t j = i;
      for (; j > 0 && m_items[j - 1].index > h.index; --j) m_items[j] = m_items[j - 1];
      m_items[j] = h;
    }
    m_count = count;
    const bool nestedCall = here.stripes > 0;
    void* saved = nullptr;
    for (size_t i = 0; i < m_count; ++i) {
      Held& h = m_items[i];
      if (i > 0 && m_items[i - 1].index == h.index) continue;  // taken with the first of its stripe
      // The strongest mode that the call's records on this stripe ask for.
      size_t end = i + 1;
      Mode mode = h.request.mode;
      const void* destroyed = mode == Mode::Destroy ? h.request.record : nullptr;
      for (; end < m_count && m_items[end].index == h.index; ++end) {
        mode = std::max(mode, m_items[end].request.mode);
        if (m_items[end].request.mode == Mode::Destroy) destroyed = m_items[end].request.record;
      }
      h.first = true;
      h.taken = mode;
      uint16_t& depth = here.depth[h.index];
      if (depth > 0) {
        ++depth;
        h.nested = true;
        continue;
      }
      Stripe& s = stripe(h.index);
      if (!s.tryTake(mode) && !takeWaiting(s, i, end, mode, destroyed, nestedCall, saved)) {
        h.first = false;
        m_count = i;
        release(here);
        if (saved) hostLock().retake(saved);
        throw std::runtime_error("a record of this call is in use by another thread");
      }
      ++depth;
      ++here.stripes;
    }
    if (saved) {
      // The host may end this thread from there (an interpreter that shuts down unwinds it): the
      // stripes go with it, as no destructor runs for a call that was never locked.
      try {
        hostLock().retake(saved);
      } catch (...) {
        release(here);
        throw;
      }
    }
  }

  // The slow path: queue on the stripe with the records of entries [first, end) pinned.
  bool takeWaiting(Stripe& s, size_t first, size_t end, Mode mode, const void* destroyed, bool nestedCall,
                   void*& saved) {
    std::unique_lock<std::mutex> lock(s.m_mutex);
    if (s.m_waiters++ == 0) s.m_state.fetch_or(Stripe::kWaiting, std::memory_order_relaxed);
    const bool writer = mode == Mode::Write;
    if (writer) ++s.m_writersWaiting;
    for (size_t k = first; k < end; ++k)
      if (m_items[k].request.mode != Mode::Destroy) s.pin(m_items[k].request.record);
    bool got = s.takeWaiting(mode, destroyed);
    if (!got) {
      const HostLock& host = hostLock();
      if (!saved && host.held && host.held()) saved = host.release();
      const auto ready = [&] { return s.takeWaiting(mode, destroyed); };
      if (nestedCall) {
        got = s.m_changed.wait_for(lock, kNestedWait, ready);
      } else {
        s.m_changed.wait(lock, ready);
        got = true;
      }
    }
    for (size_t k = first; k < end; ++k)
      if (m_items[k].request.mode != Mode::Destroy) s.unpin(m_items[k].request.record);
    if (--s.m_waiters == 0) s.m_state.fetch_and(~Stripe::kWaiting, std::memory_order_relaxed);
    // Readers held back by this writer, or a destruction that waited for these pins, may go on now
    // (when this call took the stripe, its release wakes them instead).
    if ((writer && --s.m_writersWaiting == 0) || !got) s.m_changed.notify_all();
    return got;
  }

  void release(ThisThread& here) {
    for (size_t i = m_count; i-- > 0;) {
      const Held& h = m_items[i];
      if (!h.first) continue;
      --here.depth[h.index];
      if (h.nested) continue;
      --here.stripes;
      stripe(h.index).give(h.taken);
    }
    m_count = 0;
  }

  static constexpr size_t kInline = 6;
  Held m_inline[kInline];
  std::unique_ptr<Held[]> m_heap;
  Held* m_items = m_inline;
  size_t m_count = 0;
  ThisThread* m_here = nullptr;
};

}  // namespace kvlocks
