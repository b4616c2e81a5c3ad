#include "kvtypes/kvarray.h"

#include <cstring>

#include "kvtypes/kvalloc.h"

namespace {

unsigned char* itemAt(const KvArray* a, KvSize i) {
  return static_cast<unsigned char*>(a->m_data) + i * a->m_descriptor->itemSize;
}

void initItems(const KvArrayDescriptor* d, void* first, KvSize count) {
  if (!count) return;
  if (d->initItem) {
    for (KvSize i = 0; i < count; ++i) d->initItem(static_cast<unsigned char*>(first) + i * d->itemSize);
  } else {
    std::memset(first, 0, count * d->itemSize);
  }
}

void copyItems(const KvArrayDescriptor* d, void* target, const void* source, KvSize count) {
  if (!count) return;
  if (d->copyItem) {
    for (KvSize i = 0; i < count; ++i)
      d->copyItem(static_cast<unsigned char*>(target) + i * d->itemSize,
                  static_cast<const unsigned char*>(source) + i * d->itemSize);
  } else {
    std::memmove(target, source, count * d->itemSize);
  }
}

void destructItems(const KvArrayDescriptor* d, void* first, KvSize count) {
  if (!d->destructItem) return;
  for (KvSize i = 0; i < count; ++i) d->destructItem(static_cast<unsigned char*>(first) + i * d->itemSize);
}

bool sizeOverflows(const KvArrayDescriptor* d, KvSize count) {
  return d->itemSize != 0 && count > static_cast<KvSize>(-1) / 2 / d->itemSize;
}

// Text storage is allocated with one zero byte past its capacity, and the byte after the last item
// is kept zero while there is room: the generic item operations (insert, erase, resize) may leave
// a text without its terminating item, and readers of the text as a C string must still stop
// inside the block.
bool isText(const KvArrayDescriptor* d) { return d == &g_kvStringDescriptor; }

// A text keeps its terminating zero as its last item; its characters are the items before it,
// zero bytes among them included (a view over caller bytes may lack the terminator: then every
// item is a character). The item operations work on the characters only, so that none drops,
// moves or buries the terminator.
KvSize textLength(const KvArray* a) {
  if (!a->m_data || !a->m_size) return 0;
  return static_cast<const char*>(a->m_data)[a->m_size - 1] == 0 ? a->m_size - 1 : a->m_size;
}
// Items an operation may touch: a text's characters, every item of other arrays.
KvSize itemLimit(const KvArray* a) { return isText(a->m_descriptor) ? textLength(a) : a->m_size; }

void keepTextTerminated(KvArray* a) {
  if (isText(a->m_descriptor) && a->m_data && a->m_size < a->m_reserved)
    static_cast<char*>(a->m_data)[a->m_size] = 0;
}

// Makes room for at least `count` items, keeping the existing ones. A view (no KVDF_Managed) is
// moved into owned storage first; fixed-size storage cannot grow.
int ensureCapacity(KvArray* a, KvSize count) {
  if (count <= a->m_reserved && a->m_data) return KRV_OK;
  if (a->m_flags & KVDF_FixedSize) return KRV_UNSUPPORTED;
  const KvArrayDescriptor* d = a->m_descriptor;
  if (sizeOverflows(d, count)) {
    a->m_flags |= KVDF_BadAlloc;
    return KRV_OUTOFMEMORY;
  }
  const KvSize spare = isText(d) ? 1 : 0;
  void* block = KvTypes_allocate(count * d->itemSize + spare);
  if (!block) {
    a->m_flags |= KVDF_BadAlloc;
    return KRV_OUTOFMEMORY;
  }
  if (spare) static_cast<char*>(block)[count] = 0;
  // Items move as bytes: ownership of what they point to moves with them.
  if (a->m_size) std::memcpy(block, a->m_data, a->m_size * d->itemSize);
  if (a->m_flags & KVDF_Managed) {
    KvTypes_free(a->m_data);
  } else if (a->m_size && d->copyItem) {
    // The view's items belong to someone else: take copies instead of their bytes.
    copyItems(d, block, a->m_data, a->m_size);
  }
  a->m_data = block;
  a->m_reserved = count;
  a->m_flags = (a->m_flags | KVDF_Managed) & ~static_cast<KvDataFlags>(KVDF_BadAlloc | KVDF_Empty);
  return KRV_OK;
}

// A view's items belong to someone else: copy them into owned storage before changing them.
int makeOwned(KvArray* a) {
  if ((a->m_flags & (KVDF_Managed | KVDF_FixedSize)) || !a->m_data) return KRV_OK;
  const KvSize keep = a->m_reserved;
  a->m_reserved = 0;  // forces ensureCapacity to move the items
  return ensureCapacity(a, keep > a->m_size ? keep : a->m_size);
}

// A failed allocation empties the record: a null data pointer is how callers learn of it.
int failed(KvArray* a, int result) {
  if (result != KRV_OUTOFMEMORY) return result;
  if (a->m_data && (a->m_flags & KVDF_Managed)) {
    destructItems(a->m_descriptor, a->m_data, a->m_size);
    KvTypes_free(a->m_data);
  }
  a->m_data = nullptr;
  a->m_size = a->m_reserved = 0;
  a->m_flags = KVDF_Managed | KVDF_Empty | KVDF_BadAlloc;
  return result;
}

KvSize grownCapacity(KvSize current, KvSize needed) {
  KvSize c = current + current / 2 + 1;
  return c < needed ? needed : c;
}

}  // namespace

int KvArray_construct(KvArray* a, const KvArrayDescriptor* d, KvSize count, const void* items) {
  if (!a || !d) return KRV_NULLPTR;
  a->m_data = nullptr;
  a->m_size = a->m_reserved = 0;
  a->m_flags = KVDF_Managed | KVDF_Empty;
  a->m_descriptor = d;
  if (!count) return KRV_OK;
  if (int r = ensureCapacity(a, count)) return failed(a, r);
  if (items)
    copyItems(d, a->m_data, items, count);
  else
    initItems(d, a->m_data, count);
  a->m_size = count;
  keepTextTerminated(a);
  return KRV_OK;
}

int KvArray_copyConstruct(KvArray* a, const KvArray* source) {
  if (!a || !source) return KRV_NULLPTR;
  if (!source->m_descriptor) {
    a->m_data = nullptr;
    a->m_size = a->m_reserved = 0;
    a->m_flags = 0;
    a->m_descriptor = nullptr;
    return KRV_OK;
  }
  return KvArray_construct(a, source->m_descriptor, source->m_size, source->m_data);
}

int KvArray_assign(KvArray* a, KvSize count, const void* items) {
  if (!a || !a->m_descriptor) return KRV_NULLPTR;
  const KvArrayDescriptor* d = a->m_descriptor;
  if (a->m_flags & KVDF_FixedSize) {
    if (count != a->m_size) return KRV_UNSUPPORTED;
  }
  // Items may point into this array: build the new contents aside first.
  KvArray fresh;
  if (int r = KvArray_construct(&fresh, d, count, items)) return failed(a, r);
  if (a->m_flags & KVDF_FixedSize) {
    destructItems(d, a->m_data, a->m_size);
    if (count) std::memcpy(a->m_data, fresh.m_data, count * d->itemSize);
    fresh.m_size = 0;  // items now live in a
    return KRV_OK;
  }
  KvArray_swap(a, &fresh);
  return KRV_OK;
}

int KvArray_copy(KvArray* a, const KvArray* source) {
  if (!a || !source) return KRV_NULLPTR;
  if (a == source) return KRV_OK;
  if (!a->m_descriptor) a->m_descriptor = source->m_descriptor;
  if (!a->m_descriptor) return KRV_OK;
  // Items of another type would be read with the wrong size.
  if (source->m_descriptor && source->m_descriptor != a->m_descriptor) return KRV_INVALIDPARAM;
  return KvArray_assign(a, source->m_size, source->m_data);
}

int KvArray_insert(KvArray* a, KvSize index, KvSize count, const void* items) {
  if (!a || !a->m_descriptor) return KRV_NULLPTR;
  if (!count) return KRV_OK;
  const KvArrayDescriptor* d = a->m_descriptor;
  const KvSize limit = itemLimit(a);
  if (index > limit) index = limit;
  // A text without its terminator (empty, or a view) gets one behind the new characters.
  const KvSize terminator = isText(d) && limit == a->m_size ? 1 : 0;
  if (count > static_cast<KvSize>(-1) - a->m_size - terminator) return failed(a, KRV_OUTOFMEMORY);
  // Copy the new items aside first: they may lie inside this array.
  KvArray fresh;
  if (int r = KvArray_construct(&fresh, d, count, items)) return failed(a, r);
  const KvSize needed = a->m_size + count + terminator;
  if (needed > a->m_reserved || !a->m_data) {
    if (int r = ensureCapacity(a, grownCapacity(a->m_reserved, needed))) return failed(a, r);
  }
  unsigned char* at = itemAt(a, index);
  std::memmove(at + count * d->itemSize, at, (a->m_size - index) * d->itemSize);
  std::memcpy(at, fresh.m_data, count * d->itemSize);
  fresh.m_size = 0;  // items now live in a; fresh frees only its block
  if (terminator) static_cast<char*>(a->m_data)[needed - 1] = 0;
  a->m_size = needed;
  a->m_flags &= ~static_cast<KvDataFlags>(KVDF_Empty);
  keepTextTerminated(a);
  return KRV_OK;
}

int KvArray_appendItems(KvArray* a, KvSize count, const void* items) {
  return KvArray_insert(a, KvSize_npos, count, items);
}

int KvArray_append(KvArray* a, const KvArray* other) {
  if (!a || !other) return KRV_NULLPTR;
  if (!a->m_descriptor) a->m_descriptor = other->m_descriptor;
  if (other->m_descriptor && other->m_descriptor != a->m_descriptor) return KRV_INVALIDPARAM;
  // A text takes the other text's characters, not its terminator.
  const KvSize count = isText(a->m_descriptor) ? textLength(other) : other->m_size;
  return KvArray_insert(a, KvSize_npos, count, other->m_data);
}

namespace {
int eraseItems(KvArray* a, KvSize index, KvSize count) {
  if (int r = makeOwned(a)) return failed(a, r);
  const KvArrayDescriptor* d = a->m_descriptor;
  destructItems(d, itemAt(a, index), count);
  std::memmove(itemAt(a, index), itemAt(a, index + count), (a->m_size - index - count) * d->itemSize);
  a->m_size -= count;
  if (!a->m_size) a->m_flags |= KVDF_Empty;
  keepTextTerminated(a);
  return KRV_OK;
}
}  // namespace

int KvArray_erase(KvArray* a, KvSize index, KvSize count) {
  if (!a || !a->m_descriptor) return KRV_NULLPTR;
  const KvSize limit = itemLimit(a);
  if (index >= limit) return KRV_OK;
  if (count > limit - index) count = limit - index;
  if (!count) return KRV_OK;
  return eraseItems(a, index, count);
}

int KvArray_reserve(KvArray* a, KvSize count) {
  if (!a || !a->m_descriptor) return KRV_NULLPTR;
  if (count <= a->m_reserved && a->m_data) return KRV_OK;
  return failed(a, ensureCapacity(a, count));
}

int KvArray_resize(KvArray* a, KvSize count) {
  if (!a || !a->m_descriptor) return KRV_NULLPTR;
  if (count == a->m_size) return KRV_OK;
  if (count < a->m_size) {
    // A text keeps its first count - 1 characters and ends with a terminator again.
    if (int r = eraseItems(a, count, a->m_size - count)) return r;
    if (isText(a->m_descriptor) && count) static_cast<char*>(a->m_data)[count - 1] = 0;
    return KRV_OK;
  }
  const KvSize old = a->m_size;
  if (count > a->m_reserved || !a->m_data) {
    if (int r = ensureCapacity(a, grownCapacity(a->m_reserved, count))) return failed(a, r);
  }
  initItems(a->m_descriptor, itemAt(a, old), count - old);
  a->m_size = count;
  a->m_flags &= ~static_cast<KvDataFlags>(KVDF_Empty);
  keepTextTerminated(a);
  return KRV_OK;
}

KvSize KvArray_find(const KvArray* a, const void* item) {
  if (!a || !a->m_descriptor || !item) return KvSize_npos;
  const KvArrayDescriptor* d = a->m_descriptor;
  const KvSize n = itemLimit(a);
  for (KvSize i = 0; i < n; ++i) {
    const void* p = itemAt(a, i);
    const bool equal = d->equalItems ? d->equalItems(p, item) != 0 : std::memcmp(p, item, d->itemSize) == 0;
    if (equal) return i;
  }
  return KvSize_npos;
}

void* KvArray_at(const KvArray* a, KvSize index) {
  if (!a || !a->m_data || index >= a->m_size) return nullptr;
  return itemAt(a, index);
}

void KvArray_swap(KvArray* a, KvArray* b) {
  if (!a || !b || a == b) return;
  KvArray tmp;
  std::memcpy(static_cast<void*>(&tmp), a, sizeof(KvArray));
  std::memcpy(static_cast<void*>(a), b, sizeof(KvArray));
  std::memcpy(static_cast<void*>(b), &tmp, sizeof(KvArray));
  std::memset(static_cast<void*>(&tmp), 0, sizeof(KvArray));
}

void KvArray_destruct(KvArray* a) {
  if (!a) return;
  if (a->m_descriptor && a->m_data && (a->m_flags & (KVDF_Managed | KVDF_FixedSize))) {
    destructItems(a->m_descriptor, a->m_data, a->m_size);
  }
  if (a->m_data && (a->m_flags & KVDF_Managed)) KvTypes_free(a->m_data);
  a->m_data = nullptr;
  a->m_size = 0;
  a->m_reserved = 0;
  a->m_flags = 0;
}
