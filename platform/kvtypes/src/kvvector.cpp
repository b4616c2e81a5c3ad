/*
 * Implements the operations of a vector record that holds a data pointer, a size and flags.
 * Storage is freed here only if it is marked KVDF_Managed; views and fixed-size storage keep their
 * size and are written in place. Construct builds new storage, assign reuses storage of equal size
 * or swaps in a newly constructed vector, and copy goes through assign. Construct overwrites the
 * header without freeing, so a vector that owns storage must be destructed first.
 */
#include "kvtypes/kvvector.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "kvtypes/kvalloc.h"

namespace {
void setHeader(KvVector* v, KvReal* data, KvSize size, KvDataFlags flags) {
  v->m_data = data;
  v->m_size = size;
  v->m_flags = flags;
}
}  // namespace

int KvVector_construct(KvVector* v, KvSize size, const KvReal* data) {
  if (!v) return KRV_NULLPTR;
  setHeader(v, nullptr, 0, 0);
  if (size == 0) return KRV_OK;
  // Without this test size * sizeof(KvReal) could wrap and give a block that is too small.
  if (size > std::numeric_limits<KvSize>::max() / sizeof(KvReal)) {
    v->m_flags = KVDF_BadAlloc;
    return KRV_OUTOFMEMORY;
  }
  auto* block = static_cast<KvReal*>(KvTypes_allocate(size * sizeof(KvReal)));
  if (!block) {
    v->m_flags = KVDF_BadAlloc;
    return KRV_OUTOFMEMORY;
  }
  if (data)
    std::memmove(block, data, size * sizeof(KvReal));
  else
    std::memset(block, 0, size * sizeof(KvReal));
  setHeader(v, block, size, KVDF_Managed);
  return KRV_OK;
}

int KvVector_assign(KvVector* v, KvSize size, const KvReal* data) {
  if (!v) return KRV_NULLPTR;
  // Equal sizes need no allocation, so this also serves views; memmove allows data to overlap v's
  // own values.
  if (v->m_data && v->m_size == size) {
    if (data)
      std::memmove(v->m_data, data, size * sizeof(KvReal));
    else
      std::memset(v->m_data, 0, size * sizeof(KvReal));
    return KRV_OK;
  }
  // Views and fixed-size storage cannot change their size.
  if (v->m_data && !(v->m_flags & KVDF_Managed)) return KRV_UNSUPPORTED;
  // The new block is filled before the old one is let go, so data may point into v's own storage.
  KvVector fresh;
  if (int r = KvVector_construct(&fresh, size, data)) {
    // A failed allocation leaves the vector without storage, which is how callers detect it.
    KvVector_destruct(v);
    // Set after the destruct, which clears the flags.
    v->m_flags = KVDF_BadAlloc;
    return r;
  }
  KvVector_swap(v, &fresh);
  return KRV_OK;
}

int KvVector_copy(KvVector* target, const KvVector* source) {
  if (!target || !source) return KRV_NULLPTR;
  if (target == source) return KRV_OK;
  return KvVector_assign(target, source->m_size, source->m_data);
}

void KvVector_setZero(KvVector* v) {
  if (v && v->m_data) std::memset(v->m_data, 0, v->m_size * sizeof(KvReal));
}

void KvVector_swap(KvVector* a, KvVector* b) {
  if (!a || !b || a == b) return;
  KvReal* data = a->m_data;
  const KvSize size = a->m_size;
  const KvDataFlags flags = a->m_flags;
  setHeader(a, b->m_data, b->m_size, b->m_flags);
  setHeader(b, data, size, flags);
}

KvReal KvVector_dotProduct(const KvVector* a, const KvVector* b) {
  if (!a || !b || !a->m_data || !b->m_data) return 0.0;
  const KvSize n = a->m_size < b->m_size ? a->m_size : b->m_size;
  KvReal sum = 0.0;
  for (KvSize i = 0; i < n; ++i) sum += a->m_data[i] * b->m_data[i];
  return sum;
}

KvReal KvVector_cartesianLength(const KvVector* v) { return std::sqrt(KvVector_dotProduct(v, v)); }

int KvVector_equal(const KvVector* a, const KvVector* b) {
  if (!a || !b) return a == b;
  if (a->m_size != b->m_size) return 0;
  // Two vectors of size 0 are equal even if one has a data pointer.
  if (!a->m_data || !b->m_data) return a->m_data == b->m_data || a->m_size == 0;
  for (KvSize i = 0; i < a->m_size; ++i)
    if (a->m_data[i] != b->m_data[i]) return 0;
  return 1;
}

void KvVector_destruct(KvVector* v) {
  if (!v) return;
  if (v->m_data && (v->m_flags & KVDF_Managed)) KvTypes_free(v->m_data);
  setHeader(v, nullptr, 0, 0);
}
