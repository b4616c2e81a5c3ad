// Memory for the thread pool's task entries, passed back from the threads that free entries (the
// workers) to the threads that make them (whoever adds tasks) without the allocator's locks: with
// one thread adding and several finishing tasks, every entry would otherwise be freed into the
// adding thread's arena under its lock, against that thread's own allocations.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace karvex::detail {

/// Blocks of Bytes bytes. A freed block is pushed onto one shared list; a thread that needs a block
/// takes from its own list, refilled by taking the whole shared list at once (one exchange, so no
/// block is taken twice and a block's reuse cannot confuse a concurrent push). At most kMostShared
/// blocks wait on the shared list; more are freed to the allocator. A thread's own list goes back
/// to the shared list when the thread ends (up to that limit); what the thread takes after that,
/// from destructors that run later, is allocated plainly.
template <std::size_t Bytes>
class BlockRecycler {
 public:
  static void* take() {
#if defined(__SANITIZE_ADDRESS__)
    return ::operator new(Bytes);  // the sanitizer sees every entry's life
#else
    Local& local = t_local;
    if (!local.head) {
      if (local.phase != Phase::Live && !goLive(local)) return ::operator new(Bytes);
      local.head = s_shared.exchange(nullptr, std::memory_order_acquire);
      long count = 0;
      for (Node* n = local.head; n; n = n->next) ++count;
      if (count) s_sharedCount.fetch_sub(count, std::memory_order_relaxed);
    }
    if (Node* n = local.head) {
      local.head = n->next;
      n->~Node();
      return n;
    }
    return ::operator new(Bytes);
#endif
  }

  static void give(void* block) {
#if defined(__SANITIZE_ADDRESS__)
    ::operator delete(block);
#else
    if (s_sharedCount.fetch_add(1, std::memory_order_relaxed) >= kMostShared) {
      s_sharedCount.fetch_sub(1, std::memory_order_relaxed);
      ::operator delete(block);
      return;
    }
    pushChain(new (block) Node, static_cast<Node*>(block));
#endif
  }

  /// Test hook: the blocks on the shared list (walked; call when no other thread uses it).
  static long sharedForTesting() {
    long count = 0;
    for (Node* n = s_shared.load(); n; n = n->next) ++count;
    return count;
  }
  static constexpr long kMostShared = 4096;

 private:
  static_assert(Bytes >= sizeof(void*), "a free block holds the link to the next");

  struct Node {
    Node* next = nullptr;
  };

  enum class Phase : unsigned char { Unused, Live, TornDown };
  /// A thread's own blocks. Trivially destructible, so it stays usable while the thread's other
  /// thread_local objects are destroyed, whatever their order: the phase tells that the blocks
  /// were handed back.
  struct Local {
    Node* head = nullptr;
    Phase phase = Phase::Unused;
  };
  /// Hands the thread's blocks back when the thread ends.
  struct TearDown {
    TearDown() = default;
    TearDown(const TearDown&) = delete;
    TearDown& operator=(const TearDown&) = delete;
    ~TearDown() {
      Local& local = t_local;
      handBack(local.head);
      local.head = nullptr;
      local.phase = Phase::TornDown;
    }
  };

  /// Arranges for the hand-back at the thread's end, on the thread's first take; false once that
  /// has happened.
  static bool goLive(Local& local) {
    if (local.phase == Phase::TornDown) return false;
    static thread_local TearDown tearDown;
    (void)&tearDown;
    local.phase = Phase::Live;
    return true;
  }

  /// Puts as many of the chain's blocks onto the shared list as its limit allows; frees the rest.
  static void handBack(Node* head) {
    long count = 0;
    for (Node* n = head; n; n = n->next) ++count;
    long shared = s_sharedCount.load(std::memory_order_relaxed), room = 0;
    do {
      room = count < kMostShared - shared ? count : kMostShared - shared;
      if (room <= 0) {
        room = 0;
        break;
      }
    } while (!s_sharedCount.compare_exchange_weak(shared, shared + room, std::memory_order_relaxed));
    Node* rest = head;
    if (room > 0) {
      Node* last = head;
      for (long i = 1; i < room; ++i) last = last->next;
      rest = last->next;
      pushChain(head, last);
    }
    while (rest) {
      Node* next = rest->next;
      rest->~Node();
      ::operator delete(static_cast<void*>(rest));
      rest = next;
    }
  }

  static void pushChain(Node* first, Node* last) {
    last->next = s_shared.load(std::memory_order_relaxed);
    while (!s_shared.compare_exchange_weak(last->next, first, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

  static inline thread_local constinit Local t_local{};
  // Plain atomics: usable until the process ends, whatever the order of static destruction.
  static inline std::atomic<Node*> s_shared{nullptr};
  static inline std::atomic<long> s_sharedCount{0};
};

/// Allocator for std::allocate_shared of the pool's entries: single objects come from the recycler.
template <class T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n == 1) return static_cast<T*>(BlockRecycler<sizeof(T)>::take());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (n == 1)
      BlockRecycler<sizeof(T)>::give(p);
    else
      ::operator delete(p);
  }
  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const {
    return true;
  }
};

}  // namespace karvex::detail
