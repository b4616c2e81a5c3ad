/*
 * Supplies the item hooks and descriptors for arrays of output configurations and sync settings,
 * and the general KvArray_compare that uses such descriptors to compare two arrays item by item.
 */
#include "kvtypes/kvdeviceconfig.h"

#include <cstring>
#include <new>

namespace {
void outputInit(void* item) { new (item) KvOutputConfiguration(); }
int outputEqual(const void* a, const void* b) {
  return *static_cast<const KvOutputConfiguration*>(a) == *static_cast<const KvOutputConfiguration*>(b) ? 1 : 0;
}
void syncInit(void* item) { new (item) KvSyncSetting(); }
int syncEqual(const void* a, const void* b) {
  return *static_cast<const KvSyncSetting*>(a) == *static_cast<const KvSyncSetting*>(b) ? 1 : 0;
}
}  // namespace

const KvArrayDescriptor g_kvOutputConfigurationArrayDescriptor = {
    sizeof(KvOutputConfiguration), outputInit, nullptr, nullptr, outputEqual, "KvOutputConfigurationArray"};
const KvArrayDescriptor g_kvSyncSettingArrayDescriptor = {sizeof(KvSyncSetting), syncInit, nullptr, nullptr,
                                                          syncEqual, "KvSyncSettingArray"};

// Returns 0 for equal and 1 for different; the result gives no ordering. Two null pointers are
// equal.
int KvArray_compare(const KvArray* a, const KvArray* b) {
  if (!a || !b) return a == b ? 0 : 1;
  // The descriptor of b is used only when a has none, so both arrays must hold the same item type.
  const KvArrayDescriptor* d = a->m_descriptor ? a->m_descriptor : b->m_descriptor;
  // Texts compare by their characters: an empty text equals one that holds only its terminator.
  const bool text = d == &g_kvStringDescriptor;
  const KvSize n = text ? KvString_length(static_cast<const KvString*>(a)) : a->m_size;
  if (n != (text ? KvString_length(static_cast<const KvString*>(b)) : b->m_size)) return 1;
  // Tested before the descriptor and data checks, so two empty arrays are equal even without
  // storage.
  if (n == 0) return 0;
  if (!d || !a->m_data || !b->m_data) return 1;
  for (KvSize i = 0; i < n; ++i) {
    const void* p = static_cast<const unsigned char*>(a->m_data) + i * d->itemSize;
    const void* q = static_cast<const unsigned char*>(b->m_data) + i * d->itemSize;
    // memcmp also sees padding bytes, so item types with padding need an equality hook.
    const bool equal = d->equalItems ? d->equalItems(p, q) != 0 : std::memcmp(p, q, d->itemSize) == 0;
    if (!equal) return 1;
  }
  return 0;
}
