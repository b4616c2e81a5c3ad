// The process-wide pool of worker threads that runs ThreadPoolTasks by id, with dependencies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kvcommon/pooledthread.h"
#include "kvcommon/threadpooltask.h"

class ThreadPool {
 public:
  typedef std::shared_ptr<karvex::PooledTask> Entry;

  /// A pool with no threads; setThreadCount gives it workers.
  ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  /// A forked child, which has only the forking thread, finds every pool as no thread was changing
  /// it (the fork's prepare step takes the pool locks) and without the parent's work: the tasks
  /// the workers held and those queued or parked are completed without running (their waiters
  /// return; the held ones' objects are never destroyed, being as the vanished workers left them,
  /// the others are deleted at the pool's next addTask or waitForTask), and as many workers start
  /// again then. The parent's tasks may call into objects on the stacks of threads the child does
  /// not have, which the child's new threads reuse.
  ///
  /// Closes the pool (see m_released): every task that is not running is released at once (its
  /// waiters return, it never runs), so is every task added or left unfinished from then on; each
  /// worker ends after its current step. Every task the pool released is deleted before this
  /// returns, tasks that the deletions add included.
  ~ThreadPool();

  /// The process-wide pool with 12 workers, created on first use; null when it cannot be created
  /// (the next call tries again).
  static ThreadPool* instance();
  /// True for the pool that instance() created.
  bool isProcessInstance() const { return m_processInstance; }

  /// Takes ownership of task; it runs after the task afterId completes when the pool still knows
  /// that id. Returns the new task's id (never 0).
  int addTask(karvex::ThreadPoolTask* task, int afterId = 0);
  /// Returns when the task id has completed; at once when the pool does not know the id.
  void waitForTask(int id);
  /// Grows or shrinks the set of workers; 0 means 12. Throws KvException when a worker cannot
  /// be started, std::bad_alloc when memory runs out; the pool then runs with the workers it has.
  /// Shrinking takes the surplus workers out of the set and returns at once, from a task too. A
  /// surplus worker runs tasks like any other and ends only once the pool is idle (no task queued,
  /// no worker holding one) or stopped; growing takes back those not ended yet first. So whatever
  /// the pool held when it shrank, and whatever that adds, runs with every worker the pool had,
  /// whenever its tasks begin to wait: a shrink never leaves only workers that wait inside tasks
  /// while tasks are queued. Ended workers are joined by the next change of the count or the
  /// destructor, never a worker that may be inside a task. Once the destructor has begun (a task
  /// that calls this while its pool goes), it does nothing.
  void setThreadCount(uint32_t count);
  /// Grows the set of workers to at least count in one step under the pool lock, so that of
  /// several callers at once the largest count wins; never shrinks it. Throws as setThreadCount.
  void growThreadCount(uint32_t count);
  /// The workers of the set, surplus workers not counted.
  uint32_t threadCount();
  /// Stops handing out tasks, for good; with waitIdle, returns once no worker holds a task (but the
  /// calling task's own worker, when called from a task).
  void suspend(bool waitIdle);

  // Used by the workers.
  Entry findTask(int id);
  /// The front task for an idle worker, claimed first without the lock; null when there is none.
  Entry nextTask();
  /// Settles entry (completed when finished: its waiters return and its dependants are queued;
  /// otherwise queued again, behind the task it now depends on) and hands over the next task, as
  /// one step under the lock, asked through the worker's cell: when the lock is taken, its holder
  /// serves the request in the same turn. Releases the caller's reference to entry.
  Entry settleAndNext(karvex::PooledThread& worker, Entry& entry, bool finished);
  /// An idle worker's wait, in two parts: first it spins, and true means that a task may be there
  /// or the worker is asked to stop; otherwise it sleeps until one of the two comes (no time-out:
  /// whoever makes a task claimable wakes a worker when none spins).
  bool spinForWork(const karvex::PooledThread& worker);
  void sleepForWork(const karvex::PooledThread& worker);
  /// Wakes every idle worker (a worker asked to stop).
  void wakeIdleWorkers();
  /// A worker starts or stops holding a task (see m_holding).
  void countHolding(bool holds);
  /// Asked by a surplus worker that was handed nothing: true when it ends now, the pool being idle
  /// or stopped (see setThreadCount); it then leaves for the ended workers.
  bool endIfIdle(karvex::PooledThread& worker);

  /// Test hook: the id the next addTask gives. Set back, ids still in use are skipped from then on.
  void setNextTaskIdForTesting(int id);
  /// Test hooks: the idle workers by what they do, and how long an idle worker spins for work
  /// before it sleeps (in looks; the default when 0).
  struct IdleWorkers {
    int spinning = 0, sleeping = 0;
  };
  IdleWorkers idleWorkersForTesting() const;
  void setIdleSpinForTesting(int looks);

 private:
  /// Every task the pool knows (queued, running or parked, as its entry says), by id: open
  /// addressing over a power-of-two table, at most half full, with linear probing and removal by
  /// shifting the rest of a run back; 0, never given, marks a free slot. Fibonacci hashing spreads
  /// consecutive ids, which keeps runs short (the id itself as hash would chain every live task
  /// into one run). Entering and removing an entry allocates nothing once the table has grown, and
  /// touches no reference count: every entry in it is owned elsewhere (inbox, queue, the entry it
  /// waits for, or the worker running it) until it is removed.
  class IdTable {
   public:
    Entry find(int id) const;
    bool contains(int id) const { return m_count != 0 && m_slots[indexFor(id)].id == id; }
    /// Adds the entry; an entry back from running is already there and keeps its slot.
    void insert(karvex::PooledTask* entry);
    /// Notes that entries wait for the one with that id, so that removing it tells without
    /// looking at the entry (another thread wrote it last: a cache miss under the lock).
    void markHasDependants(int id);
    enum class Removed { Absent, Plain, WithDependants };
    /// Drops the entry with that id, if any.
    Removed erase(int id);
    /// Moves every entry that waits for another one (the dependants of the known entries) to out.
    void takeDependantsInto(std::vector<Entry>& out);

   private:
    struct Slot {
      int id = 0;
      bool hasDependants = false;
      karvex::PooledTask* entry = nullptr;
    };
    size_t indexFor(int id) const;  // the entry's slot, or the free one where it would go
    size_t home(int id) const { return (static_cast<uint32_t>(id) * 2654435769u) >> m_shift; }
    void grow();

    std::vector<Slot> m_slots;
    size_t m_count = 0;
    unsigned m_shift = 32;  // 32 - log2(slots)
  };

  /// The pool lock. Held for a few dozen instructions at a time, so a waiter spins briefly before
  /// it sleeps: going to sleep and being woken costs more than the wait. Workers handing over a
  /// task look at it without writing (isLocked) while they wait to be served. Not reentrant:
  /// nothing under it calls out of the pool.
  class PoolLock {
   public:
    void lock() {
      if (!try_lock()) lockSlowly();
    }
    bool try_lock() {
      uint32_t free = kFree;
      return m_state.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() {
      if (m_state.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) m_state.notify_one();
    }
    bool isLocked() const { return m_state.load(std::memory_order_relaxed) != kFree; }

   private:
    enum : uint32_t { kFree, kHeld, kHeldWithSleepers };
    void lockSlowly();
    std::atomic<uint32_t> m_state{kFree};
  };

  /// The queue: a ring of entries served from the front, grown by doubling, so that steady
  /// traffic allocates nothing.
  class EntryRing {
   public:
    bool empty() const { return m_count == 0; }
    size_t size() const { return m_count; }
    void pushBack(Entry entry);
    Entry popFront();
    void clearInto(std::vector<Entry>& out);

   private:
    std::vector<Entry> m_slots;
    size_t m_head = 0, m_count = 0;
  };

  /// The next id of the counter; the first to pass -1 notes that ids may come round again.
  int takeTaskId();
  /// An id that no known task has; after takeTaskId once the ids may have come round.
  int freeTaskIdLocked(int id);
  /// This pool's worker that runs the calling thread; null on any other thread.
  karvex::PooledThread* ownWorker() const;
  /// The fork rule (see the class's first comment), and what it does to one pool in the child.
  struct ForkRule;
  void forgetWorkersInChild();
  /// Starts the workers a fork left behind, at the first use in the child.
  void restartWorkersAfterFork();
  /// setThreadCount and growThreadCount: joins the ended workers, grows to count, and with
  /// mayShrink takes the workers beyond count out of the set as surplus.
  void changeThreadCount(uint32_t count, bool mayShrink);
  /// Takes surplus workers back, then starts workers, until the set has count (under the lock).
  void growLocked(uint32_t count);
  /// Moves the inbox's entries, oldest first, to the back of the queue. Every change of the
  /// queue's order and every look-up by id comes after this, so the inbox is part of the queue
  /// in every respect but the lock.
  void drainInboxLocked();
  Entry findTaskLocked(int id);
  /// Where every entry goes that waits to run (added, back from a step, or released by the task
  /// it waited for): behind blocker when one is given, else at the back of the queue; while the
  /// pool closes, into m_released instead. Returns 1 when it went into the queue.
  long admitLocked(Entry entry, const Entry& blocker);
  /// The front entry, now running; null when stopped or empty.
  Entry takeFrontLocked();
  /// Serves the worker's own pending request, then (with others) every other worker's: returns
  /// how many tasks were handed out and how many were put into the queue.
  struct Served {
    long taken = 0, made = 0;
  };
  Served serveLocked(karvex::HandOffCell& own, bool others);
  void serveOneLocked(karvex::HandOffCell& cell, Served& served);
  /// Both return how many entries they put into the queue.
  long completeLocked(const Entry& entry, int id);
  long requeueLocked(const Entry& entry, int dependsOn);
  /// Counts tasks that workers may now take (added, requeued or released from parking) and wakes
  /// a sleeping worker if none is spinning for work.
  void addMade(long count);
  /// Wakes one sleeping worker unless a worker spins (it will claim the work, and wake another
  /// if it leaves some behind).
  void signalWork();
  bool workOrStop(const karvex::PooledThread& worker) const;

  std::vector<karvex::PooledThread*> m_threads;
  EntryRing m_queue;
  // One table of the tasks the pool knows instead of a map per state: a task is entered once and
  // removed once.
  IdTable m_known;
  PoolLock m_lock;  // guards all above, m_released, m_surplus, m_ended; shares a line with the queue
  bool m_processInstance;
  // Tasks released by a closing pool. The rule of closing, kept by admitLocked: from the moment
  // the destructor sets kClosing, no entry waits in the pool (queued or parked); each one that
  // would is marked done at once, leaves the known tasks and goes here instead, so that no worker
  // and no waiter ever waits for a task the pool will not hand out. The destructor deletes them
  // once the workers have ended, again and again while their deletion adds tasks. In a forked
  // child it holds what waited in the pool at the fork, deleted at the pool's first use there.
  std::vector<Entry> m_released;  // under m_lock
  // Out of the set by a shrink: running until the pool is idle, then ended (not yet joined). Under
  // m_lock; kept apart from the lines that handing out tasks touches.
  std::vector<karvex::PooledThread*> m_surplus, m_ended;

  // New tasks without a blocker skip the lock: they are pushed onto this stack, newest first,
  // and the workers move them into the queue under the lock.
  alignas(64) std::atomic<karvex::PooledTask*> m_inbox{nullptr};
  std::atomic<int> m_nextTaskId;
  // Set once ids may come round to one still in use (the counter wrapped, or was set back): from
  // then on every new id is checked against the known tasks, under the lock.
  std::atomic<bool> m_idsMayRepeat{false};
  // Why the pool hands out nothing, for good: a user's suspend, the destructor (kClosing, see
  // m_released), or both (bits). Set under the lock; read without it by idle workers.
  enum : unsigned { kSuspended = 1, kClosing = 2 };
  alignas(64) std::atomic<unsigned> m_stopped;
  // Tasks made available to the workers, and tasks taken or claimed by them: the difference is
  // what an idle worker may claim before it takes the lock, so that one new task brings one worker
  // to the lock. Two counters, each changed mostly by one side (adders, workers), instead of one
  // that both sides change for every task.
  alignas(64) std::atomic<long> m_made{0};
  alignas(64) std::atomic<long> m_taken{0};
  // Idle workers spin on the two counters (no lock, no system call), then sleep on the wake epoch.
  // The counters, m_spinning, m_sleeping and m_wakeEpoch are sequentially consistent (see
  // signalWork): keep the default memory order on every access that the hand-shake between adders
  // and idle workers relies on.
  alignas(64) std::atomic<int> m_spinning{0};
  std::atomic<int> m_spinLooks;
  // The workers that hold a task, for suspend(true) to sleep on: a worker counts itself before it
  // asks for a task and uncounts itself once it holds none, after the last task it held was
  // settled and released. Surplus workers end only once it is 0 (see setThreadCount). Counting
  // before asking makes the count exact for a suspend: the stop
  // flag is set before the count is read, and both are sequentially consistent, so a worker the
  // count missed sees the flag and is handed nothing. On a line of its own: adders read
  // m_spinning's on every add. kHoldingWaited, set by the first waiter, makes uncounting wake the
  // waiters; without it uncounting makes no system call.
  static constexpr int kHoldingWaited = 1 << 30;
  alignas(64) std::atomic<int> m_holding{0};
  // The size of m_surplus, read without the lock: the last worker to stop holding a task wakes the
  // idle workers while it is not 0, so that surplus ones see the pool idle and end.
  std::atomic<int> m_surplusCount{0};
  // Set in a forked child that has workers to start again (m_restartCount, under m_lock) or tasks
  // to delete (m_released).
  std::atomic<bool> m_restart{false};
  uint32_t m_restartCount = 0;
  // Changed only when a worker falls asleep or wakes, so looking at it costs little.
  alignas(64) std::atomic<int> m_sleeping{0};
  // Moved by every wake-up; sleeping workers wait for it to change.
  std::atomic<uint32_t> m_wakeEpoch{0};
};
