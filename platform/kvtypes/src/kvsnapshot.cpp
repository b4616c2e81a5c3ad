/*
 * Stores snapshots, glove data, pressure and other records as items of a data packet, and reads
 * them back. Setters hand a bytewise image to the packet under an identifier; for glove data and
 * wireless snapshots a local struct is filled first. Getters accept an item only if its size
 * equals that of the expected type, and otherwise leave the caller's object as it was. They return
 * the out pointer either way, so the matching contains function is what tells whether data was
 * there.
 */
#include "kvtypes/kvsnapshot.h"

#include <cstring>
#include <type_traits>

#include "kvtypes/kvresultvalue.h"

namespace {

static_assert(std::is_trivially_copyable_v<KvSnapshot>, "snapshots are stored bytewise");
static_assert(std::is_trivially_copyable_v<KvGloveSnapshot>, "glove snapshots are stored bytewise");

// A wireless snapshot is stored with its retransmission flag behind it.
struct StoredSelvo {
  KvSnapshot snapshot;
  int32_t retransmission;
};

template <typename T>
bool readItem(const KvDataPacket* p, KvDataIdentifier id, T* out) {
  KvSize size = 0;
  const void* data = KvDataPacket_item(p, id, &size);
  // The size is the only format check: an item of any other length is treated as absent. Changing
  // a stored type's layout so that its size changes makes older items unreadable.
  if (!data || size != sizeof(T)) return false;
  // memcpy places no alignment demand on the packet's bytes, which a cast to T would.
  std::memcpy(static_cast<void*>(out), data, sizeof(T));
  return true;
}

template <typename T>
int writeItem(KvDataPacket* p, KvDataIdentifier id, const T& value) {
  return KvDataPacket_setItem(p, id, sizeof(T), &value);
}

template <typename T>
bool contains(const KvDataPacket* p, KvDataIdentifier id) {
  KvSize size = 0;
  return KvDataPacket_item(p, id, &size) != nullptr && size == sizeof(T);
}

// Any other hand value maps to KDI_None, which callers must test for before they touch the packet.
KvDataIdentifier gloveSnapshotId(KvHandId hand) {
  return hand == KHI_LeftHand ? KDI_GloveSnapshotLeft : hand == KHI_RightHand ? KDI_GloveSnapshotRight : KDI_None;
}

KvDataIdentifier gloveDataId(KvHandId hand) {
  return hand == KHI_LeftHand ? KDI_GloveDataLeft : hand == KHI_RightHand ? KDI_GloveDataRight : KDI_None;
}

// KvGloveData holds vectors that point into themselves, so it is stored as plain numbers.
struct StoredFinger {
  // The order is w, x, y, z; KvDataPacket_gloveData and KvDataPacket_setGloveData both depend on
  // it.
  double q[4];
  double v[3];
  double m[3];
  uint16_t flags;
};
struct StoredGlove {
  StoredFinger fingers[KvGloveData::FingerCount];
  uint32_t frameNumber;
  uint16_t validSampleFlags;
};

void copy3(const KvVector& v, double out[3]) {
  // Missing components become 0.0, so a short or empty vector still fills all three numbers.
  for (KvSize i = 0; i < 3; ++i) out[i] = v.m_data && i < v.m_size ? v.m_data[i] : 0.0;
}

}  // namespace

int KvDataPacket_containsSelvoSnapshot(const KvDataPacket* p) { return contains<StoredSelvo>(p, KDI_SelvoSnapshot); }

KvSnapshot* KvDataPacket_selvoSnapshot(const KvDataPacket* p, KvSnapshot* out, int* retransmission) {
  if (!out) return nullptr;
  StoredSelvo stored;
  if (readItem(p, KDI_SelvoSnapshot, &stored)) {
    *out = stored.snapshot;
    // The flag is written only when an item was found, so callers should initialise it themselves.
    if (retransmission) *retransmission = stored.retransmission ? 1 : 0;
  }
  return out;
}

int KvDataPacket_setSelvoSnapshot(KvDataPacket* p, const KvSnapshot* s, int retransmission) {
  if (!s) return KRV_NULLPTR;
  StoredSelvo stored;
  std::memset(static_cast<void*>(&stored), 0, sizeof(stored));  // no indeterminate padding in the item
  stored.snapshot = *s;
  stored.retransmission = retransmission ? 1 : 0;
  return writeItem(p, KDI_SelvoSnapshot, stored);
}

int KvDataPacket_containsFullSnapshot(const KvDataPacket* p) { return contains<KvSnapshot>(p, KDI_FullSnapshot); }

KvSnapshot* KvDataPacket_fullSnapshot(const KvDataPacket* p, KvSnapshot* out) {
  if (!out) return nullptr;
  readItem(p, KDI_FullSnapshot, out);
  return out;
}

int KvDataPacket_setFullSnapshot(KvDataPacket* p, const KvSnapshot* s) {
  if (!s) return KRV_NULLPTR;
  return writeItem(p, KDI_FullSnapshot, *s);
}

int KvDataPacket_containsGloveSnapshot(const KvDataPacket* p, KvHandId hand) {
  const KvDataIdentifier id = gloveSnapshotId(hand);
  return id != KDI_None && contains<KvGloveSnapshot>(p, id) ? 1 : 0;
}

KvGloveSnapshot* KvDataPacket_gloveSnapshot(const KvDataPacket* p, KvGloveSnapshot* out, KvHandId hand) {
  if (!out) return nullptr;
  const KvDataIdentifier id = gloveSnapshotId(hand);
  if (id != KDI_None) readItem(p, id, out);
  return out;
}

int KvDataPacket_setGloveSnapshot(KvDataPacket* p, const KvGloveSnapshot* g, KvHandId hand) {
  if (!g) return KRV_NULLPTR;
  const KvDataIdentifier id = gloveSnapshotId(hand);
  if (id == KDI_None) return KRV_INVALIDPARAM;
  return writeItem(p, id, *g);
}

// Both halves must be present; an orientation increment alone does not count as SDI data.
int KvDataPacket_containsSdiData(const KvDataPacket* p) {
  return KvDataPacket_containsOrientationIncrement(p) && KvDataPacket_contains(p, KDI_DeltaV) ? 1 : 0;
}

KvSdiData* KvDataPacket_sdiData(const KvDataPacket* p, KvSdiData* out) {
  if (!out) return nullptr;
  if (!KvDataPacket_containsSdiData(p)) return out;
  KvDataPacket_orientationIncrement(p, &out->m_orientationIncrement);
  KvSize size = 0;
  const void* v = KvDataPacket_item(p, KDI_DeltaV, &size);
  // Only an item of exactly three doubles, 24 bytes where a double takes 8, is copied into the
  // vector's own storage.
  if (v && size == 3 * sizeof(double)) std::memcpy(out->m_velocityIncrement.m_storage, v, size);
  return out;
}

int KvDataPacket_setSdiData(KvDataPacket* p, const KvSdiData* data) {
  if (!data) return KRV_NULLPTR;
  double v[3];
  copy3(data->m_velocityIncrement, v);
  int r = KvDataPacket_setOrientationIncrement(p, &data->m_orientationIncrement);
  if (r == KRV_OK) r = KvDataPacket_setItem(p, KDI_DeltaV, sizeof(v), v);
  // The two items stand or fall together. If either cannot be stored, both are removed, so no
  // reader finds a new orientation next to an old velocity; SDI data held before the call is lost
  // too. A retired packet is left alone.
  if (r != KRV_OK && !KvDataPacket_isRetired(p)) {
    KvDataPacket_removeItem(p, KDI_DeltaQ);
    KvDataPacket_removeItem(p, KDI_DeltaV);
  }
  return r;
}

int KvDataPacket_containsGloveData(const KvDataPacket* p, KvHandId hand) {
  const KvDataIdentifier id = gloveDataId(hand);
  return id != KDI_None && contains<StoredGlove>(p, id) ? 1 : 0;
}

KvGloveData* KvDataPacket_gloveData(const KvDataPacket* p, KvGloveData* out, KvHandId hand) {
  if (!out) return nullptr;
  const KvDataIdentifier id = gloveDataId(hand);
  StoredGlove stored;
  // The identifier is tested first, so an unknown hand never reaches the packet. After a failed
  // read, stored is indeterminate and must not be used.
  if (id == KDI_None || !readItem(p, id, &stored)) return out;
  for (int i = 0; i < KvGloveData::FingerCount; ++i) {
    const StoredFinger& f = stored.fingers[i];
    KvFingerData& t = out->m_fingerData[i];
    t.m_orientationIncrement = KvQuaternion(f.q[0], f.q[1], f.q[2], f.q[3]);
    // The vectors are filled through KvVector_assign because they point into themselves; copying
    // their bytes from elsewhere would carry over a foreign pointer.
    KvVector_assign(&t.m_velocityIncrement, 3, f.v);
    KvVector_assign(&t.m_mag, 3, f.m);
    t.m_flags = f.flags;
  }
  out->m_frameNumber = stored.frameNumber;
  out->m_validSampleFlags = stored.validSampleFlags;
  return out;
}

int KvDataPacket_setGloveData(KvDataPacket* p, const KvGloveData* data, KvHandId hand) {
  if (!data) return KRV_NULLPTR;
  const KvDataIdentifier id = gloveDataId(hand);
  if (id == KDI_None) return KRV_INVALIDPARAM;
  StoredGlove stored;
  // Clears the padding as well as the fields. With 8-byte aligned doubles, a finger has 10 * 8 + 2
  // = 82 bytes of fields but occupies 88, and the 6 spare bytes go into the packet too.
  std::memset(static_cast<void*>(&stored), 0, sizeof(stored));
  for (int i = 0; i < KvGloveData::FingerCount; ++i) {
    const KvFingerData& f = data->m_fingerData[i];
    StoredFinger& t = stored.fingers[i];
    const KvQuaternion& q = f.m_orientationIncrement;
    t.q[0] = q.m_w;
    t.q[1] = q.m_x;
    t.q[2] = q.m_y;
    t.q[3] = q.m_z;
    copy3(f.m_velocityIncrement, t.v);
    copy3(f.m_mag, t.m);
    t.flags = f.m_flags;
  }
  stored.frameNumber = data->m_frameNumber;
  stored.validSampleFlags = data->m_validSampleFlags;
  return writeItem(p, id, stored);
}

int KvDataPacket_containsFrameRange(const KvDataPacket* p) { return contains<KvFrameRange>(p, KDI_FrameRange); }

KvFrameRange* KvDataPacket_frameRange(const KvDataPacket* p, KvFrameRange* out) {
  if (!out) return nullptr;
  readItem(p, KDI_FrameRange, out);
  return out;
}

int KvDataPacket_setFrameRange(KvDataPacket* p, const KvFrameRange* range) {
  if (!range) return KRV_NULLPTR;
  return writeItem(p, KDI_FrameRange, *range);
}

int KvDataPacket_containsPressure(const KvDataPacket* p) { return contains<KvPressure>(p, KDI_BaroPressure); }

KvPressure* KvDataPacket_pressure(const KvDataPacket* p, KvPressure* out) {
  if (!out) return nullptr;
  readItem(p, KDI_BaroPressure, out);
  return out;
}

int KvDataPacket_setPressure(KvDataPacket* p, const KvPressure* pressure) {
  if (!pressure) return KRV_NULLPTR;
  KvPressure stored;
  // Zeroed first so that the item starts from known bytes, not from whatever was on the stack.
  std::memset(static_cast<void*>(&stored), 0, sizeof(stored));
  stored = *pressure;
  return writeItem(p, KDI_BaroPressure, stored);
}

int KvDataPacket_containsStoredDeviceId(const KvDataPacket* p) {
  return contains<KvDeviceId>(p, KDI_StoredDeviceId);
}

KvDeviceId* KvDataPacket_storedDeviceId(const KvDataPacket* p, KvDeviceId* out) {
  if (!out) return nullptr;
  readItem(p, KDI_StoredDeviceId, out);
  return out;
}

int KvDataPacket_setStoredDeviceId(KvDataPacket* p, const KvDeviceId* id) {
  if (!id) return KRV_NULLPTR;
  return writeItem(p, KDI_StoredDeviceId, *id);
}
