#include "kvcommon/threadpool.h"

#include "blockrecycler.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "kvcommon/kernelthreads.h"
#include "kvcommon/kvexception.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

using karvex::PooledTask;
using karvex::PooledThread;

namespace {

const uint32_t kDefaultThreadCount = 12;

// An idle worker looks for work this many times (a pause between looks, a yield every
// kYieldEvery) before it sleeps: long enough to bridge the gaps of a stream of short tasks
// without a system call on either side, short enough not to burn a core between bursts. It then
// sleeps until it is woken: there is no time-out, every wake-up comes from signalWork or a stop.
const int kSpinLooks = 4000;
const int kYieldEvery = 256;
// A thread that finds the pool lock taken looks this many times before it sleeps on it.
const int kLockLooks = 100;
// A worker waiting for its hand-over to be served looks this many times (for the lock to come
// free, or its request to be served) before it queues for the lock: the holder may be preempted.
const int kHandOffLooks = 2000;

// Every pool, for the fork rule, and the lock of the process instance's creation. Never destroyed.
struct Pools {
  std::mutex creation;  // taken before lock
  std::mutex lock;      // guards list
  std::vector<ThreadPool*> list;
};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The lock and the queue

void ThreadPool::PoolLock::lockSlowly() {
  for (int look = 0; look < kLockLooks; ++look) {
    cpuRelax();
    if (!isLocked() && try_lock()) return;
  }
  // Marked as having sleepers, so that the unlock wakes one; the mark stays when the lock is taken
  // here, which at worst costs one wake-up call too many.
  while (m_state.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
    m_state.wait(kHeldWithSleepers, std::memory_order_relaxed);
}

void ThreadPool::EntryRing::pushBack(Entry entry) {
  if (m_count == m_slots.size()) {
    std::vector<Entry> grown(m_slots.empty() ? 64 : 2 * m_slots.size());
    for (size_t i = 0; i < m_count; ++i) grown[i] = std::move(m_slots[(m_head + i) % m_slots.size()]);
    m_slots.swap(grown);
    m_head = 0;
  }
  m_slots[(m_head + m_count) % m_slots.size()] = std::move(entry);
  ++m_count;
}

ThreadPool::Entry ThreadPool::EntryRing::popFront() {
  Entry front = std::move(m_slots[m_head]);
  m_head = (m_head + 1) % m_slots.size();
  --m_count;
  return front;
}

void ThreadPool::EntryRing::clearInto(std::vector<Entry>& out) {
  while (!empty()) out.push_back(popFront());
}

size_t ThreadPool::IdTable::indexFor(int id) const {
  size_t i = home(id);
  while (m_slots[i].id != 0 && m_slots[i].id != id) i = (i + 1) & (m_slots.size() - 1);
  return i;
}

ThreadPool::Entry ThreadPool::IdTable::find(int id) const {
  if (m_count == 0) return Entry();
  const Slot& slot = m_slots[indexFor(id)];
  return slot.id == id ? slot.entry->shared_from_this() : Entry();
}

void ThreadPool::IdTable::insert(PooledTask* entry) {
  if (2 * (m_count + 1) > m_slots.size()) grow();  // at most half full: short probes
  Slot& slot = m_slots[indexFor(entry->id())];
  if (slot.id == 0) ++m_count;
  if (slot.entry != entry) slot.hasDependants = false;  // a task back from running keeps its mark
  slot.id = entry->id();
  slot.entry = entry;
}

void ThreadPool::IdTable::markHasDependants(int id) {
  if (m_count == 0) return;
  Slot& slot = m_slots[indexFor(id)];
  if (slot.id == id) slot.hasDependants = true;
}

ThreadPool::IdTable::Removed ThreadPool::IdTable::erase(int id) {
  if (m_count == 0) return Removed::Absent;
  const size_t mask = m_slots.size() - 1;
  size_t hole = indexFor(id);
  if (m_slots[hole].id != id) return Removed::Absent;
  const Removed removed = m_slots[hole].hasDependants ? Removed::WithDependants : Removed::Plain;
  --m_count;
  // Later members of the probe run move up into the hole when their home allows, so that every
  // entry stays reachable from its home without markers for removed slots.
  for (size_t next = (hole + 1) & mask; m_slots[next].id != 0; next = (next + 1) & mask) {
    const size_t want = home(m_slots[next].id);
    const bool canMove = hole <= next ? (want <= hole || want > next) : (want <= hole && want > next);
    if (!canMove) continue;
    m_slots[hole] = m_slots[next];
    hole = next;
  }
  m_slots[hole] = Slot();
  return removed;
}

void ThreadPool::IdTable::grow() {
  std::vector<Slot> old(m_slots.empty() ? 256 : 2 * m_slots.size());
  old.swap(m_slots);
  m_shift = 32;
  for (size_t size = m_slots.size(); size > 1; size >>= 1) --m_shift;
  m_count = 0;
  for (const Slot& slot : old)
    if (slot.id != 0) {
      m_slots[indexFor(slot.id)] = slot;
      ++m_count;
    }
}

void ThreadPool::IdTable::takeDependantsInto(std::vector<Entry>& out) {
  for (Slot& slot : m_slots) {
    if (slot.id == 0 || !slot.entry->hasDependants()) continue;
    for (Entry& d : slot.entry->dependants()) out.push_back(std::move(d));
    slot.entry->dependants().clear();
    slot.hasDependants = false;
  }
}

// ---------------------------------------------------------------------------------------------
// Life of the pool

struct ThreadPool::ForkRule {
  static Pools& pools() {
    static Pools* const all = [] {
      Pools* made = new Pools;
      pthread_atfork(&prepare, &parent, &child);
      return made;
    }();
    return *all;
  }
  static void prepare() {
    Pools& all = pools();
    all.creation.lock();
    all.lock.lock();
    for (ThreadPool* pool : all.list) pool->m_lock.lock();
  }
  static void parent() {
    Pools& all = pools();
    for (ThreadPool* pool : all.list) pool->m_lock.unlock();
    all.lock.unlock();
    all.creation.unlock();
  }
  static void child() {
    Pools& all = pools();
    for (ThreadPool* pool : all.list) {
      pool->forgetWorkersInChild();
      pool->m_lock.unlock();
    }
    all.lock.unlock();
    all.creation.unlock();
  }
  static const bool atLoad;
};

// The fork rule is in place from load on, before any pool or its creation lock is used.
const bool ThreadPool::ForkRule::atLoad = (pools(), true);

ThreadPool::ThreadPool() : m_processInstance(false), m_nextTaskId(1), m_stopped(0), m_spinLooks(kSpinLooks) {
  Pools& all = ForkRule::pools();
  std::lock_guard<std::mutex> guard(all.lock);
  all.list.push_back(this);
}

void ThreadPool::forgetWorkersInChild() {
  // Kept, never destroyed: their threads are gone, and what they held is as they left it.
  static std::vector<PooledThread*>* const vanished = new std::vector<PooledThread*>;
  static std::vector<Entry>* const vanishedTasks = new std::vector<Entry>;
  PooledThread* const own = ownWorker();  // a task that forked: its worker goes on in the child
  uint32_t lost = 0;
  for (std::vector<PooledThread*>* set : {&m_threads, &m_surplus, &m_ended}) {
    for (PooledThread* t : *set) {
      if (t == own) continue;
      if (set == &m_threads) ++lost;
      t->takeHeldInChild(*vanishedTasks);
      vanished->push_back(t);
    }
    set->erase(std::remove_if(set->begin(), set->end(), [own](PooledThread* t) { return t != own; }), set->end());
  }
  drainInboxLocked();
  // What waits in the pool is the parent's work too, queued by threads the child does not have
  // for objects that may live on their stacks: it completes without running, and is deleted at
  // the pool's first use in the child, never here (a task's destructor may use the pool).
  std::vector<Entry> waiting;
  m_queue.clearInto(waiting);
  m_known.takeDependantsInto(waiting);
  for (Entry& e : waiting) {
    m_known.erase(e->id());
    e->markDone();
    m_released.push_back(std::move(e));
  }
  for (const Entry& e : *vanishedTasks)
    if (!e->isDone() && m_known.contains(e->id())) {
      completeLocked(e, e->id());
      e->markDone();
    }
  // Idle and holding workers counted as the child has them; every queued task may be claimed.
  m_spinning.store(0);
  m_sleeping.store(0);
  m_holding.store(own && own->holdsTask() ? 1 : 0);
  m_surplusCount.store(static_cast<int>(m_surplus.size()));
  m_taken.store(m_made.load());
  m_restartCount = static_cast<uint32_t>(m_threads.size()) + lost;
  m_restart.store(lost != 0 || !m_released.empty());
}

void ThreadPool::restartWorkersAfterFork() {
  std::vector<Entry> dropped;  // deleted after the lock is let go
  std::lock_guard<PoolLock> guard(m_lock);
  if (!m_restart.exchange(false)) return;
  dropped.swap(m_released);
  try {
    growLocked(m_restartCount);
  } catch (...) {
    // The pool runs with the workers it could start, as after a failed setThreadCount.
  }
}

ThreadPool::~ThreadPool() {
  {
    Pools& all = ForkRule::pools();
    std::lock_guard<std::mutex> guard(all.lock);
    all.list.erase(std::find(all.list.begin(), all.list.end(), this));
  }
  // Closing (see m_released): whatever waits in the pool is released now, which also lets running
  // tasks that wait for it go on; from here on admitLocked releases whatever would wait.
  std::vector<PooledThread*> threads;
  {
    std::lock_guard<PoolLock> guard(m_lock);
    m_stopped.fetch_or(kClosing);
    drainInboxLocked();
    std::vector<Entry> waiting;
    m_queue.clearInto(waiting);
    m_known.takeDependantsInto(waiting);
    for (Entry& e : waiting) admitLocked(std::move(e), Entry());
    threads.swap(m_threads);
    for (PooledThread* t : m_surplus) t->handOffCell().surplus.store(false);  // ended by the stop
    m_surplusCount.store(0);
    threads.insert(threads.end(), m_surplus.begin(), m_surplus.end());
    threads.insert(threads.end(), m_ended.begin(), m_ended.end());
    m_surplus.clear();
    m_ended.clear();
  }
  // Each worker ends after its current step; a step that leaves its task unfinished releases it.
  for (PooledThread* t : threads) t->requestStop();
  for (PooledThread* t : threads) delete t;
  // No worker is left: the released tasks are deleted here, as each round's list goes, and what
  // their destructors add is released for the next round.
  for (;;) {
    std::vector<Entry> released;
    {
      std::lock_guard<PoolLock> guard(m_lock);
      drainInboxLocked();
      released.swap(m_released);
    }
    if (released.empty()) break;
  }
}

ThreadPool* ThreadPool::instance() {
  static ThreadPool* pool = nullptr;
  std::lock_guard<std::mutex> guard(ForkRule::pools().creation);
  if (!pool) {
    try {
      std::unique_ptr<ThreadPool> created(new ThreadPool());
      created->setThreadCount(0);
      created->m_processInstance = true;
      pool = created.release();
    } catch (...) {
      return nullptr;
    }
  }
  return pool;
}

void ThreadPool::setThreadCount(uint32_t count) { changeThreadCount(count == 0 ? kDefaultThreadCount : count, true); }

void ThreadPool::growThreadCount(uint32_t count) { changeThreadCount(count, false); }

void ThreadPool::changeThreadCount(uint32_t count, bool mayShrink) {
  std::vector<PooledThread*> ended;
  bool shrunk = false;
  {
    std::lock_guard<PoolLock> guard(m_lock);
    // A closing pool starts no worker: the destructor has taken the set, and joins only that.
    if (m_stopped.load() & kClosing) return;
    growLocked(count);  // when it throws, the ended workers wait for the next change
    ended.swap(m_ended);
    if (mayShrink && m_threads.size() > count) {
      for (size_t i = count; i < m_threads.size(); ++i) {
        m_threads[i]->handOffCell().surplus.store(true);
        m_surplus.push_back(m_threads[i]);
      }
      m_surplusCount.fetch_add(static_cast<int>(m_threads.size() - count));
      m_threads.resize(count);
      shrunk = true;
    }
  }
  // An idle surplus worker looks at once whether the pool is idle (see endIfIdle).
  if (shrunk) wakeIdleWorkers();
  // Ended: out of their loop, they hold no task and wait for nothing, so joining them is brief.
  for (PooledThread* t : ended) delete t;
}

bool ThreadPool::endIfIdle(PooledThread& worker) {
  std::lock_guard<PoolLock> guard(m_lock);
  if (!worker.handOffCell().surplus.load()) return false;  // taken back by a growth
  drainInboxLocked();
  if (m_stopped.load() == 0 && (!m_queue.empty() || (m_holding.load() & ~kHoldingWaited) != 0)) return false;
  worker.handOffCell().surplus.store(false);
  m_surplus.erase(std::find(m_surplus.begin(), m_surplus.end(), &worker));
  m_surplusCount.fetch_sub(1);
  m_ended.push_back(&worker);
  return true;
}

void ThreadPool::growLocked(uint32_t count) {
  // Surplus workers that have not ended yet come back first.
  while (m_threads.size() < count && !m_surplus.empty()) {
    PooledThread* back = m_surplus.back();
    m_surplus.pop_back();
    back->handOffCell().surplus.store(false);
    m_surplusCount.fetch_sub(1);
    m_threads.push_back(back);
  }
  if (m_threads.size() >= count) return;
  // Room first: a worker that runs is always in the set, whatever fails later.
  m_threads.reserve(count);
  while (m_threads.size() < count) {
    std::unique_ptr<PooledThread> worker(new PooledThread(this));
    if (!worker->start("Pooled Thread")) throw KvException("Could not start thread for ThreadPool");
    m_threads.push_back(worker.release());
  }
}

uint32_t ThreadPool::threadCount() {
  std::lock_guard<PoolLock> guard(m_lock);
  return static_cast<uint32_t>(m_threads.size());
}

void ThreadPool::suspend(bool waitIdle) {
  {
    std::lock_guard<PoolLock> guard(m_lock);
    m_stopped.fetch_or(kSuspended);
  }
  if (!waitIdle) return;
  // Asleep on the count of workers holding a task (see m_holding), the caller's own not waited for.
  const PooledThread* self = ownWorker();
  const int own = self && self->holdsTask() ? 1 : 0;
  for (int seen = m_holding.fetch_or(kHoldingWaited) | kHoldingWaited; (seen & ~kHoldingWaited) > own;
       seen = m_holding.load())
    m_holding.wait(seen);
}

void ThreadPool::countHolding(bool holds) {
  if (holds) {
    m_holding.fetch_add(1);
    return;
  }
  const int before = m_holding.fetch_sub(1);
  if (before & kHoldingWaited) m_holding.notify_all();
  // The pool may have become idle: surplus workers waiting for that may end (see endIfIdle).
  if ((before & ~kHoldingWaited) == 1 && m_surplusCount.load() != 0) wakeIdleWorkers();
}

PooledThread* ThreadPool::ownWorker() const {
  PooledThread* worker = PooledThread::onThisThread();
  return worker && worker->pool() == this ? worker : nullptr;
}

namespace {
// Where an id comes in the counter's round: 1 first, -1 last.
uint32_t roundPosition(int id) { return static_cast<uint32_t>(id) - 1u; }
}  // namespace

void ThreadPool::setNextTaskIdForTesting(int id) {
  if (id == 0) id = 1;
  // Set back, the counter gives ids again that may still be in use.
  if (roundPosition(id) < roundPosition(m_nextTaskId.exchange(id))) m_idsMayRepeat.store(true);
}

ThreadPool::IdleWorkers ThreadPool::idleWorkersForTesting() const {
  IdleWorkers idle;
  idle.spinning = m_spinning.load();
  idle.sleeping = m_sleeping.load();
  return idle;
}

void ThreadPool::setIdleSpinForTesting(int looks) { m_spinLooks.store(looks > 0 ? looks : kSpinLooks); }

// ---------------------------------------------------------------------------------------------
// Tasks

int ThreadPool::takeTaskId() {
  int id = m_nextTaskId.load(std::memory_order_relaxed);
  // Wraps through the negative ids and skips 0, which means "no task". The mark that ids may come
  // round is set before 1 can be given again, so whoever gets an id from the next round sees it
  // (the counter's read-modify-writes chain the store to every later taker).
  for (;;) {
    if (id == -1) m_idsMayRepeat.store(true);
    if (m_nextTaskId.compare_exchange_weak(id, id == -1 ? 1 : static_cast<int>(static_cast<unsigned>(id) + 1u)))
      return id;
  }
}

int ThreadPool::freeTaskIdLocked(int id) {
  // Not every id can be in use, so this ends; ids taken by other adders meanwhile are not known
  // yet but differ from these (they come from the same counter).
  while (m_known.contains(id)) id = takeTaskId();
  return id;
}

int ThreadPool::addTask(karvex::ThreadPoolTask* task, int afterId) {
  std::unique_ptr<karvex::ThreadPoolTask> owned(task);
  if (!task) throw KvException("ThreadPool::addTask no task given");
  if (m_restart.load(std::memory_order_relaxed)) restartWorkersAfterFork();
  Entry entry = std::allocate_shared<PooledTask>(karvex::detail::RecyclingAllocator<PooledTask>(), owned.release(), 0);
  int id = takeTaskId();
  if (afterId != 0 || m_idsMayRepeat.load()) {
    // A blocker is looked up among the known tasks, and so is an id that may still be in use:
    // both need the lock.
    long queued;
    {
      std::lock_guard<PoolLock> guard(m_lock);
      drainInboxLocked();
      if (m_idsMayRepeat.load()) id = freeTaskIdLocked(id);
      entry->m_id = id;
      Entry blocker = afterId != 0 ? findTaskLocked(afterId) : Entry();
      queued = admitLocked(std::move(entry), blocker);
    }
    if (queued) addMade(queued);
    return id;
  }
  entry->m_id = id;
  PooledTask* raw = entry.get();
  raw->m_inboxSelf = std::move(entry);
  raw->m_inboxNext = m_inbox.load(std::memory_order_relaxed);
  while (!m_inbox.compare_exchange_weak(raw->m_inboxNext, raw, std::memory_order_release, std::memory_order_relaxed)) {
  }
  addMade(1);
  return id;
}

void ThreadPool::drainInboxLocked() {
  PooledTask* newest = m_inbox.exchange(nullptr, std::memory_order_acquire);
  PooledTask* oldest = nullptr;
  while (newest) {  // reverse: the stack holds the newest first
    PooledTask* next = newest->m_inboxNext;
    newest->m_inboxNext = oldest;
    oldest = newest;
    newest = next;
  }
  // Already counted as made by addTask (while the pool closes, also those released here: the
  // surplus is harmless, a closing pool hands out nothing).
  while (oldest) {
    PooledTask* next = oldest->m_inboxNext;
    oldest->m_inboxNext = nullptr;
    admitLocked(std::move(oldest->m_inboxSelf), Entry());
    oldest = next;
  }
}

void ThreadPool::waitForTask(int id) {
  if (m_restart.load(std::memory_order_relaxed)) restartWorkersAfterFork();
  Entry entry = findTask(id);
  if (entry) entry->waitUntilDone();
}

ThreadPool::Entry ThreadPool::findTask(int id) {
  std::lock_guard<PoolLock> guard(m_lock);
  drainInboxLocked();
  return findTaskLocked(id);
}

ThreadPool::Entry ThreadPool::findTaskLocked(int id) { return m_known.find(id); }

ThreadPool::Entry ThreadPool::nextTask() {
  // A worker first claims one of the claimable tasks without the lock, so that one new task
  // brings one idle worker to the lock, not all of them. Nothing claimable: the answer under the
  // lock would be the same, so do not queue for it.
  if (m_stopped.load() != 0) return Entry();
  long taken = m_taken.load();
  do {
    if (m_made.load() - taken <= 0) return Entry();
  } while (!m_taken.compare_exchange_weak(taken, taken + 1));
  // Work left behind wakes another worker, unless one spins. Whoever adds a task while a worker
  // spins leaves the waking to it, so a worker that claims one of several tasks must pass the
  // rest on: every claimable task reaches a worker at once, one wake-up leading to the next. The
  // counters are exact for the whole pool, so the rule of work-stealing schedulers that the last
  // spinner wakes another whatever it finds is not needed here. Sequentially consistent, as in
  // signalWork: the claim comes before these looks, and a spinning worker stops counting as such
  // before it claims, so an adder that saw it spinning added before them, or saw no spinner and
  // woke a worker itself. Nobody asleep: a worker on its way to sleep looks once more after it
  // counts itself, and finds the work.
  if (m_sleeping.load() != 0 && m_made.load() - m_taken.load() > 0) signalWork();
  Entry next;
  {
    std::lock_guard<PoolLock> guard(m_lock);
    next = takeFrontLocked();
  }
  if (!next) {
    // Another worker got there first, or the pool stopped: the claim goes back.
    m_taken.fetch_sub(1);
    signalWork();
  }
  return next;
}

ThreadPool::Entry ThreadPool::takeFrontLocked() {
  if (m_stopped.load() != 0) return Entry();
  // Whatever is in the ring came before whatever is in the inbox.
  if (m_queue.empty()) drainInboxLocked();
  if (m_queue.empty()) return Entry();
  // The entry itself is not touched here: its worker reads it first, outside the lock.
  return m_queue.popFront();
}

ThreadPool::Entry ThreadPool::settleAndNext(PooledThread& worker, Entry& entry, bool finished) {
  using karvex::HandOffCell;
  HandOffCell& cell = worker.handOffCell();
  // The task's own code runs before any lock is taken: it may use the pool.
  cell.dependsOn = finished ? 0 : entry->task()->dependsOn();
  cell.finished = finished;
  cell.id = entry->id();
  cell.settle = std::move(entry);
  cell.state.store(HandOffCell::Pending, std::memory_order_release);
  // Either the lock's holder serves the request, or this worker takes the lock and serves it and
  // whatever other requests wait. Waiting for a busy lock reads it without writing it.
  for (int look = 0; cell.state.load(std::memory_order_acquire) != HandOffCell::Served; ++look) {
    if (look < kHandOffLooks && (m_lock.isLocked() || !m_lock.try_lock())) {
      cpuRelax();
      continue;
    }
    if (look >= kHandOffLooks) m_lock.lock();
    // Other workers' requests are looked at only when this one had to wait, so that others may
    // be waiting too: each look at another worker's cell costs a cache miss under the lock.
    const Served served = serveLocked(cell, look > 0);
    m_lock.unlock();
    if (served.taken) m_taken.fetch_add(served.taken);  // taken without a claim
    if (served.made) addMade(served.made);
    break;
  }
  Entry settled = std::move(cell.settle);
  Entry next = std::move(cell.next);
  cell.state.store(HandOffCell::Empty, std::memory_order_relaxed);
  // Waiters are woken outside the pool lock; they find the id gone from the pool already.
  if (finished) settled->markDone();
  settled.reset();  // may delete the task: never under the lock, its destructor may use the pool
  return next;
}

ThreadPool::Served ThreadPool::serveLocked(karvex::HandOffCell& own, bool others) {
  Served served;
  // The own request may have been served while this worker queued for the lock.
  if (own.state.load(std::memory_order_acquire) == karvex::HandOffCell::Pending) serveOneLocked(own, served);
  if (!others) return served;
  for (PooledThread* worker : m_threads) {
    karvex::HandOffCell& cell = worker->handOffCell();
    if (&cell != &own && cell.state.load(std::memory_order_acquire) == karvex::HandOffCell::Pending)
      serveOneLocked(cell, served);
  }
  return served;
}

void ThreadPool::serveOneLocked(karvex::HandOffCell& cell, Served& served) {
  served.made +=
      cell.finished ? completeLocked(cell.settle, cell.id) : requeueLocked(cell.settle, cell.dependsOn);
  cell.next = takeFrontLocked();
  if (cell.next) ++served.taken;
  // The worker owns the cell again from here on.
  cell.state.store(karvex::HandOffCell::Served, std::memory_order_release);
}

long ThreadPool::completeLocked(const Entry& entry, int id) {
  const IdTable::Removed removed = m_known.erase(id);
  if (removed == IdTable::Removed::Plain || !entry->hasDependants()) return 0;
  drainInboxLocked();  // tasks added earlier stay ahead of the dependants
  long released = 0;
  for (Entry& d : entry->dependants())
    if (d->m_parked) released += admitLocked(std::move(d), Entry());
  entry->dependants().clear();
  return released;
}

long ThreadPool::requeueLocked(const Entry& entry, int dependsOn) {
  drainInboxLocked();  // tasks added earlier stay ahead of this one
  Entry blocker = dependsOn != 0 ? findTaskLocked(dependsOn) : Entry();
  return admitLocked(entry, blocker != entry ? blocker : Entry());
}

long ThreadPool::admitLocked(Entry entry, const Entry& blocker) {
  entry->m_parked = false;
  if (m_stopped.load() & kClosing) {
    m_known.erase(entry->id());
    entry->markDone();
    m_released.push_back(std::move(entry));
    return 0;
  }
  m_known.insert(entry.get());  // an entry back from running is there already and keeps its slot
  if (blocker) {
    entry->m_parked = true;
    m_known.markHasDependants(blocker->id());
    blocker->dependants().push_back(std::move(entry));
    return 0;
  }
  m_queue.pushBack(std::move(entry));
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Idle workers

void ThreadPool::addMade(long count) {
  m_made.fetch_add(count);
  signalWork();
}

void ThreadPool::signalWork() {
  // A spinning worker will claim the work (and pass on what it leaves behind, see nextTask);
  // otherwise one sleeper is woken. The hand-shake with spinForWork and sleepForWork needs
  // sequentially consistent atomics (the default order, which every access here keeps): an adder
  // raises m_made, then reads m_spinning and m_sleeping, then moves m_wakeEpoch; a worker raises
  // m_sleeping and lowers m_spinning, then reads m_wakeEpoch and m_made. In the one total order of
  // those accesses, either the worker sees the new work, or the adder sees the worker counted and
  // moves the epoch after the worker read it, so that the worker's wait returns. Acquire and
  // release alone do not order a store before a later load of another variable: weakened, both
  // could miss each other and a task would wait for the next one to be added.
  if (m_spinning.load() != 0 || m_sleeping.load() == 0) return;
  m_wakeEpoch.fetch_add(1);
  m_wakeEpoch.notify_one();
}

void ThreadPool::wakeIdleWorkers() {
  m_wakeEpoch.fetch_add(1);
  m_wakeEpoch.notify_all();
}

bool ThreadPool::spinForWork(const PooledThread& worker) {
  // Counted as spinning from the first look: an adder who sees the count leaves this worker to
  // claim the task, which it does if it finds it here or in sleepForWork's last look.
  m_spinning.fetch_add(1);
  const int looks = m_spinLooks.load(std::memory_order_relaxed);
  for (int look = 0; look < looks; ++look) {
    if (workOrStop(worker)) {
      m_spinning.fetch_sub(1);
      return true;
    }
    if ((look + 1) % kYieldEvery == 0)
      std::this_thread::yield();
    else
      cpuRelax();
  }
  return false;  // still counted as spinning: sleepForWork takes it over
}

void ThreadPool::sleepForWork(const PooledThread& worker) {
  // Sleeping is announced before spinning ends and before the last look (all sequentially
  // consistent, see signalWork). No lock: the epoch read before each look tells the wait whether a
  // wake-up came after it.
  m_sleeping.fetch_add(1);
  m_spinning.fetch_sub(1);
  for (;;) {
    const uint32_t epoch = m_wakeEpoch.load();
    if (workOrStop(worker)) break;
    m_wakeEpoch.wait(epoch);
  }
  m_sleeping.fetch_sub(1);
}

bool ThreadPool::workOrStop(const PooledThread& worker) const {
  const bool claimable = m_made.load() - m_taken.load() > 0;
  if ((claimable && m_stopped.load() == 0) || worker.isStopRequested()) return true;
  // A surplus worker also wakes for an idle or stopped pool, to end (see endIfIdle).
  return worker.handOffCell().surplus.load() &&
         (m_stopped.load() != 0 || (!claimable && (m_holding.load() & ~kHoldingWaited) == 0));
}
