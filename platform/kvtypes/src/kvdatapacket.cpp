/*
 * Keeps the values of one data packet as a growable list of identifier, size and bytes, with typed
 * access layered on top. The setters end in storeBytes, which copies the bytes and replaces an
 * item of the same type; the getters look items up through find. Orientation and velocity stay in
 * the coordinate system they were set in and are converted when read. The list is created by the
 * first store, so a null d simply means no items. A retired packet reads as empty and refuses new
 * items.
 */
#include "kvtypes/kvdatapacket.h"

#include <cmath>
#include <cstring>

#include "kvtypes/kvalloc.h"

namespace {

// One stored value. The id keeps all its bits, including the coordinate system; size is in bytes,
// and data is a block owned by the packet that holds the item.
struct Item {
  uint32_t id;
  KvSize size;
  unsigned char* data;
};

}  // namespace

/// Items in insertion order; a packet holds a handful, so lookups are linear.
struct KvDataPacketPrivate {
  // Never above capacity; items is null while capacity is 0.
  KvSize count;
  KvSize capacity;
  Item* items;
};

namespace {

uint32_t typeOf(uint32_t id) { return id & KDI_TypeMask; }

// A null packet counts as retired, so callers that need to tell the two apart test for null first.
bool retired(const KvDataPacket* p) { return !p || (p->m_flags & KDPF_Retired); }

// Ids match on their type bits alone, so a velocity stored as NED is found when asked for with any
// other coordinate system. The pointer goes stale once the list grows, or an item is removed.
Item* find(const KvDataPacket* p, uint32_t id) {
  if (!p || !p->d) return nullptr;
  for (KvSize i = 0; i < p->d->count; ++i)
    if (typeOf(p->d->items[i].id) == typeOf(id)) return &p->d->items[i];
  return nullptr;
}

void freeStore(KvDataPacketPrivate* s) {
  if (!s) return;
  // Each item owns its own block, so these go before the array that points to them.
  for (KvSize i = 0; i < s->count; ++i) KvTypes_free(s->items[i].data);
  KvTypes_free(s->items);
  KvTypes_free(s);
}

KvDataPacketPrivate* newStore() {
  auto* s = static_cast<KvDataPacketPrivate*>(KvTypes_allocate(sizeof(KvDataPacketPrivate)));
  // The item array itself waits for the first append in storeBytes.
  if (s) *s = KvDataPacketPrivate{0, 0, nullptr};
  return s;
}

// Every setter comes through here. An item of the same type is replaced where it stands, keeping
// its position but taking the new id bits, size and bytes; otherwise the item is appended.
int storeBytes(KvDataPacket* p, uint32_t id, KvSize size, const void* data) {
  if (!p) return KRV_NULLPTR;
  if (retired(p)) return KRV_INVALIDOPERATION;
  // An empty item may come with null data; a non-empty one may not.
  if (size && !data) return KRV_NULLPTR;
  // Everything that can fail happens before the packet changes.
  unsigned char* bytes = static_cast<unsigned char*>(KvTypes_allocate(size));
  if (!bytes) return KRV_OUTOFMEMORY;
  // The copy is made before any old block is freed, so data may point into the very item being
  // replaced.
  if (size) std::memcpy(bytes, data, size);
  if (Item* existing = find(p, id)) {
    KvTypes_free(existing->data);
    *existing = Item{id, size, bytes};
    return KRV_OK;
  }
  if (!p->d) {
    p->d = newStore();
    if (!p->d) {
      KvTypes_free(bytes);
      return KRV_OUTOFMEMORY;
    }
  }
  KvDataPacketPrivate* s = p->d;
  // The array starts with room for 8 items and doubles: the 9th item moves it to 16, the 17th to
  // 32.
  if (s->count == s->capacity) {
    const KvSize capacity = s->capacity ? s->capacity * 2 : 8;
    auto* grown = static_cast<Item*>(KvTypes_allocate(capacity * sizeof(Item)));
    if (!grown) {
      KvTypes_free(bytes);
      return KRV_OUTOFMEMORY;
    }
    // Items move as plain bytes; their data blocks change hands without being copied, so only the
    // old array is freed.
    if (s->count) std::memcpy(grown, s->items, s->count * sizeof(Item));
    KvTypes_free(s->items);
    s->items = grown;
    s->capacity = capacity;
  }
  s->items[s->count++] = Item{id, size, bytes};
  return KRV_OK;
}

template <typename T>
T scalar(const KvDataPacket* p, uint32_t id) {
  // A missing item, or one whose size is not exactly that of T, reads as zero. Callers that must
  // tell a stored zero from no value ask the matching contains function.
  const Item* it = find(p, id);
  T value{};
  if (it && it->size == sizeof(T)) std::memcpy(&value, it->data, sizeof(T));
  return value;
}

template <typename T>
int setScalar(KvDataPacket* p, uint32_t id, T value) {
  return storeBytes(p, id, sizeof(T), &value);
}

KvVector* getVector(const KvDataPacket* p, uint32_t id, KvVector* out) {
  if (!out) return nullptr;
  const Item* it = find(p, id);
  // The value count comes from the byte size, so 24 bytes give three doubles. The cast relies on
  // data being a malloc block, which is aligned for doubles. Without an item, out keeps its
  // contents.
  if (it) KvVector_assign(out, it->size / sizeof(KvReal), reinterpret_cast<const KvReal*>(it->data));
  return out;
}

int setVector(KvDataPacket* p, uint32_t id, const KvVector* v) {
  if (!v) return KRV_NULLPTR;
  // An empty vector without storage is accepted and stored as an item of zero bytes.
  if (v->m_size && !v->m_data) return KRV_NULLPTR;
  return storeBytes(p, id, v->m_size * sizeof(KvReal), v->m_data);
}

// Quaternion product a * b.
KvQuaternion mul(const KvQuaternion& a, const KvQuaternion& b) {
  // The order of the factors matters: used as a rotation, a * b applies b first and then a.
  return KvQuaternion(a.m_w * b.m_w - a.m_x * b.m_x - a.m_y * b.m_y - a.m_z * b.m_z,
                      a.m_w * b.m_x + a.m_x * b.m_w + a.m_y * b.m_z - a.m_z * b.m_y,
                      a.m_w * b.m_y - a.m_x * b.m_z + a.m_y * b.m_w + a.m_z * b.m_x,
                      a.m_w * b.m_z + a.m_x * b.m_y - a.m_y * b.m_x + a.m_z * b.m_w);
}

// Rotation taking coordinates in ENU into the given system.
KvQuaternion fromEnu(uint32_t cs) {
  // Both the sine and cosine of 45 degrees, the half angle of a quarter turn; it also normalises
  // the axis (1, 1, 0) of the NED half turn.
  const double h = std::sqrt(0.5);
  // Any system other than NED and NWU is treated as ENU and gets the identity. ENU (1, 2, 3)
  // becomes (2, 1, -3) in NED and (2, -1, 3) in NWU.
  switch (cs & KDI_CoordSysMask) {
    case KDI_CoordSysNed: return KvQuaternion(0.0, h, h, 0.0);  // N = y, E = x, D = -z
    case KDI_CoordSysNwu: return KvQuaternion(h, 0.0, 0.0, -h);  // N = y, W = -x, U = z
    default: return KvQuaternion(1.0, 0.0, 0.0, 0.0);
  }
}

// For a unit quaternion the conjugate is the inverse rotation, which lets between go back to ENU
// before going on to the target system.
KvQuaternion conj(const KvQuaternion& q) { return KvQuaternion(q.m_w, -q.m_x, -q.m_y, -q.m_z); }

// Rotation taking coordinates in system `from` into system `to`.
KvQuaternion between(uint32_t from, uint32_t to) { return mul(fromEnu(to), conj(fromEnu(from))); }

// Computes q * v * conj(q) with the vector as a quaternion of zero real part; q must have unit
// length, or the result is scaled. The input is copied first, so in and out may be the same array.
void rotate(const KvQuaternion& q, const KvReal in[3], KvReal out[3]) {
  const KvQuaternion v(0.0, in[0], in[1], in[2]);
  const KvQuaternion r = mul(mul(q, v), conj(q));
  out[0] = r.m_x;
  out[1] = r.m_y;
  out[2] = r.m_z;
}

// Writes the matrix row by row, for a unit quaternion, such that matrix times column vector equals
// rotate. A quarter turn about z (w = z = 0.7071) gives the rows 0 -1 0, 1 0 0 and 0 0 1.
void toMatrix(const KvQuaternion& q, KvReal m[9]) {
  const double w = q.m_w, x = q.m_x, y = q.m_y, z = q.m_z;
  m[0] = 1 - 2 * (y * y + z * z);
  m[1] = 2 * (x * y - w * z);
  m[2] = 2 * (x * z + w * y);
  m[3] = 2 * (x * y + w * z);
  m[4] = 1 - 2 * (x * x + z * z);
  m[5] = 2 * (y * z - w * x);
  m[6] = 2 * (x * z - w * y);
  m[7] = 2 * (y * z + w * x);
  m[8] = 1 - 2 * (x * x + y * y);
}

// The inverse of toMatrix for a pure rotation matrix stored row by row. In each branch s is four
// times the component found from the diagonal, and the other three are divided by it.
KvQuaternion fromMatrix(const KvReal m[9]) {
  const double tr = m[0] + m[4] + m[8];
  KvQuaternion q;
  // A positive trace means w is large enough to divide by. The identity has trace 3, so s = 4 and
  // w = 1.
  if (tr > 0) {
    const double s = std::sqrt(tr + 1.0) * 2;
    q = KvQuaternion(0.25 * s, (m[7] - m[5]) / s, (m[2] - m[6]) / s, (m[3] - m[1]) / s);
  } else if (m[0] > m[4] && m[0] > m[8]) {
    // With a trace of zero or less, w may be zero, so the largest diagonal element picks the
    // divisor instead. A half turn about x has the diagonal 1, -1, -1: s = 4, x = 1 and w = 0.
    const double s = std::sqrt(1.0 + m[0] - m[4] - m[8]) * 2;
    q = KvQuaternion((m[7] - m[5]) / s, 0.25 * s, (m[1] + m[3]) / s, (m[2] + m[6]) / s);
  } else if (m[4] > m[8]) {
    const double s = std::sqrt(1.0 + m[4] - m[0] - m[8]) * 2;
    q = KvQuaternion((m[2] - m[6]) / s, (m[1] + m[3]) / s, 0.25 * s, (m[5] + m[7]) / s);
  } else {
    const double s = std::sqrt(1.0 + m[8] - m[0] - m[4]) * 2;
    q = KvQuaternion((m[3] - m[1]) / s, (m[2] + m[6]) / s, (m[5] + m[7]) / s, 0.25 * s);
  }
  // q and -q are the same rotation; the one with w not negative is chosen.
  if (q.m_w < 0) q = KvQuaternion(-q.m_w, -q.m_x, -q.m_y, -q.m_z);
  return q;
}

bool storedQuaternion(const KvDataPacket* p, uint32_t id, KvQuaternion* q, uint32_t* stored) {
  const Item* it = find(p, id);
  // An item of another size is treated as absent, and both outputs stay untouched.
  if (!it || it->size != 4 * sizeof(KvReal)) return false;
  KvReal v[4];
  std::memcpy(v, it->data, sizeof(v));
  *q = KvQuaternion(v[0], v[1], v[2], v[3]);
  // The full id tells the caller which coordinate system the values are in.
  if (stored) *stored = it->id;
  return true;
}

int setQuaternion(KvDataPacket* p, uint32_t id, const KvQuaternion& q) {
  // The stored order is w, x, y, z; storedQuaternion reads it back the same way.
  const KvReal v[4] = {q.m_w, q.m_x, q.m_y, q.m_z};
  return storeBytes(p, id, sizeof(v), v);
}

}  // namespace

int KvDataPacket_construct(KvDataPacket* p) {
  if (!p) return KRV_NULLPTR;
  // The record is taken as raw memory: a list it already holds would not be freed, so an existing
  // packet must be destructed first.
  p->d = nullptr;
  p->m_deviceId = KvDeviceId();
  p->m_packetId = 0;
  p->m_toa = 0;
  p->m_flags = 0;
  return KRV_OK;
}

int KvDataPacket_copyConstruct(KvDataPacket* p, const KvDataPacket* source) {
  if (!p) return KRV_NULLPTR;
  // Makes the target a valid empty packet first, because copy reads its flags and frees its list.
  // It stays valid even when the copy fails.
  KvDataPacket_construct(p);
  return KvDataPacket_copy(p, source);
}

int KvDataPacket_copy(KvDataPacket* p, const KvDataPacket* source) {
  if (!p || !source) return KRV_NULLPTR;
  if (p == source) return KRV_OK;
  if (retired(p)) return KRV_INVALIDOPERATION;
  // The old items go before the source is examined further, so a retired source leaves the target
  // without items.
  KvDataPacket_clear(p);
  if (retired(source)) return KRV_INVALIDOPERATION;
  // The flags are not taken over; they describe the target itself.
  p->m_deviceId = source->m_deviceId;
  p->m_packetId = source->m_packetId;
  p->m_toa = source->m_toa;
  if (!source->d) return KRV_OK;
  for (KvSize i = 0; i < source->d->count; ++i) {
    const Item& it = source->d->items[i];
    if (int r = storeBytes(p, it.id, it.size, it.data)) {
      // A partial copy is not kept: the items are dropped, while the device id, packet id and
      // arrival fields already hold the source's values.
      KvDataPacket_clear(p);
      return r;
    }
  }
  return KRV_OK;
}

void KvDataPacket_destruct(KvDataPacket* p) {
  if (!p) return;
  freeStore(p->d);
  // Lets a second destruct, or a later store, find an empty packet instead of a freed list.
  p->d = nullptr;
}

void KvDataPacket_retire(KvDataPacket* p) {
  if (!p) return;
  KvDataPacket_destruct(p);
  p->m_deviceId = KvDeviceId();
  p->m_packetId = 0;
  p->m_toa = 0;
  // Set last and kept by clear, so storeBytes and copies into this packet fail until it is
  // constructed again.
  p->m_flags |= KDPF_Retired;
}

int KvDataPacket_isRetired(const KvDataPacket* p) { return p && (p->m_flags & KDPF_Retired) ? 1 : 0; }

// Drops the items only; the device id, packet id, m_toa and flags stay.
void KvDataPacket_clear(KvDataPacket* p) {
  if (!p) return;
  freeStore(p->d);
  p->d = nullptr;
}

KvSize KvDataPacket_itemCount(const KvDataPacket* p) { return p && p->d ? p->d->count : 0; }

int KvDataPacket_contains(const KvDataPacket* p, KvDataIdentifier id) { return find(p, id) ? 1 : 0; }

// Returns the packet's own bytes, valid until that item is replaced or removed or the packet is
// emptied. An item of zero bytes still gives a non-null pointer, which sets it apart from a
// missing one.
const void* KvDataPacket_item(const KvDataPacket* p, KvDataIdentifier id, KvSize* size) {
  const Item* it = find(p, id);
  if (size) *size = it ? it->size : 0;
  return it ? it->data : nullptr;
}

// Returns the id as it was stored, so a caller can pass a bare type and learn the coordinate
// system bits that came with it.
KvDataIdentifier KvDataPacket_storedIdentifier(const KvDataPacket* p, KvDataIdentifier id) {
  const Item* it = find(p, id);
  return it ? static_cast<KvDataIdentifier>(it->id) : KDI_None;
}

int KvDataPacket_setItem(KvDataPacket* p, KvDataIdentifier id, KvSize size, const void* data) {
  return storeBytes(p, id, size, data);
}

int KvDataPacket_removeItem(KvDataPacket* p, KvDataIdentifier id) {
  Item* it = find(p, id);
  if (!it) return KRV_NOTFOUND;
  KvTypes_free(it->data);
  KvDataPacketPrivate* s = p->d;
  const KvSize index = static_cast<KvSize>(it - s->items);
  // Closes the gap so that insertion order is kept: removing index 1 of 4 moves two items down.
  // Capacity is unchanged.
  std::memmove(s->items + index, s->items + index + 1, (s->count - index - 1) * sizeof(Item));
  --s->count;
  return KRV_OK;
}

int KvDataPacket_containsSampleTimeFine(const KvDataPacket* p) { return KvDataPacket_contains(p, KDI_SampleTimeFine); }
uint32_t KvDataPacket_sampleTimeFine(const KvDataPacket* p) { return scalar<uint32_t>(p, KDI_SampleTimeFine); }
int KvDataPacket_setSampleTimeFine(KvDataPacket* p, uint32_t t) { return setScalar(p, KDI_SampleTimeFine, t); }
int KvDataPacket_containsSampleTimeCoarse(const KvDataPacket* p) {
  return KvDataPacket_contains(p, KDI_SampleTimeCoarse);
}
uint32_t KvDataPacket_sampleTimeCoarse(const KvDataPacket* p) { return scalar<uint32_t>(p, KDI_SampleTimeCoarse); }
int KvDataPacket_setSampleTimeCoarse(KvDataPacket* p, uint32_t t) { return setScalar(p, KDI_SampleTimeCoarse, t); }
int KvDataPacket_containsPacketCounter(const KvDataPacket* p) { return KvDataPacket_contains(p, KDI_PacketCounter); }
// Reads exactly two bytes: a counter stored through setItem with four bytes would read as 0.
uint16_t KvDataPacket_packetCounter(const KvDataPacket* p) { return scalar<uint16_t>(p, KDI_PacketCounter); }
int KvDataPacket_setPacketCounter(KvDataPacket* p, uint16_t c) { return setScalar(p, KDI_PacketCounter, c); }
int KvDataPacket_containsStatus(const KvDataPacket* p) { return KvDataPacket_contains(p, KDI_StatusWord); }
uint32_t KvDataPacket_status(const KvDataPacket* p) { return scalar<uint32_t>(p, KDI_StatusWord); }
int KvDataPacket_setStatus(KvDataPacket* p, uint32_t s) { return setScalar(p, KDI_StatusWord, s); }

int KvDataPacket_containsCalibratedAcceleration(const KvDataPacket* p) {
  return KvDataPacket_contains(p, KDI_Acceleration);
}
int KvDataPacket_containsCalibratedGyroscopeData(const KvDataPacket* p) {
  return KvDataPacket_contains(p, KDI_RateOfTurn);
}
int KvDataPacket_containsCalibratedMagneticField(const KvDataPacket* p) {
  return KvDataPacket_contains(p, KDI_MagneticField);
}
// True only when all three parts are present; their sizes are not looked at.
int KvDataPacket_containsCalibratedData(const KvDataPacket* p) {
  return KvDataPacket_containsCalibratedAcceleration(p) && KvDataPacket_containsCalibratedGyroscopeData(p) &&
                 KvDataPacket_containsCalibratedMagneticField(p)
             ? 1
             : 0;
}

KvCalibratedData* KvDataPacket_calibratedData(const KvDataPacket* p, KvCalibratedData* out) {
  if (!out) return nullptr;
  // Each member keeps its three-value storage: only items of exactly three values are taken.
  const struct {
    uint32_t id;
    KvVector3* target;
  } parts[] = {{KDI_Acceleration, &out->m_acc}, {KDI_RateOfTurn, &out->m_gyr}, {KDI_MagneticField, &out->m_mag}};
  for (const auto& part : parts) {
    const Item* it = find(p, part.id);
    // A part that is missing or of another size leaves its member as the caller had it.
    if (it && it->size == 3 * sizeof(KvReal)) std::memcpy(part.target->m_storage, it->data, it->size);
  }
  return out;
}

int KvDataPacket_setCalibratedData(KvDataPacket* p, const KvCalibratedData* data) {
  if (!data) return KRV_NULLPTR;
  // Stops at the first part that cannot be stored; parts written before it remain in the packet.
  if (int r = setVector(p, KDI_Acceleration, &data->m_acc)) return r;
  if (int r = setVector(p, KDI_RateOfTurn, &data->m_gyr)) return r;
  return setVector(p, KDI_MagneticField, &data->m_mag);
}

// Defines a getter and setter pair for an item handled as a plain vector: any number of values is
// accepted, and no coordinate conversion takes place.
#define KV_VECTOR_ITEM(getter, setter, id)                                                          \
  KvVector* KvDataPacket_##getter(const KvDataPacket* p, KvVector* out) { return getVector(p, id, out); } \
  int KvDataPacket_##setter(KvDataPacket* p, const KvVector* v) { return setVector(p, id, v); }

KV_VECTOR_ITEM(calibratedAcceleration, setCalibratedAcceleration, KDI_Acceleration)
KV_VECTOR_ITEM(calibratedGyroscopeData, setCalibratedGyroscopeData, KDI_RateOfTurn)
KV_VECTOR_ITEM(calibratedMagneticField, setCalibratedMagneticField, KDI_MagneticField)
KV_VECTOR_ITEM(correctedMagneticField, setCorrectedMagneticField, KDI_CorrectedMagneticField)
KV_VECTOR_ITEM(freeAcceleration, setFreeAcceleration, KDI_FreeAcceleration)
KV_VECTOR_ITEM(velocityIncrement, setVelocityIncrement, KDI_DeltaV)
KV_VECTOR_ITEM(positionLLA, setPositionLLA, KDI_PositionLLA)
KV_VECTOR_ITEM(latitudeLongitude, setLatitudeLongitude, KDI_LatLon)
KV_VECTOR_ITEM(accelerationHR, setAccelerationHR, KDI_AccelerationHR)
KV_VECTOR_ITEM(rateOfTurnHR, setRateOfTurnHR, KDI_RateOfTurnHR)
KV_VECTOR_ITEM(rawAccelerationConverted, setRawAccelerationConverted, KDI_RawAccConverted)
KV_VECTOR_ITEM(rawGyroscopeDataConverted, setRawGyroscopeDataConverted, KDI_RawGyrConverted)
KV_VECTOR_ITEM(rawGyroscopeTemperatureDataConverted, setRawGyroscopeTemperatureDataConverted,
               KDI_RawGyrTempConverted)
KV_VECTOR_ITEM(rawMagneticFieldConverted, setRawMagneticFieldConverted, KDI_RawMagConverted)

#undef KV_VECTOR_ITEM

int KvDataPacket_containsOrientation(const KvDataPacket* p) { return KvDataPacket_contains(p, KDI_Quaternion); }

KvDataIdentifier KvDataPacket_coordinateSystemOrientation(const KvDataPacket* p) {
  return static_cast<KvDataIdentifier>(KvDataPacket_storedIdentifier(p, KDI_Quaternion) & KDI_CoordSysMask);
}

KvQuaternion* KvDataPacket_orientationQuaternion(const KvDataPacket* p, KvQuaternion* out,
                                                 KvDataIdentifier coordinateSystem) {
  if (!out) return nullptr;
  KvQuaternion q;
  uint32_t stored = 0;
  if (!storedQuaternion(p, KDI_Quaternion, &q, &stored)) return out;
  // Multiplying from the left turns the result of the stored rotation into the requested system.
  // An identity stored as ENU and read as NED gives (0, 0.7071, 0.7071, 0). When the systems
  // agree, the stored values are returned unrounded.
  if ((stored & KDI_CoordSysMask) != (coordinateSystem & KDI_CoordSysMask))
    q = mul(between(stored, coordinateSystem), q);
  *out = q;
  return out;
}

KvMatrix* KvDataPacket_orientationMatrix(const KvDataPacket* p, KvMatrix* out, KvDataIdentifier coordinateSystem) {
  if (!out) return nullptr;
  // Without an orientation the caller's matrix is left alone.
  if (!KvDataPacket_containsOrientation(p)) return out;
  KvQuaternion q;
  KvDataPacket_orientationQuaternion(p, &q, coordinateSystem);
  KvReal m[9];
  toMatrix(q, m);
  KvMatrix_assign(out, 3, 3, 3, m, 0);
  return out;
}

int KvDataPacket_setOrientationQuaternion(KvDataPacket* p, const KvQuaternion* q, KvDataIdentifier coordinateSystem) {
  if (!q) return KRV_NULLPTR;
  // Only the coordinate system bits of the argument are used. As lookups ignore them, a packet
  // holds one orientation, and setting it in another system replaces it.
  return setQuaternion(p, KDI_Quaternion | (coordinateSystem & KDI_CoordSysMask), *q);
}

int KvDataPacket_setOrientationMatrix(KvDataPacket* p, const KvMatrix* m, KvDataIdentifier coordinateSystem) {
  if (!m || !m->m_data) return KRV_NULLPTR;
  if (m->m_rows != 3 || m->m_cols != 3) return KRV_INVALIDPARAM;
  KvReal r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[3 * i + j] = m->m_data[i * m->m_stride + j];
  return setQuaternion(p, KDI_Quaternion | (coordinateSystem & KDI_CoordSysMask), fromMatrix(r));
}

int KvDataPacket_containsVelocity(const KvDataPacket* p) { return KvDataPacket_contains(p, KDI_VelocityXYZ); }

KvDataIdentifier KvDataPacket_coordinateSystemVelocity(const KvDataPacket* p) {
  return static_cast<KvDataIdentifier>(KvDataPacket_storedIdentifier(p, KDI_VelocityXYZ) & KDI_CoordSysMask);
}

KvVector* KvDataPacket_velocity(const KvDataPacket* p, KvVector* out, KvDataIdentifier coordinateSystem) {
  if (!out) return nullptr;
  const Item* it = find(p, KDI_VelocityXYZ);
  if (!it) return out;
  // Only three values can be rotated; any other count is returned as stored, without conversion.
  if (it->size != 3 * sizeof(KvReal)) return getVector(p, KDI_VelocityXYZ, out);
  KvReal v[3], r[3];
  std::memcpy(v, it->data, sizeof(v));
  // The stored id supplies the source system: (1, 2, 3) kept as NED and read as ENU becomes (2, 1,
  // -3).
  rotate(between(it->id, coordinateSystem), v, r);
  KvVector_assign(out, 3, r);
  return out;
}

int KvDataPacket_setVelocity(KvDataPacket* p, const KvVector* v, KvDataIdentifier coordinateSystem) {
  return setVector(p, KDI_VelocityXYZ | (coordinateSystem & KDI_CoordSysMask), v);
}

int KvDataPacket_containsOrientationIncrement(const KvDataPacket* p) { return KvDataPacket_contains(p, KDI_DeltaQ); }

KvQuaternion* KvDataPacket_orientationIncrement(const KvDataPacket* p, KvQuaternion* out) {
  if (!out) return nullptr;
  // No system is asked for, because an increment is returned as stored; out stays unchanged if
  // there is none.
  storedQuaternion(p, KDI_DeltaQ, out, nullptr);
  return out;
}

int KvDataPacket_setOrientationIncrement(KvDataPacket* p, const KvQuaternion* q) {
  if (!q) return KRV_NULLPTR;
  return setQuaternion(p, KDI_DeltaQ, *q);
}

// This and the altitude getters return 0.0 for a missing item, which is also a possible reading.
KvReal KvDataPacket_temperature(const KvDataPacket* p) { return scalar<KvReal>(p, KDI_Temperature); }
int KvDataPacket_setTemperature(KvDataPacket* p, KvReal value) { return setScalar(p, KDI_Temperature, value); }
KvReal KvDataPacket_altitude(const KvDataPacket* p) { return scalar<KvReal>(p, KDI_AltitudeEllipsoid); }
int KvDataPacket_setAltitude(KvDataPacket* p, KvReal value) { return setScalar(p, KDI_AltitudeEllipsoid, value); }
KvReal KvDataPacket_altitudeMsl(const KvDataPacket* p) { return scalar<KvReal>(p, KDI_AltitudeMsl); }
int KvDataPacket_setAltitudeMsl(KvDataPacket* p, KvReal value) { return setScalar(p, KDI_AltitudeMsl, value); }

// Without item functions, the array code zero-fills new items, copies and compares them as bytes
// and destructs nothing, so the array does not own the packets its items refer to.
const KvArrayDescriptor g_kvDataPacketPtrArrayDescriptor = {sizeof(KvDataPacketPtr), nullptr, nullptr, nullptr,
                                                            nullptr, "KvDataPacketPtrArray"};
