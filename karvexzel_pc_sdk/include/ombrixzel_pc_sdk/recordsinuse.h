// Records in use by wrapped calls: the rule that keeps two calls from reallocating, freeing and
// reading one type-library record at once.
//
// Every wrapped call releases the interpreter lock around its library call, so without a rule two
// threads could reallocate one array together (a double free), or read it while another frees it.
// The rule is CPython's for a bytearray that memoryviews export:
//
//   A call marks the records it works on as in use, for reading or for changing, from before it
//   releases the interpreter lock until it has taken the lock back. A call that would change a
//   record another call uses, or use a record another call changes, is refused at once
//   (RecordInUse, raised as BufferError) and changes nothing. Reads share: a call that does not
//   change a record marks it as read (the module's kvMarkOf, kvrecorduse.i).
//
// Nothing ever waits here, so nothing can deadlock and no time limit is needed. A call nested in
// another on the same thread (Python code that runs during a call: an __index__, a finalizer)
// meets the outer call's marks like any other call's, so it can never write what the outer call
// reads. The table is touched only by threads that hold the interpreter lock, which serialises
// it: it needs no lock of its own. Plain C++, so that it can be tested without an interpreter.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace kvuse {

enum class Mode : uint8_t { Read, Change };

// The bytes [begin, end) of a record: a member proxy's record lies inside its owner's bytes, so
// a call on either meets a call on the other.
struct Use {
  uintptr_t begin;
  uintptr_t end;
  Mode mode;
};

// Refused: storage in use (by a call that runs meanwhile, or, in the module, by numpy views).
class RecordInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kInUseText =
    "a record of this call is in use by another call running at the same time (on another thread, "
    "or one that this call runs inside); try again once it has returned";

inline bool conflicts(const Use& a, const Use& b) {
  return a.begin < b.end && b.begin < a.end && (a.mode == Mode::Change || b.mode == Mode::Change);
}

class CallUse;

// Whether this thread holds the host's lock that serialises the table (the interpreter lock);
// set by the host, unset in tests that use one thread.
inline bool (*g_lockHeld)() = nullptr;

// The calls whose records are marked, newest first (an intrusive list: marking never allocates).
inline CallUse* g_calls = nullptr;

// What the call being converted asked for, taken over by its CallUse. Arguments convert, and their
// requests are made, while the interpreter lock is held, and no Python code runs between the first
// request and the CallUse that takes them.
struct Pending {
  static constexpr size_t kMost = 16;  // a call's record arguments, with room to spare
  Use uses[kMost];
  size_t count;
  bool overflow;
};
inline Pending g_pending{};

inline void request(const void* record, size_t bytes, Mode mode) {
  if (!record) return;
  if (g_pending.count == Pending::kMost) {
    g_pending.overflow = true;
    return;
  }
  const uintptr_t begin = reinterpret_cast<uintptr_t>(record);
  g_pending.uses[g_pending.count++] = {begin, begin + (bytes ? bytes : 1), mode};
}

inline void dropRequests() {
  g_pending.count = 0;
  g_pending.overflow = false;
}

class CallUse {
 public:
  // The records this call asked for while its arguments converted.
  CallUse() {
    const size_t count = g_pending.count;
    const bool overflow = g_pending.overflow;
    dropRequests();
    if (!count) return;
    if (overflow) throw std::length_error("too many records in one call");
    mark(g_pending.uses, count);
  }
  // One record, for a step that reads or changes it with the interpreter lock released.
  CallUse(const void* record, size_t bytes, Mode mode) {
    if (!record) return;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(record);
    const Use use{begin, begin + (bytes ? bytes : 1), mode};
    mark(&use, 1);
  }
  // With the interpreter lock held, as when marking. A thread that the interpreter's shutdown
  // ends while it takes the lock back unwinds without it: its marks stay, as nothing runs after.
  ~CallUse() {
    if (m_linked && (!g_lockHeld || g_lockHeld())) unlink();
  }
  CallUse(const CallUse&) = delete;
  CallUse& operator=(const CallUse&) = delete;

  /// In a child process after a fork: the calls of the parent's other threads never return here,
  /// so their marks go; this thread's own calls (a fork made inside one) keep theirs.
  static void forgetOtherThreads() {
    CallUse* kept = nullptr;
    for (CallUse* c = g_calls; c;) {
      CallUse* next = c->m_next;
      if (pthread_equal(c->m_thread, pthread_self())) {
        c->m_prev = nullptr;
        c->m_next = kept;
        if (kept) kept->m_prev = c;
        kept = c;
      } else {
        c->m_linked = false;
      }
      c = next;
    }
    // kept is in reverse order; order does not matter to the rule.
    g_calls = kept;
    dropRequests();
  }

  /// Whether a call in flight changes any of [record, record + bytes) (for reads that finish with
  /// the interpreter lock held, such as a copy made while an argument converts).
  static bool changing(const void* record, size_t bytes) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(record);
    return inUse({begin, begin + (bytes ? bytes : 1), Mode::Read});
  }
  /// Whether a call in flight uses any of [record, record + bytes) at all.
  static bool used(const void* record, size_t bytes) {
    const uintptr_t begin = reinterpret_cast<uintptr_t>(record);
    return inUse({begin, begin + (bytes ? bytes : 1), Mode::Change});
  }

 private:
  static bool inUse(const Use& use) {
    for (const CallUse* c = g_calls; c; c = c->m_next)
      for (size_t i = 0; i < c->m_count; ++i)
        if (conflicts(c->m_uses[i], use)) return true;
    return false;
  }

  void mark(const Use* uses, size_t count) {
    for (size_t i = 0; i < count; ++i)
      if (inUse(uses[i])) throw RecordInUse(kInUseText);
    if (count > kInline) {
      m_heap.reset(new Use[count]);  // may throw bad_alloc: nothing is marked yet
      m_uses = m_heap.get();
    }
    for (size_t i = 0; i < count; ++i) m_uses[i] = uses[i];
    m_count = count;
    m_thread = pthread_self();
    m_next = g_calls;
    if (m_next) m_next->m_prev = this;
    g_calls = this;
    m_linked = true;
  }

  void unlink() {
    if (m_prev)
      m_prev->m_next = m_next;
    else
      g_calls = m_next;
    if (m_next) m_next->m_prev = m_prev;
    m_linked = false;
  }

  static constexpr size_t kInline = 6;
  Use m_inline[kInline];
  std::unique_ptr<Use[]> m_heap;
  Use* m_uses = m_inline;
  size_t m_count = 0;
  CallUse* m_prev = nullptr;
  CallUse* m_next = nullptr;
  pthread_t m_thread{};
  bool m_linked = false;
};

}  // namespace kvuse
