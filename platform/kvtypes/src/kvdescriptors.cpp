// Descriptors of the basic array types.
#include "kvtypes/kvarray.h"
#include "kvtypes/kvdeviceid.h"
#include "kvtypes/kvquaternion.h"
#include "kvtypes/kvstring.h"

#include <new>

namespace {

// String arrays hold KvString records: each item owns its text.
void stringInit(void* item) { new (item) KvString(); }
// The target slot is treated as raw memory: an empty KvString is constructed first so that
// KvArray_copy finds a valid array header to write into. A string already living there must be
// destructed beforehand, or its text is lost.
void stringCopy(void* target, const void* source) {
  KvString* t = new (target) KvString();
  KvArray_copy(t, static_cast<const KvString*>(source));
}
void stringDestruct(void* item) { KvArray_destruct(static_cast<KvString*>(item)); }
int stringEqual(const void* a, const void* b) {
  return *static_cast<const KvString*>(a) == *static_cast<const KvString*>(b) ? 1 : 0;
}

void quaternionInit(void* item) { new (item) KvQuaternion(); }
// Compares by value rather than by bytes, so 0.0 equals -0.0 and a NaN component makes the items
// unequal. q and -q count as different although they describe the same rotation.
int quaternionEqual(const void* a, const void* b) {
  const KvQuaternion* p = static_cast<const KvQuaternion*>(a);
  const KvQuaternion* q = static_cast<const KvQuaternion*>(b);
  return p->m_w == q->m_w && p->m_x == q->m_x && p->m_y == q->m_y && p->m_z == q->m_z;
}

int deviceIdEqual(const void* a, const void* b) {
  return *static_cast<const KvDeviceId*>(a) == *static_cast<const KvDeviceId*>(b) ? 1 : 0;
}

}  // namespace

// The initialisers give item size, init, copy, destruct and equality hooks, then the name. With a
// null equality hook, KvArray_compare falls back to memcmp over the item size.
const KvArrayDescriptor g_kvByteArrayDescriptor = {1, nullptr, nullptr, nullptr, nullptr, "KvByteArray"};
const KvArrayDescriptor g_kvIntArrayDescriptor = {sizeof(int), nullptr, nullptr, nullptr, nullptr, "KvIntArray"};
const KvArrayDescriptor g_kvInt64ArrayDescriptor = {sizeof(int64_t), nullptr, nullptr, nullptr, nullptr,
                                                    "KvInt64Array"};
// KvArray_compare recognises text by this object's address, so a second descriptor with equal
// contents would not get the text rules.
const KvArrayDescriptor g_kvStringDescriptor = {1, nullptr, nullptr, nullptr, nullptr, "KvString"};
const KvArrayDescriptor g_kvStringArrayDescriptor = {sizeof(KvString), stringInit, stringCopy,
                                                     stringDestruct, stringEqual, "KvStringArray"};
const KvArrayDescriptor g_kvQuaternionArrayDescriptor = {sizeof(KvQuaternion), quaternionInit, nullptr,
                                                         nullptr, quaternionEqual, "KvQuaternionArray"};
const KvArrayDescriptor g_kvDeviceIdArrayDescriptor = {sizeof(KvDeviceId), nullptr, nullptr, nullptr,
                                                       deviceIdEqual, "KvDeviceIdArray"};
