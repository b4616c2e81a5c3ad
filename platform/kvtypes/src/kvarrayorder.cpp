/*
 * Reverses arrays and texts in place and tests two sync settings for equality. KvArray_reverse
 * passes texts on to KvString_reverse, which leaves the terminator out of the reversal.
 */
#include "kvtypes/kvarrayorder.h"

#include <algorithm>
#include <cstring>

int KvArray_reverse(KvArray* a) {
  if (!a || !a->m_descriptor) return KRV_NULLPTR;
  // A text reverses its characters; its terminator stays last.
  if (a->m_descriptor == &g_kvStringDescriptor) return KvString_reverse(static_cast<KvString*>(a));
  // Also keeps m_size - 1 below from wrapping on an empty array.
  if (a->m_size < 2 || !a->m_data) return KRV_OK;
  const KvSize itemSize = a->m_descriptor->itemSize;
  auto* bytes = static_cast<unsigned char*>(a->m_data);
  // Items trade places as raw bytes, so what they own moves along. Of five items, 0 and 4 swap,
  // then 1 and 3; item 2 stays.
  for (KvSize i = 0, j = a->m_size - 1; i < j; ++i, --j)
    std::swap_ranges(bytes + i * itemSize, bytes + (i + 1) * itemSize, bytes + j * itemSize);
  return KRV_OK;
}

int KvString_reverse(KvString* s) {
  if (!s) return KRV_NULLPTR;
  const KvSize n = KvString_length(s);
  if (n < 2) return KRV_OK;
  char* text = static_cast<char*>(s->m_data);
  std::reverse(text, text + n);
  return KRV_OK;
}

int KvSyncSetting_compare(const KvSyncSetting* a, const KvSyncSetting* b) {
  // Two nulls count as equal; 1 means different, not greater.
  if (!a || !b) return a == b ? 0 : 1;
  return *a == *b ? 0 : 1;
}
