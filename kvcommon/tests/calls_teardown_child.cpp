// A child process for the callback-calls tests: a thread whose thread-locals are gone makes calls,
// removes handlers and waits for calls on another thread, from a thread_local's destructor as a
// thread ends ("thread-exit") and from a static object's destructor once exit() has destroyed the
// main thread's thread-locals ("process-exit"). Exits with 0 when every step went by the rule; a
// crash or a sanitizer's report is what the parent test looks for.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kvcommon/callbackcalls.h"

using karvex::CallOutcome;
using karvex::CallRegistry;
using karvex::CallRegistryBase;

namespace {

struct Handler {};

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  _exit(3);
}

/// Nested calls and a removal from inside them, a removal that waits for a call on another thread,
/// a held registration's release, and a retired key disposed of by its reserved call.
void useCalls() {
  CallRegistry<Handler> r;
  Handler a, b;
  int released = 0;
  r.add(&a);
  r.add(&b, [&] { ++released; });
  {
    CallRegistryBase::Call outer(r, &a);
    CallRegistryBase::Call inner(r, &b);
    check(outer && inner, "a call did not begin");
    check(r.remove(&b) == CallOutcome::Done, "a removal from inside a call was not done");
  }
  check(released == 1, "a release did not run once");

  std::atomic<bool> inside{false}, ending{false};
  std::thread other([&] {
    CallRegistryBase::Call call(r, &a);
    inside = true;
    while (r.waitersForTesting(&a) == 0) std::this_thread::yield();  // the removal waits
    ending = true;
  });
  while (!inside) std::this_thread::yield();
  check(r.remove(&a) == CallOutcome::Done, "a removal that waits was not done");
  check(ending, "a removal returned while a call ran on another thread");
  other.join();

  CallRegistryBase objects;
  Handler object;
  objects.add(&object);
  CallRegistryBase::Reservation queued = objects.reserve(&object);
  int disposed = 0;
  check(objects.retire(&object, [&] { ++disposed; }), "retiring failed");
  check(disposed == 0, "disposed of while its work was queued");
  { CallRegistryBase::Call call(std::move(queued)); }
  check(disposed == 1, "not disposed of by its last call");
}

struct UsesCallsAtThreadExit {
  bool armed = false;
  ~UsesCallsAtThreadExit() {
    if (armed) useCalls();
  }
};
thread_local UsesCallsAtThreadExit t_usesCallsAtThreadExit;

struct UsesCallsAtProcessExit {
  bool armed = false;
  ~UsesCallsAtProcessExit() {
    if (!armed) return;
    useCalls();
    std::fprintf(stderr, "process-exit: calls went by the rule\n");
  }
};
UsesCallsAtProcessExit g_usesCallsAtProcessExit;

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (std::strcmp(mode, "thread-exit") == 0) {
    std::thread t([] {
      t_usesCallsAtThreadExit.armed = true;  // made before the thread's first call: destroyed after its call state
      useCalls();
    });
    t.join();
    std::fprintf(stderr, "thread-exit: calls went by the rule\n");
    return 0;
  }
  if (std::strcmp(mode, "process-exit") == 0) {
    g_usesCallsAtProcessExit.armed = true;
    useCalls();
    return 0;
  }
  std::fprintf(stderr, "usage: %s thread-exit|process-exit\n", argv[0]);
  return 2;
}
