// The module's one pair of interpreter-lock guards: KvReleaseInterpreter gives the lock up for
// native work on a thread that holds it, KvAcquireInterpreter takes it on any thread (the SDK's
// own threads included) for Python work; and the count of native callers that the exit hook waits
// for.
#pragma once

#include <Python.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

namespace kvpython {

// Once the interpreter shuts down, Python ends a thread that asks for its lock by unwinding it from
// that request. Where the unwind may not pass (a destructor that runs because an exception is
// already on its way, or one that must not throw), the thread instead waits for the process to end,
// which is what the interpreter's shutdown is about to do.
[[noreturn]] inline void waitForProcessEnd() {
  for (;;) pause();
}

// Set on a thread that the shutdown unwinds: it never asks for the lock again on its way out, nor
// gives it back (the shutdown took it).
inline thread_local bool t_endedByShutdown __attribute__((tls_model("initial-exec"))) = false;

// Native work that may still call into Python from a thread the interpreter's shutdown cannot end
// cleanly: each thread Python did not start while it keeps a thread state (until the state is
// freed as the thread ends), each manager being destroyed on another thread, and each handler's
// registration until the SDK gives it back (so a delivery still running a handler, on any thread,
// Python's own included). The module's exit hook waits until none is left, so that nothing calls
// into the interpreter, or frees a thread state, while or after it shuts down: a thread that the
// shutdown ends inside a handler would be unwound through native frames that ask for the lock
// again. Allocated once and never freed: threads end after static destructors too.
struct NativeCallers {
  std::mutex mutex;
  std::condition_variable none;
  int count = 0;

  void enter() {
    const std::lock_guard<std::mutex> lock(mutex);
    ++count;
  }
  void leave() {
    const std::lock_guard<std::mutex> lock(mutex);
    if (--count == 0) none.notify_all();
  }
  /// Without the interpreter lock: the callers need it to finish.
  void waitForNone() {
    std::unique_lock<std::mutex> lock(mutex);
    none.wait(lock, [this] { return count == 0; });
  }
};
inline NativeCallers& nativeCallers() {
  static NativeCallers* callers = new NativeCallers();
  return *callers;
}
// Whether this thread keeps a thread state of its own (counted among the native callers).
inline thread_local bool t_keepsThreadState = false;

/// In a forked child, its mutex held by the module's fork rule (kvzelsdk.i): the parent's other
/// threads are gone; the condition is made anew (its waiters went with them), and this thread's own
/// kept state is the only one left.
inline void nativeCallersAfterFork() {
  NativeCallers& callers = nativeCallers();
  new (&callers.none) std::condition_variable();
  callers.count = t_keepsThreadState ? 1 : 0;
}

/// Counts native work among the native callers for its scope.
class NativeCall {
 public:
  NativeCall() { nativeCallers().enter(); }
  ~NativeCall() { nativeCallers().leave(); }
  NativeCall(const NativeCall&) = delete;
  NativeCall& operator=(const NativeCall&) = delete;
};

// The thread that runs the module's exit hook: the one that finalizes the interpreter after it.
inline std::atomic<pthread_t> g_exitThread{};

// A thread that asks for the lock once the interpreter finalizes would be unwound from the request.
// Where that thread is already being unwound (from a destructor that an unwind which Python's own
// code began runs, such as a handler's sleep taking the lock back), a second unwind terminates the
// process; such a thread cannot see that it is being unwound. So every thread but the finalizing
// one (which holds the lock) that finds the interpreter finalizing waits for the process end
// instead of asking; the unwind below is left only to a request that the finalization overtakes.
inline void waitIfFinalizing() {
  if (!_Py_IsFinalizing() || pthread_equal(g_exitThread.load(), pthread_self())) return;
  t_endedByShutdown = true;
  waitForProcessEnd();
}

// Takes the lock; on a thread that the shutdown ends, notes that before the unwind goes on.
inline void takeOrUnwind(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {  // only the unwind can come from there (a handler naming its type binds null)
    t_endedByShutdown = true;
    throw;
  }
}

}  // namespace kvpython

/// Gives the interpreter lock up until end() or the end of the scope, which take it back. A thread
/// that the interpreter's shutdown ends while it takes the lock back unwinds from there (so the
/// destructor is noexcept(false)), or waits for the process end where an exception is on its way.
class KvReleaseInterpreter {
 public:
  KvReleaseInterpreter() : m_state(PyEval_SaveThread()) {}
  ~KvReleaseInterpreter() noexcept(false) { end(); }
  KvReleaseInterpreter(const KvReleaseInterpreter&) = delete;
  KvReleaseInterpreter& operator=(const KvReleaseInterpreter&) = delete;

  void end() {
    PyThreadState* state = m_state;
    if (!state || kvpython::t_endedByShutdown) return;
    m_state = nullptr;  // noted first: the unwind must not take the lock a second time
    kvpython::waitIfFinalizing();
    if (std::uncaught_exceptions() == 0) {
      kvpython::takeOrUnwind(state);
      return;
    }
    try {
      PyEval_RestoreThread(state);
    } catch (...) {  // only the unwind can come from there (a handler naming its type binds null)
      kvpython::waitForProcessEnd();
    }
  }

 private:
  PyThreadState* m_state;
};

/// Takes the interpreter lock until end() or the end of the scope. A thread that Python did not
/// start keeps one thread state for its whole life: making and freeing one per delivery costs an
/// unmapped stack chunk (and a TLB flush on every core) each time. A shutdown's unwind passes
/// (a delivery lets it through the SDK) unless the caller cannot let it pass (a destructor) or an
/// exception is on its way: then the thread waits for the process end.
enum class KvOnShutdown { Unwind, Wait };
class KvAcquireInterpreter {
 public:
  explicit KvAcquireInterpreter(KvOnShutdown onShutdown = KvOnShutdown::Unwind) {
    kvpython::waitIfFinalizing();
    keepThreadState();
    if (onShutdown == KvOnShutdown::Unwind && std::uncaught_exceptions() == 0) {
      try {
        m_gil = PyGILState_Ensure();
      } catch (...) {
        kvpython::t_endedByShutdown = true;
        throw;
      }
    } else {
      try {
        m_gil = PyGILState_Ensure();
      } catch (...) {
        kvpython::waitForProcessEnd();
      }
    }
    m_held = true;
  }
  ~KvAcquireInterpreter() { end(); }
  KvAcquireInterpreter(const KvAcquireInterpreter&) = delete;
  KvAcquireInterpreter& operator=(const KvAcquireInterpreter&) = delete;

  void end() {
    if (!m_held) return;
    m_held = false;
    // A shutdown that ends this thread in Python code run meanwhile unwinds it through here
    // without the lock.
    if (kvpython::t_endedByShutdown) return;
    PyGILState_Release(m_gil);
  }

 private:
  struct ThreadState {
    ThreadState() {
      if (PyGILState_GetThisThreadState() != nullptr) return;
      m_gil = PyGILState_Ensure();
      m_state = PyEval_SaveThread();
      m_kept = true;
      kvpython::t_keepsThreadState = true;
      kvpython::nativeCallers().enter();
    }
    // Before the exit hook returns (it waits for the native callers), so never during the shutdown.
    ~ThreadState() {
      if (!m_kept) return;
      if (Py_IsInitialized() && !_Py_IsFinalizing()) {
        PyEval_RestoreThread(m_state);
        PyGILState_Release(m_gil);
      }
      kvpython::t_keepsThreadState = false;
      kvpython::nativeCallers().leave();
    }
    bool m_kept = false;
    PyGILState_STATE m_gil = PyGILState_UNLOCKED;
    PyThreadState* m_state = nullptr;
  };
  static void keepThreadState() { thread_local ThreadState kept; }

  PyGILState_STATE m_gil = PyGILState_UNLOCKED;
  bool m_held = false;
};
