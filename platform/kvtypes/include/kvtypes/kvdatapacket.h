// Data packet: the measurement items of one sample of one device, keyed by data identifier.
//
// Items live in a private store reached only through the KvDataPacket_ functions, so new kinds
// of items (snapshots, strapdown-integration data, status) are added without changing the record.
// A packet may be retired by its owner (a library handing it to a callback, for example): a
// retired packet holds nothing, its setters refuse, and its C++ members throw std::logic_error,
// so a pointer kept beyond its owner's promise is caught instead of read as data.
#pragma once

#include <stdexcept>

#include "kvtypes/kvarray.h"
#include "kvtypes/kvcalibrateddata.h"
#include "kvtypes/kvdeviceid.h"
#include "kvtypes/kvmatrix.h"
#include "kvtypes/kvquaternion.h"
#include "kvtypes/kvvector.h"

/// Item identifiers. The low four bits carry the coordinate system of orientation and velocity
/// items (KDI_CoordSys...); the rest names the item type.
enum KvDataIdentifier : int {
  KDI_None = 0x0000,
  KDI_TypeMask = 0xFFF0,
  KDI_CoordSysMask = 0x000C,
  KDI_CoordSysEnu = 0x0000,
  KDI_CoordSysNed = 0x0004,
  KDI_CoordSysNwu = 0x0008,

  KDI_Temperature = 0x0810,
  KDI_PacketCounter = 0x1020,
  KDI_SampleTimeFine = 0x1060,
  KDI_SampleTimeCoarse = 0x1070,
  KDI_Quaternion = 0x2010,
  KDI_RotationMatrix = 0x2020,
  KDI_DeltaV = 0x4010,
  KDI_Acceleration = 0x4020,
  KDI_FreeAcceleration = 0x4030,
  KDI_AccelerationHR = 0x4040,
  KDI_AltitudeMsl = 0x5010,
  KDI_AltitudeEllipsoid = 0x5020,
  KDI_LatLon = 0x5040,
  KDI_PositionLLA = 0x5050,
  KDI_RateOfTurn = 0x8020,
  KDI_DeltaQ = 0x8030,
  KDI_RateOfTurnHR = 0x8040,
  KDI_RawAccConverted = 0xA010,
  KDI_RawGyrConverted = 0xA020,
  KDI_RawGyrTempConverted = 0xA030,
  KDI_RawMagConverted = 0xA040,
  KDI_MagneticField = 0xC020,
  KDI_CorrectedMagneticField = 0xC030,
  KDI_VelocityXYZ = 0xD010,
  KDI_StatusWord = 0xE020,

  // Items of the packet processor (kvsnapshot.h).
  KDI_BaroPressure = 0x3010,
  KDI_SelvoSnapshot = 0xC810,
  KDI_FullSnapshot = 0xC820,
  KDI_GloveSnapshotLeft = 0xC830,
  KDI_GloveSnapshotRight = 0xC840,
  KDI_GloveDataLeft = 0xC850,
  KDI_GloveDataRight = 0xC860,
  KDI_FrameRange = 0xFF10,
  KDI_StoredDeviceId = 0xFF20
};

/// Flags of the packet record itself.
enum KvDataPacketFlag : int {
  KDPF_Retired = 1  ///< the owner ended the packet's validity; it holds nothing any more
};

struct KvDataPacket;
struct KvDataPacketPrivate;

// Lifetime. Construction functions expect a zero-filled or destructed record.
KVTYPES_API int KvDataPacket_construct(KvDataPacket* p);
KVTYPES_API int KvDataPacket_copyConstruct(KvDataPacket* p, const KvDataPacket* source);
/// p becomes a copy of source (a retired source gives an empty packet and KRV_INVALIDOPERATION).
KVTYPES_API int KvDataPacket_copy(KvDataPacket* p, const KvDataPacket* source);
KVTYPES_API void KvDataPacket_destruct(KvDataPacket* p);
/// Frees the items and marks the packet retired (see above).
KVTYPES_API void KvDataPacket_retire(KvDataPacket* p);
KVTYPES_API int KvDataPacket_isRetired(const KvDataPacket* p);
KVTYPES_API void KvDataPacket_clear(KvDataPacket* p);

// Generic item store: any identifier, any bytes. Lookups match the type part of the identifier.
KVTYPES_API KvSize KvDataPacket_itemCount(const KvDataPacket* p);
KVTYPES_API int KvDataPacket_contains(const KvDataPacket* p, KvDataIdentifier id);
/// The stored item's bytes (size in *size when not null), or null when absent.
KVTYPES_API const void* KvDataPacket_item(const KvDataPacket* p, KvDataIdentifier id, KvSize* size);
/// The full identifier (coordinate-system bits included) under which the item is stored, or KDI_None.
KVTYPES_API KvDataIdentifier KvDataPacket_storedIdentifier(const KvDataPacket* p, KvDataIdentifier id);
/// Stores (or replaces) an item; KRV_OUTOFMEMORY leaves the packet as it was.
KVTYPES_API int KvDataPacket_setItem(KvDataPacket* p, KvDataIdentifier id, KvSize size, const void* data);
KVTYPES_API int KvDataPacket_removeItem(KvDataPacket* p, KvDataIdentifier id);

// Typed items. Getters fill the caller's out record and return it; an absent item leaves it
// unchanged. They return null only for a null out record.
KVTYPES_API int KvDataPacket_containsSampleTimeFine(const KvDataPacket* p);
KVTYPES_API uint32_t KvDataPacket_sampleTimeFine(const KvDataPacket* p);
KVTYPES_API int KvDataPacket_setSampleTimeFine(KvDataPacket* p, uint32_t t);
KVTYPES_API int KvDataPacket_containsSampleTimeCoarse(const KvDataPacket* p);
KVTYPES_API uint32_t KvDataPacket_sampleTimeCoarse(const KvDataPacket* p);
KVTYPES_API int KvDataPacket_setSampleTimeCoarse(KvDataPacket* p, uint32_t t);
KVTYPES_API int KvDataPacket_containsPacketCounter(const KvDataPacket* p);
KVTYPES_API uint16_t KvDataPacket_packetCounter(const KvDataPacket* p);
KVTYPES_API int KvDataPacket_setPacketCounter(KvDataPacket* p, uint16_t counter);
KVTYPES_API int KvDataPacket_containsStatus(const KvDataPacket* p);
KVTYPES_API uint32_t KvDataPacket_status(const KvDataPacket* p);
KVTYPES_API int KvDataPacket_setStatus(KvDataPacket* p, uint32_t status);

KVTYPES_API int KvDataPacket_containsCalibratedData(const KvDataPacket* p);
KVTYPES_API KvCalibratedData* KvDataPacket_calibratedData(const KvDataPacket* p, KvCalibratedData* out);
KVTYPES_API int KvDataPacket_setCalibratedData(KvDataPacket* p, const KvCalibratedData* data);
KVTYPES_API int KvDataPacket_containsCalibratedAcceleration(const KvDataPacket* p);
KVTYPES_API int KvDataPacket_containsCalibratedGyroscopeData(const KvDataPacket* p);
KVTYPES_API int KvDataPacket_containsCalibratedMagneticField(const KvDataPacket* p);

// Vector items (any number of values; the usual count is 3).
KVTYPES_API KvVector* KvDataPacket_calibratedAcceleration(const KvDataPacket* p, KvVector* out);
KVTYPES_API KvVector* KvDataPacket_calibratedGyroscopeData(const KvDataPacket* p, KvVector* out);
KVTYPES_API KvVector* KvDataPacket_calibratedMagneticField(const KvDataPacket* p, KvVector* out);
KVTYPES_API KvVector* KvDataPacket_correctedMagneticField(const KvDataPacket* p, KvVector* out);
KVTYPES_API KvVector* KvDataPacket_freeAcceleration(const KvDataPacket* p, KvVector* out);
KVTYPES_API KvVector* KvDataPacket_velocityIncrement(const KvDataPacket* p, KvVector* out);
KVTYPES_API KvVector* KvDataPacket_positionLLA(const KvDataPacket* p, KvVector* out);
KVTYPES_API KvVector* KvDataPacket_latitudeLongitude(const KvDataPacket* p, KvVector* out);
KVTYPES_API KvVector* KvDataPacket_accelerationHR(const KvDataPacket* p, KvVector* out);
KVTYPES_API KvVector* KvDataPacket_rateOfTurnHR(const KvDataPacket* p, KvVector* out);
KVTYPES_API KvVector* KvDataPacket_rawAccelerationConverted(const KvDataPacket* p, KvVector* out);
KVTYPES_API KvVector* KvDataPacket_rawGyroscopeDataConverted(const KvDataPacket* p, KvVector* out);
KVTYPES_API KvVector* KvDataPacket_rawGyroscopeTemperatureDataConverted(const KvDataPacket* p, KvVector* out);
KVTYPES_API KvVector* KvDataPacket_rawMagneticFieldConverted(const KvDataPacket* p, KvVector* out);
KVTYPES_API int KvDataPacket_setCalibratedAcceleration(KvDataPacket* p, const KvVector* v);
KVTYPES_API int KvDataPacket_setCalibratedGyroscopeData(KvDataPacket* p, const KvVector* v);
KVTYPES_API int KvDataPacket_setCalibratedMagneticField(KvDataPacket* p, const KvVector* v);
KVTYPES_API int KvDataPacket_setCorrectedMagneticField(KvDataPacket* p, const KvVector* v);
KVTYPES_API int KvDataPacket_setFreeAcceleration(KvDataPacket* p, const KvVector* v);
KVTYPES_API int KvDataPacket_setVelocityIncrement(KvDataPacket* p, const KvVector* v);
KVTYPES_API int KvDataPacket_setPositionLLA(KvDataPacket* p, const KvVector* v);
KVTYPES_API int KvDataPacket_setLatitudeLongitude(KvDataPacket* p, const KvVector* v);
KVTYPES_API int KvDataPacket_setAccelerationHR(KvDataPacket* p, const KvVector* v);
KVTYPES_API int KvDataPacket_setRateOfTurnHR(KvDataPacket* p, const KvVector* v);
KVTYPES_API int KvDataPacket_setRawAccelerationConverted(KvDataPacket* p, const KvVector* v);
KVTYPES_API int KvDataPacket_setRawGyroscopeDataConverted(KvDataPacket* p, const KvVector* v);
KVTYPES_API int KvDataPacket_setRawGyroscopeTemperatureDataConverted(KvDataPacket* p, const KvVector* v);
KVTYPES_API int KvDataPacket_setRawMagneticFieldConverted(KvDataPacket* p, const KvVector* v);

// Orientation and velocity, stored in one coordinate system and converted on read.
KVTYPES_API int KvDataPacket_containsOrientation(const KvDataPacket* p);
KVTYPES_API KvDataIdentifier KvDataPacket_coordinateSystemOrientation(const KvDataPacket* p);
KVTYPES_API KvQuaternion* KvDataPacket_orientationQuaternion(const KvDataPacket* p, KvQuaternion* out,
                                                            KvDataIdentifier coordinateSystem);
KVTYPES_API KvMatrix* KvDataPacket_orientationMatrix(const KvDataPacket* p, KvMatrix* out,
                                                    KvDataIdentifier coordinateSystem);
KVTYPES_API int KvDataPacket_setOrientationQuaternion(KvDataPacket* p, const KvQuaternion* q,
                                                      KvDataIdentifier coordinateSystem);
/// A 3x3 rotation matrix, stored as its quaternion.
KVTYPES_API int KvDataPacket_setOrientationMatrix(KvDataPacket* p, const KvMatrix* m,
                                                  KvDataIdentifier coordinateSystem);
KVTYPES_API int KvDataPacket_containsVelocity(const KvDataPacket* p);
KVTYPES_API KvDataIdentifier KvDataPacket_coordinateSystemVelocity(const KvDataPacket* p);
KVTYPES_API KvVector* KvDataPacket_velocity(const KvDataPacket* p, KvVector* out, KvDataIdentifier coordinateSystem);
KVTYPES_API int KvDataPacket_setVelocity(KvDataPacket* p, const KvVector* v, KvDataIdentifier coordinateSystem);
KVTYPES_API int KvDataPacket_containsOrientationIncrement(const KvDataPacket* p);
KVTYPES_API KvQuaternion* KvDataPacket_orientationIncrement(const KvDataPacket* p, KvQuaternion* out);
KVTYPES_API int KvDataPacket_setOrientationIncrement(KvDataPacket* p, const KvQuaternion* q);

// Scalars (0 when absent).
KVTYPES_API KvReal KvDataPacket_temperature(const KvDataPacket* p);
KVTYPES_API int KvDataPacket_setTemperature(KvDataPacket* p, KvReal value);
KVTYPES_API KvReal KvDataPacket_altitude(const KvDataPacket* p);
KVTYPES_API int KvDataPacket_setAltitude(KvDataPacket* p, KvReal value);
KVTYPES_API KvReal KvDataPacket_altitudeMsl(const KvDataPacket* p);
KVTYPES_API int KvDataPacket_setAltitudeMsl(KvDataPacket* p, KvReal value);

struct KvDataPacket {
  KvDataPacketPrivate* d;  ///< the item store; null while empty
  KvDeviceId m_deviceId;
  int64_t m_packetId;  ///< position in the device's stream, set by whoever produces packets
  int64_t m_toa;  ///< time of arrival in ms (KvTimeStamp_nowMs), 0 when unknown
  uint32_t m_flags;  ///< KvDataPacketFlag bits

  KvDataPacket() : d(nullptr), m_deviceId(), m_packetId(0), m_toa(0), m_flags(0) { KvDataPacket_construct(this); }
  /// Throws std::logic_error for a retired source and std::bad_alloc when the items could not be copied.
  KvDataPacket(const KvDataPacket& other) : d(nullptr), m_deviceId(), m_packetId(0), m_toa(0), m_flags(0) {
    other.checkValid();
    KvDataPacket_copyConstruct(this, &other);
    if (KvDataPacket_itemCount(this) != KvDataPacket_itemCount(&other)) throw std::bad_alloc();
  }
  KvDataPacket& operator=(const KvDataPacket& other) {
    if (this != &other) {
      other.checkValid();
      KvDataPacket_copy(this, &other);
      if (KvDataPacket_itemCount(this) != KvDataPacket_itemCount(&other)) throw std::bad_alloc();
    }
    return *this;
  }
  ~KvDataPacket() { KvDataPacket_destruct(this); }

  bool isRetired() const { return KvDataPacket_isRetired(this) != 0; }
  bool empty() const { return checkValid(), KvDataPacket_itemCount(this) == 0; }
  KvSize itemCount() const { return checkValid(), KvDataPacket_itemCount(this); }
  KvDeviceId deviceId() const { return checkValid(), m_deviceId; }
  void setDeviceId(const KvDeviceId& id) { m_deviceId = id; }
  int64_t packetId() const { return checkValid(), m_packetId; }
  void setPacketId(int64_t id) { m_packetId = id; }
  int64_t timeOfArrival() const { return checkValid(), m_toa; }
  void setTimeOfArrival(int64_t ms) { m_toa = ms; }

  bool containsSampleTimeFine() const { return checkValid(), KvDataPacket_containsSampleTimeFine(this) != 0; }
  uint32_t sampleTimeFine() const { return checkValid(), KvDataPacket_sampleTimeFine(this); }
  bool containsSampleTimeCoarse() const { return checkValid(), KvDataPacket_containsSampleTimeCoarse(this) != 0; }
  uint32_t sampleTimeCoarse() const { return checkValid(), KvDataPacket_sampleTimeCoarse(this); }
  bool containsPacketCounter() const { return checkValid(), KvDataPacket_containsPacketCounter(this) != 0; }
  uint16_t packetCounter() const { return checkValid(), KvDataPacket_packetCounter(this); }
  bool containsStatus() const { return checkValid(), KvDataPacket_containsStatus(this) != 0; }
  uint32_t status() const { return checkValid(), KvDataPacket_status(this); }
  bool containsCalibratedData() const { return checkValid(), KvDataPacket_containsCalibratedData(this) != 0; }
  /// A copy of the calibrated acceleration, rate of turn and magnetic field (zeros when absent).
  KvCalibratedData calibratedData() const {
    checkValid();
    KvCalibratedData out;
    KvDataPacket_calibratedData(this, &out);
    return out;
  }
  bool containsOrientation() const { return checkValid(), KvDataPacket_containsOrientation(this) != 0; }
  KvDataIdentifier coordinateSystemOrientation() const {
    return checkValid(), KvDataPacket_coordinateSystemOrientation(this);
  }
  bool containsVelocity() const { return checkValid(), KvDataPacket_containsVelocity(this) != 0; }
  KvDataIdentifier coordinateSystemVelocity() const { return checkValid(), KvDataPacket_coordinateSystemVelocity(this); }
  bool containsOrientationIncrement() const {
    return checkValid(), KvDataPacket_containsOrientationIncrement(this) != 0;
  }

 private:
  void checkValid() const {
    if (m_flags & KDPF_Retired) throw std::logic_error("KvDataPacket used after its owner released it; copy packets you keep");
  }
};

typedef KvDataPacket* KvDataPacketPtr;

KVTYPES_API const KvArrayDescriptor g_kvDataPacketPtrArrayDescriptor;

/// Pointers to packets; the array owns none of them.
class KvDataPacketPtrArray : public KvArrayImpl<KvDataPacketPtr, &g_kvDataPacketPtrArrayDescriptor, KvDataPacketPtrArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};
