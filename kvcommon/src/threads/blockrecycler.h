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
/// blocks wait on the shared list; more are freed to the allocator.
template <std::size_t Bytes>
class BlockRecycler {
 public:
  static void* take() {
#if defined(__SANITIZE_ADDRESS__)
    return ::operator new(Bytes);  // the sanitizer sees every entry's life
#else
    Local& local = localList();
    if (!local.head) {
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

 private:
  static_assert(Bytes >= sizeof(void*), "a free block holds the link to the next");
  static constexpr long kMostShared = 4096;

  struct Node {
    Node* next = nullptr;
  };

  /// A thread's own blocks; given back to the shared list when the thread ends.
  struct Local {
    Node* head = nullptr;
    ~Local() {
      if (!head) return;
      Node* tail = head;
      long count = 1;
      for (; tail->next; tail = tail->next) ++count;
      s_sharedCount.fetch_add(count, std::memory_order_relaxed);
      pushChain(head, tail);
    }
  };

  static Local& localList() {
    static thread_local Local local;
    return local;
  }

  static void pushChain(Node* first, Node* last) {
    last->next = s_shared.load(std::memory_order_relaxed);
    while (!s_shared.compare_exchange_weak(last->next, first, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }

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
