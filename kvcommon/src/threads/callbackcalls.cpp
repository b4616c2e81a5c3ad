#include "kvcommon/callbackcalls.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace karvex {
namespace calls_detail {

struct Thread;

/// One key of one registry. Lives while it is registered, a call of it is in flight or a thread
/// waits for its calls; whoever ends the last of these frees it.
struct Entry {
  Entry(CallRegistryBase* r, const void* k, uint64_t s, CallRegistryBase::Release release)
      : registry(r), key(k), serial(s), held(static_cast<bool>(release)), dispose(std::move(release)) {}
  CallRegistryBase* registry;  // null once the registry is gone
  const void* key;
  uint64_t serial;
  bool held;
  bool registered = true;
  int calls = 0;                  // in flight: on threads, and reserved
  std::vector<Thread*> inside;    // one item per call on a thread
  std::vector<Thread*> holders;   // one item per reservation not handed on yet: its maker
  int waiters = 0;
  std::function<void()> dispose;  // a held key's release, or set by retire; taken once by settle
};

/// Disposals that fell due under the lock, run once it is let go.
using Due = std::vector<std::function<void()>>;

inline void runAll(Due& due) {
  for (std::function<void()>& f : due) f();
}

/// The calls a thread is inside, innermost last, the reservations it made and has not handed on,
/// and what it waits for while it waits.
struct Thread {
  std::vector<Entry*> frames;
  std::vector<Entry*> reserved;
  std::vector<Entry*> awaited;
};

namespace {

// The lock, the condition waiters sleep on, and the threads' records. Never destroyed: threads may
// still end calls while the process exits and its statics go.
struct Shared {
  std::mutex lock;
  std::condition_variable callEnded;
  std::vector<Thread*> records;  // every record made; records are never freed
  std::vector<Thread*> idle;     // those no thread holds
};

void forkPrepare();
void forkParent();
void forkChild();

Shared& shared() {
  static Shared* const s = [] {
    Shared* made = new Shared;
    pthread_atfork(&forkPrepare, &forkParent, &forkChild);
    return made;
  }();
  return *s;
}
// The fork rule is in place from load on, before any thread of this instance takes the lock.
[[maybe_unused]] const bool g_forkRuleAtLoad = (shared(), true);

std::mutex& theLock() { return shared().lock; }
std::condition_variable& callEnded() { return shared().callEnded; }

// A thread's record, held only while the thread is inside a call, holds a reservation or waits. The thread-local is a
// plain pointer and the records are never freed, so nothing of a thread's calls is torn down with
// its thread-locals: a thread keeps calling and waiting from their destructors as it ends, and the
// main thread from static destructors after exit() has destroyed them.
thread_local Thread* t_self = nullptr;

/// The calling thread's record, taken when it holds none (under the lock).
Thread* holdRecord() {
  if (!t_self) {
    Shared& s = shared();
    if (s.idle.empty()) {
      s.records.push_back(new Thread);
      s.idle.reserve(s.records.size());  // so that giving a record back never allocates
      t_self = s.records.back();
    } else {
      t_self = s.idle.back();
      s.idle.pop_back();
    }
  }
  return t_self;
}

/// Gives the calling thread's record back once it is inside no call, holds no reservation and
/// waits for none (under the lock).
void releaseRecordIfIdle() {
  Thread* self = t_self;
  if (!self || !self->frames.empty() || !self->reserved.empty() || !self->awaited.empty()) return;
  shared().idle.push_back(self);
  t_self = nullptr;
}

/// Calls of e in flight that are not the given thread's own.
int othersIn(const Entry* e, const Thread* self) {
  return e->calls - static_cast<int>(std::count(e->inside.begin(), e->inside.end(), self));
}

/// Whether self waiting for the calls of targets would close a cycle: the threads inside them or
/// holding reservations of them, the threads those wait for, and so on, come back to self. A
/// thread's own calls are not waited for, its own reservations are.
bool closesCycle(const Thread* self, const std::vector<Entry*>& targets) {
  std::vector<const Thread*> todo, seen;
  const auto pushInside = [&](const Entry* e, const Thread* except) {
    for (const Thread* t : e->inside)
      if (t != except) todo.push_back(t);
    todo.insert(todo.end(), e->holders.begin(), e->holders.end());
  };
  for (const Entry* e : targets) pushInside(e, self);
  while (!todo.empty()) {
    const Thread* t = todo.back();
    todo.pop_back();
    if (t == self) return true;
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    for (const Entry* e : t->awaited) pushInside(e, t);
  }
  return false;
}

}  // namespace

/// Everything below runs under theLock() unless it says otherwise.
struct Core {
  static Entry* registered(const CallRegistryBase& r, const void* key) {
    for (Entry* e : r.m_entries)
      if (e->registered && e->key == key) return e;
    return nullptr;
  }

  /// Frees e once nothing refers to it; hands back a disposal that fell due (run it unlocked).
  static std::function<void()> settle(Entry* e) {
    if (e->registered || e->calls > 0) return {};
    std::function<void()> due = std::move(e->dispose);
    e->dispose = nullptr;
    if (e->waiters == 0) {
      if (e->registry) {
        std::vector<Entry*>& list = e->registry->m_entries;
        list.erase(std::find(list.begin(), list.end(), e));
      }
      delete e;
    }
    return due;
  }

  static void enter(Entry* e, bool reserved) {
    Thread* self = holdRecord();
    self->frames.push_back(e);
    e->inside.push_back(self);
    if (!reserved) ++e->calls;
  }

  /// A reservation made by holder is handed on (handOn() or entered) or ends: no longer holder's own.
  static void handOn(Entry* e, Thread* holder) {
    e->holders.erase(std::find(e->holders.begin(), e->holders.end(), holder));
    holder->reserved.erase(std::find(holder->reserved.begin(), holder->reserved.end(), e));
    if (holder == t_self) releaseRecordIfIdle();
  }

  static std::function<void()> leave(Entry* e) {
    Thread* self = t_self;
    std::vector<Entry*>& frames = self->frames;
    frames.erase(std::next(std::find(frames.rbegin(), frames.rend(), e)).base());
    e->inside.erase(std::find(e->inside.begin(), e->inside.end(), self));
    releaseRecordIfIdle();
    return dropCall(e);
  }

  /// One call of e fewer in flight (a thread's, or a reservation's); wakes its waiters.
  static std::function<void()> dropCall(Entry* e) {
    --e->calls;
    if (e->waiters > 0) callEnded().notify_all();
    return settle(e);
  }

  /// Waits until no other thread is inside a call of any of awaited, nor a reserved call of it
  /// pending. The caller checked that this closes no cycle.
  static void await(std::unique_lock<std::mutex>& lock, const std::vector<Entry*>& awaited) {
    Thread* self = holdRecord();
    for (Entry* e : awaited) ++e->waiters;
    self->awaited = awaited;
    callEnded().wait(lock, [&] {
      for (const Entry* e : awaited)
        if (othersIn(e, self) > 0) return false;
      return true;
    });
    self->awaited.clear();
    for (Entry* e : awaited) --e->waiters;
    releaseRecordIfIdle();
  }

  /// Unregisters entries and waits for the calls of the unheld ones on other threads, or refuses
  /// when that wait would close a cycle (then nothing changes). The releases of held entries that
  /// fell due go to due.
  /// takenAway: unheld entries whose registration another removal ended, with calls still in
  /// flight; they are waited for alike where that closes no cycle (see removeFromEach).
  static CallOutcome removeEntries(std::unique_lock<std::mutex>& lock, const std::vector<Entry*>& entries,
                                   Due& due, const std::vector<Entry*>& takenAway = {}) {
    std::vector<Entry*> awaited;
    for (Entry* e : entries)
      if (!e->held && othersIn(e, t_self) > 0) awaited.push_back(e);
    if (!awaited.empty() && closesCycle(t_self, awaited)) return CallOutcome::Refused;
    // Not this removal's to refuse: where waiting for them too would close a cycle (threads inside
    // calls of one handler each removing it), it goes on without that wait.
    if (!takenAway.empty()) {
      std::vector<Entry*> more = awaited;
      more.insert(more.end(), takenAway.begin(), takenAway.end());
      if (!closesCycle(t_self, more)) awaited = std::move(more);
    }
    for (Entry* e : entries) e->registered = false;
    // Settled before the wait: a held entry's last call may end (and free it) meanwhile.
    for (Entry* e : entries)
      if (std::find(awaited.begin(), awaited.end(), e) == awaited.end()) keep(due, settle(e));
    if (!awaited.empty()) await(lock, awaited);
    // Unheld: nothing falls due, but a retired entry's disposal, when no ending call took it.
    for (Entry* e : awaited) keep(due, settle(e));
    return CallOutcome::Done;
  }

  static void keep(Due& due, std::function<void()> f) {
    if (f) due.push_back(std::move(f));
  }

  /// Taken away: unregistered by a removal (not held, not retired with a disposal: those go by
  /// themselves after their last call) while other threads are still inside calls of it.
  static bool takenAway(const Entry* e) {
    return !e->registered && !e->held && !e->dispose && othersIn(e, t_self) > 0;
  }

  /// The entries in registries (each registry once) whose keys pass the filter: those registered,
  /// and those taken away.
  struct Found {
    std::vector<Entry*> registered, takenAway;
  };
  template <typename KeyFilter>
  static Found entriesIn(const std::vector<CallRegistryBase*>& registries, KeyFilter&& wanted) {
    Found found;
    for (auto r = registries.begin(); r != registries.end(); ++r) {
      if (std::find(registries.begin(), r, *r) != r) continue;  // named before: the same registry
      for (Entry* e : (*r)->m_entries) {
        if (!wanted(e->key)) continue;
        if (e->registered)
          found.registered.push_back(e);
        else if (takenAway(e))
          found.takenAway.push_back(e);
      }
    }
    return found;
  }

  /// Ends a call, or a reservation that was never entered (with its holder while not handed on),
  /// and runs a disposal that fell due.
  static void end(Entry* e, bool entered, Thread* holder = nullptr) {
    std::function<void()> due;
    {
      std::lock_guard<std::mutex> lock(theLock());
      if (holder) handOn(e, holder);
      due = entered ? leave(e) : dropCall(e);
    }
    if (due) due();
  }

  /// In a forked child, which has only the forking thread: the calls and waits of every other
  /// thread are forgotten, as they never end there. A disposal that thereby falls due is kept, never
  /// run: its object is as the vanished thread left it, inside a call.
  static void forgetOtherThreads() {
    Shared& s = shared();
    Thread* const self = t_self;
    std::vector<Entry*> touched;
    for (Thread* t : s.records) {
      if (t == self) continue;
      for (Entry* e : t->awaited) {
        --e->waiters;
        touched.push_back(e);
      }
      for (Entry* e : t->frames) {
        e->inside.erase(std::find(e->inside.begin(), e->inside.end(), t));
        --e->calls;
        touched.push_back(e);
      }
      for (Entry* e : t->reserved) {
        e->holders.erase(std::find(e->holders.begin(), e->holders.end(), t));
        --e->calls;
        touched.push_back(e);
      }
      t->frames.clear();
      t->reserved.clear();
      t->awaited.clear();
    }
    s.idle.clear();
    for (Thread* t : s.records)
      if (t != self) s.idle.push_back(t);
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    static Due* const neverRun = new Due;
    for (Entry* e : touched) keep(*neverRun, settle(e));
  }

  static bool inCall(const CallRegistryBase& r, const void* key) {
    std::lock_guard<std::mutex> lock(theLock());
    if (const Thread* self = t_self)
      for (const Entry* e : self->frames)
        if (e->registry == &r && e->key == key) return true;
    return false;
  }
};

namespace {

// The fork rule: a child finds the component as no thread was changing it (the prepare step takes
// the lock), with the forking thread's calls and nothing of any other thread's.
void forkPrepare() { theLock().lock(); }
void forkParent() { theLock().unlock(); }
void forkChild() {
  Core::forgetOtherThreads();
  new (&callEnded()) std::condition_variable;  // its waiters are gone: made anew, never notified
  theLock().unlock();
}

}  // namespace

}  // namespace calls_detail

using calls_detail::Core;
using calls_detail::Entry;
using calls_detail::theLock;

CallRegistryBase::CallRegistryBase() = default;

CallRegistryBase::~CallRegistryBase() {
  if (clear() == CallOutcome::Refused) clearWithoutWaiting();
  // What is left has calls in flight (the caller's own, those of held or retired keys, those a
  // refused clear did not wait for): each entry outlives the registry until its last call.
  std::lock_guard<std::mutex> lock(theLock());
  for (Entry* e : m_entries) e->registry = nullptr;
  m_entries.clear();
}

bool CallRegistryBase::add(const void* key, Release release) {
  {
    std::lock_guard<std::mutex> lock(theLock());
    if (!Core::registered(*this, key)) {
      m_entries.push_back(new Entry(this, key, m_nextSerial++, std::move(release)));
      return true;
    }
  }
  if (release) release();
  return false;
}

CallOutcome CallRegistryBase::replace(const void* key, Release release) {
  calls_detail::Due due;
  CallOutcome outcome;
  {
    std::unique_lock<std::mutex> lock(theLock());
    const Core::Found others = Core::entriesIn({this}, [key](const void* k) { return k != key; });
    outcome = Core::removeEntries(lock, others.registered, due, others.takenAway);
    if (outcome == CallOutcome::Done && !Core::registered(*this, key)) {
      m_entries.push_back(new Entry(this, key, m_nextSerial++, std::move(release)));
      release = nullptr;
    }
  }
  Core::keep(due, std::move(release));  // registered nothing: the key was there, or refused
  calls_detail::runAll(due);
  return outcome;
}

CallOutcome CallRegistryBase::remove(const void* key) { return removeFromEach({this}, key); }

CallOutcome CallRegistryBase::clear() { return clearEach({this}); }

CallOutcome CallRegistryBase::removeFromEach(const std::vector<CallRegistryBase*>& registries, const void* key) {
  calls_detail::Due due;
  CallOutcome outcome = CallOutcome::NotRegistered;
  {
    std::unique_lock<std::mutex> lock(theLock());
    // Where another removal took key away and still waits, this one waits too: whichever returns,
    // no call of key runs on another thread. So does a clear, for every key.
    const Core::Found found = Core::entriesIn(registries, [key](const void* k) { return k == key; });
    if (!found.registered.empty() || !found.takenAway.empty())
      outcome = Core::removeEntries(lock, found.registered, due, found.takenAway);
    if (found.registered.empty() && outcome == CallOutcome::Done) outcome = CallOutcome::NotRegistered;
  }
  calls_detail::runAll(due);
  return outcome;
}

CallOutcome CallRegistryBase::clearEach(const std::vector<CallRegistryBase*>& registries) {
  calls_detail::Due due;
  CallOutcome outcome;
  {
    std::unique_lock<std::mutex> lock(theLock());
    const Core::Found found = Core::entriesIn(registries, [](const void*) { return true; });
    outcome = Core::removeEntries(lock, found.registered, due, found.takenAway);
  }
  calls_detail::runAll(due);
  return outcome;
}

bool CallRegistryBase::contains(const void* key) const {
  std::lock_guard<std::mutex> lock(theLock());
  return Core::registered(*this, key) != nullptr;
}

size_t CallRegistryBase::size() const {
  std::lock_guard<std::mutex> lock(theLock());
  return static_cast<size_t>(
      std::count_if(m_entries.begin(), m_entries.end(), [](const Entry* e) { return e->registered; }));
}

CallOutcome CallRegistryBase::waitForCalls(const void* key) {
  std::unique_lock<std::mutex> lock(theLock());
  const Core::Found found = Core::entriesIn({this}, [key](const void* k) { return k == key; });
  std::vector<Entry*> awaited = found.takenAway;
  for (Entry* e : found.registered)
    if (calls_detail::othersIn(e, calls_detail::t_self) > 0) awaited.push_back(e);
  if (!awaited.empty()) {
    if (calls_detail::closesCycle(calls_detail::t_self, awaited)) return CallOutcome::Refused;
    Core::await(lock, awaited);
  }
  const bool registered = Core::registered(*this, key) != nullptr;
  // Taken away meanwhile: a disposal went with whoever settled the entry first.
  for (Entry* e : awaited) Core::settle(e);
  return registered ? CallOutcome::Done : CallOutcome::NotRegistered;
}

void CallRegistryBase::clearWithoutWaiting() {
  calls_detail::Due due;
  {
    std::lock_guard<std::mutex> lock(theLock());
    const std::vector<Entry*> entries = m_entries;  // settling may take an entry out of the list
    for (Entry* e : entries) {
      if (!e->registered) continue;
      e->registered = false;
      Core::keep(due, Core::settle(e));
    }
  }
  calls_detail::runAll(due);
}

bool CallRegistryBase::retire(const void* key, std::function<void()> dispose) {
  std::function<void()> due;
  {
    std::lock_guard<std::mutex> lock(theLock());
    Entry* e = Core::registered(*this, key);
    if (!e) return false;
    e->registered = false;
    e->dispose = std::move(dispose);
    due = Core::settle(e);
  }
  if (due) due();
  return true;
}

int CallRegistryBase::waitersForTesting(const void* key) const {
  std::lock_guard<std::mutex> lock(theLock());
  int waiters = 0;
  for (const Entry* e : m_entries)
    if (e->key == key) waiters += e->waiters;
  return waiters;
}

bool CallRegistryBase::hasCallsInFlight(const void* key) const {
  std::lock_guard<std::mutex> lock(theLock());
  const Entry* e = Core::registered(*this, key);
  return e && e->calls > 0;
}

bool CallRegistryBase::inCall(const void* key) const { return Core::inCall(*this, key); }

CallRegistryBase::Reservation CallRegistryBase::reserve(const void* key) {
  std::lock_guard<std::mutex> lock(theLock());
  Entry* e = Core::registered(*this, key);
  if (!e) return Reservation();
  ++e->calls;
  calls_detail::Thread* self = calls_detail::holdRecord();
  self->reserved.push_back(e);
  e->holders.push_back(self);
  return Reservation(e, self);
}

// A move carries the holder with it: handOn() and entering are the only hand-ons.
CallRegistryBase::Reservation::Reservation(Reservation&& other) noexcept
    : m_entry(std::exchange(other.m_entry, nullptr)), m_holder(std::exchange(other.m_holder, nullptr)) {}

CallRegistryBase::Reservation& CallRegistryBase::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    if (m_entry) Core::end(m_entry, false, m_holder);
    m_entry = std::exchange(other.m_entry, nullptr);
    m_holder = std::exchange(other.m_holder, nullptr);
  }
  return *this;
}

void CallRegistryBase::Reservation::handOn() {
  if (!m_holder) return;
  std::lock_guard<std::mutex> lock(theLock());
  Core::handOn(m_entry, std::exchange(m_holder, nullptr));
}

CallRegistryBase::Reservation::~Reservation() {
  if (m_entry) Core::end(m_entry, false, m_holder);
}

CallRegistryBase::Call::Call(CallRegistryBase& registry, const void* key) {
  std::lock_guard<std::mutex> lock(theLock());
  if (Entry* e = Core::registered(registry, key)) {
    Core::enter(e, false);
    m_entry = e;
    m_key = key;
    m_serial = e->serial;
  }
}

CallRegistryBase::Call::Call(CallRegistryBase& registry, uint64_t afterSerial) {
  std::lock_guard<std::mutex> lock(theLock());
  for (Entry* e : registry.m_entries)
    if (e->registered && e->serial > afterSerial) {
      Core::enter(e, false);
      m_entry = e;
      m_key = e->key;
      m_serial = e->serial;
      return;
    }
}

CallRegistryBase::Call::Call(Reservation&& reservation) {
  if (!reservation.m_entry) return;
  std::lock_guard<std::mutex> lock(theLock());
  m_entry = std::exchange(reservation.m_entry, nullptr);
  if (calls_detail::Thread* holder = std::exchange(reservation.m_holder, nullptr)) Core::handOn(m_entry, holder);
  m_key = m_entry->key;
  m_serial = m_entry->serial;
  Core::enter(m_entry, true);
}

CallRegistryBase::Call::~Call() {
  if (m_entry) Core::end(m_entry, true);
}

}  // namespace karvex
