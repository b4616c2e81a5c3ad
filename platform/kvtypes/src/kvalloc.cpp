/*
 * Wraps malloc, realloc and free, and can make allocations fail on demand. Two atomic counters,
 * shared by allocating and reallocating, first let skip calls through and then make count calls
 * return null; freeing never consults them.
 */
#include "kvtypes/kvalloc.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<int> g_skip{0};
std::atomic<int> g_fail{0};

bool shouldFail() {
  if (g_fail.load(std::memory_order_relaxed) <= 0) return false;
  // With skip 2 and count 1, two calls succeed, the third fails and later ones succeed again.
  if (g_skip.load(std::memory_order_relaxed) > 0) {
    g_skip.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return g_fail.fetch_sub(1, std::memory_order_relaxed) > 0;
}
}  // namespace

void* KvTypes_allocate(KvSize bytes) {
  if (shouldFail()) return nullptr;
  // Zero bytes still request one, so null always means failure.
  return std::malloc(bytes ? bytes : 1);
}

void* KvTypes_reallocate(void* block, KvSize bytes) {
  if (shouldFail()) return nullptr;
  return std::realloc(block, bytes ? bytes : 1);
}

void KvTypes_free(void* block) { std::free(block); }

void KvTypes_failAllocations(int count) { KvTypes_failAllocationsAfter(0, count); }

void KvTypes_failAllocationsAfter(int skip, int count) {
  g_skip.store(count > 0 ? skip : 0);
  g_fail.store(count > 0 ? count : 0);
}
