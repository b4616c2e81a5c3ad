// Calls of callbacks through the registries that hold them, and the one rule by which they end.
//
// The rule:
// - A registry holds handlers (keys) in registration order. A call of handler H through registry
//   R begins only while H is registered in R: the check and the entry are one step. A thread may
//   be inside calls of several registries at once (each thread keeps a stack of its calls).
// - Removing H from R (remove, clear, replace, and every close or destruct built on them)
//   unregisters H, then waits until no other thread is inside a call of H through R. Once it
//   returns Done, no call of H through R runs on another thread, and the caller may destroy H.
//   Removing H that another removal has just unregistered (taken away) waits for those calls
//   alike, then returns NotRegistered; a clear or a replace waits so for every such handler of the
//   registry it takes away. Held and retired keys are never taken away in this sense: their
//   release or disposal runs after their last call anyway. Where that extra wait would close a
//   cycle (threads inside calls of H each removing H), it is left out, never refused: a refusal
//   always means the handler stays registered.
//   The calls the caller is itself inside are the one exception: a handler may remove itself or
//   others from inside a call, and the call it is in goes on after the removal returns.
// - Before it waits, under this component's one lock, a remover follows the waits: it would wait
//   for the threads inside calls of H; each of those may itself wait for the threads inside the
//   calls it removes, and so on. When the chain comes back to the remover, the removal is refused
//   at once (Refused): H stays registered and nothing was waited for. So no wait ever closes a
//   cycle, and nothing needs a time-out: a waiter sleeps until the end of the last call it waits
//   for wakes it.
// - An object that a library frees itself (a controller, a mapper) is a key whose calls are the
//   work done inside it. Work queued for another thread reserves its call when it is queued.
//   Retiring the object unregisters it without waiting; it is disposed of once no call of it is
//   in flight: at once, or by the thread whose call ends last. Waiting for its calls from inside
//   one of them is the caller's to refuse (see inCall).
// - Work that a library queues for another thread, and that calls the library's host, reserves a
//   call of a key when queued (a controller's deliveries, a mapper's tasks); waiting for that work
//   is waitForCalls on that key, so such a wait is followed too and refused where it would close a
//   cycle.
// - A thread of a library's own that calls its host (a simulated sensor's, say) makes each of those
//   calls a call of a key registered while the thread may call out. Ending the thread removes the
//   key first (or, where another thread removed it, waits for its calls still in flight: see
//   waitForCalls), refused where the wait would close a cycle; the thread, which then calls out no
//   more, is joined only after. So joining it never waits for the host.
// - A handler added as held (with a release) is owned by its registration as such an object is by
//   its library: every way of taking it away (remove, clear, replace, the registry's end) retires
//   it with its release as the disposal. So that never waits and is never refused, and the release
//   runs exactly once, after the last call through the registration. A release given to add or
//   replace that registers nothing (the key is registered already, or the replacement is refused)
//   runs at once, before that returns. Releases and disposals run outside this component's lock
//   and must not throw.
//
// - A child forked at any moment finds the component as no thread was changing it (the fork's
//   prepare step takes its lock) and has only the forking thread: every other thread's calls, waits
//   and reservations not handed on are forgotten there, as they never end (what their end would
//   have disposed of is never disposed of in the child). A reservation handed on stays in flight:
//   the library whose queued work holds it ends it in the child.
//
// A thread's stack of calls, its reservations not handed on and its waits live in a record that it
// holds only while it has any; records are reused, never freed, and found through a thread-local
// plain pointer, which nothing destroys. So a thread whose thread-locals are gone (a thread_local's destructor as
// it ends; the main thread in a static destructor, after exit() destroyed its thread-locals) calls
// and waits as any other.
//
// Each library that links this static target has its own instance of the lock, the records and
// the waits: a cycle of waits that runs through two libraries is not seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace karvex {

enum class CallOutcome {
  Done,           ///< the change is made (and every wait it needed is over)
  NotRegistered,  ///< nothing to remove or wait for
  Refused         ///< waiting would have closed a cycle of waits: nothing changed
};

namespace calls_detail {
struct Entry;
struct Thread;
struct Core;
}

/// Registry of untyped keys; CallRegistry<T> below is the typed face.
class CallRegistryBase {
 public:
  CallRegistryBase();
  /// Clears as clear() does; calls still running through the registry (the caller's own, or
  /// those of a refused clear) end without it.
  ~CallRegistryBase();
  CallRegistryBase(const CallRegistryBase&) = delete;
  CallRegistryBase& operator=(const CallRegistryBase&) = delete;

  /// Runs when a held key's registration has ended and no call of it is in flight (see the rule).
  using Release = std::function<void()>;

  /// Appends key unless it is registered; false when it was. A key with a release is held.
  bool add(const void* key, Release release = nullptr);
  /// Unregisters every other key as clear() does, then adds key.
  CallOutcome replace(const void* key, Release release = nullptr);
  CallOutcome remove(const void* key);
  CallOutcome clear();
  /// remove (clear) over several registries as one removal: refused as a whole or done in all. A
  /// registry named more than once counts once.
  static CallOutcome removeFromEach(const std::vector<CallRegistryBase*>& registries, const void* key);
  static CallOutcome clearEach(const std::vector<CallRegistryBase*>& registries);
  /// Unregisters every key as clear() does but waits for nothing, so it is never refused: calls in
  /// flight on other threads end on their own, and a held key's release runs after its last call.
  /// For an owner that goes whatever happens (a destructor) where clear() was refused.
  void clearWithoutWaiting();
  bool contains(const void* key) const;
  size_t size() const;

  /// Waits, as a removal does, until no other thread is inside a call of key and no reserved call
  /// of it is pending, but leaves key registered (calls that start meanwhile are waited for too).
  /// The calls of a key taken away (see the rule) that are still in flight are waited for
  /// alike, so that every thread that ends some work waits for it, not only the one whose removal
  /// took the key. Done when key is registered at the end, NotRegistered when not.
  CallOutcome waitForCalls(const void* key);
  /// Unregisters key without waiting; dispose runs once no call of key is in flight: here, at
  /// once, or on the thread whose call ends last. False when key was not registered. For keys
  /// added without a release (a held key's own release is its disposal).
  bool retire(const void* key, std::function<void()> dispose);

  /// Whether a call of key is in flight, on any thread or reserved. A false answer holds only while
  /// the caller keeps new calls and reservations of key from being made (by a lock of its own).
  bool hasCallsInFlight(const void* key) const;
  /// Whether the calling thread is inside a call of key through this registry.
  bool inCall(const void* key) const;
  /// Test hook: how many threads wait for calls of key (registered or taken away).
  int waitersForTesting(const void* key) const;

  /// A call reserved on one thread for work that another thread runs later: it counts as in
  /// flight from now on. Empty when the key is not registered. Until handOn() or until it is
  /// entered, it is the reserving thread's own, wherever the object is moved: a wait of that thread
  /// for it would wait for itself, and is refused as a cycle. Only its maker knows when the work
  /// goes to another thread, so only handOn() says so; a move never does.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    /// A reservation never entered ends here.
    ~Reservation();
    explicit operator bool() const { return m_entry != nullptr; }
    /// Given to work that another thread runs: no longer the maker's own, so a wait of the maker
    /// for it waits for that work. Whoever runs it enters it before it waits for its key.
    void handOn();

   private:
    friend class CallRegistryBase;
    friend struct calls_detail::Core;
    Reservation(calls_detail::Entry* entry, calls_detail::Thread* holder) : m_entry(entry), m_holder(holder) {}
    calls_detail::Entry* m_entry = nullptr;
    calls_detail::Thread* m_holder = nullptr;  // the reserving thread's record until handed on
  };
  Reservation reserve(const void* key);

  /// One call on the calling thread, for the guard's life.
  class Call {
   public:
    /// Enters a call of key when key is registered; otherwise the guard is empty.
    Call(CallRegistryBase& registry, const void* key);
    /// Enters the reserved call on this thread (empty for an empty reservation).
    explicit Call(Reservation&& reservation);
    /// Ends the call; runs the key's disposal when it was retired and this was its last call.
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    explicit operator bool() const { return m_entry != nullptr; }

   private:
    friend class CallRegistryBase;
    friend struct calls_detail::Core;
    Call(CallRegistryBase& registry, uint64_t afterSerial);
    calls_detail::Entry* m_entry = nullptr;
    const void* m_key = nullptr;
    uint64_t m_serial = 0;
  };

 protected:
  /// visit(key) for each registered key in registration order, each inside a call of it: a key
  /// removed meanwhile is not visited, one added meanwhile is.
  template <typename Visit>
  void forEachKey(Visit&& visit) {
    uint64_t after = 0;
    for (;;) {
      Call call(*this, after);
      if (!call) return;
      after = call.m_serial;
      visit(call.m_key);
    }
  }

 private:
  friend struct calls_detail::Core;
  std::vector<calls_detail::Entry*> m_entries;  // every live entry, registered or not, in order
  uint64_t m_nextSerial = 1;
};

/// Handlers of type T.
template <typename T>
class CallRegistry : public CallRegistryBase {
 public:
  bool add(T* handler, Release release = nullptr) { return CallRegistryBase::add(handler, std::move(release)); }
  CallOutcome replace(T* handler, Release release = nullptr) {
    return CallRegistryBase::replace(handler, std::move(release));
  }
  CallOutcome remove(T* handler) { return CallRegistryBase::remove(handler); }
  bool contains(T* handler) const { return CallRegistryBase::contains(handler); }
  /// visit(handler) for each handler, each inside a call of it (see forEachKey).
  template <typename Visit>
  void forEach(Visit&& visit) {
    forEachKey([&](const void* key) { visit(static_cast<T*>(const_cast<void*>(key))); });
  }
};

}  // namespace karvex
