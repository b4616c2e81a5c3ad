// Snapshot records and the packet items that carry them: cumulative orientation and velocity of
// wireless, full and glove snapshots, and what the packet processor derives from them (interval
// data, frame range, pressure, the device id a snapshot named).
#pragma once

#include <cstdint>

#include "kvtypes/kvdatapacket.h"
#include "kvtypes/kvdeviceid.h"
#include "kvtypes/kvsensordata.h"

enum KvSnapshotType : int {
  ST_Full = 0,   ///< four 32-bit orientation components
  ST_Selvo = 1   ///< wireless: three orientation components, the largest one omitted
};

enum KvHandId : int {
  KHI_LeftHand = 0,
  KHI_RightHand = 1,
  KHI_Unknown = 2
};

/// Cumulative state of one device at one frame. Plain data: copied bytewise.
struct KvSnapshot {
  KvDeviceId m_deviceId;
  uint32_t m_frameNumber;
  uint64_t m_timestamp;
  int32_t m_iQ[4];   ///< raw orientation components
  int64_t m_iV[3];   ///< integrated velocity counts
  int32_t m_mag[3];  ///< magnetic field counts
  int32_t m_baro;    ///< pressure as measured
  uint16_t m_status;
  uint8_t m_accClippingCounter;
  uint8_t m_gyrClippingCounter;
  KvSnapshotType m_type;

  KvSnapshot()
      : m_deviceId(), m_frameNumber(0), m_timestamp(0), m_iQ{0, 0, 0, 0}, m_iV{0, 0, 0}, m_mag{0, 0, 0},
        m_baro(0), m_status(0), m_accClippingCounter(0), m_gyrClippingCounter(0), m_type(ST_Full) {}
};

/// One glove frame as received: twelve segments of 31 raw bytes each.
struct KvGloveSnapshot {
  static const int SegmentCount = 12;
  static const int SegmentSize = 31;
  uint32_t m_frameNumber;
  uint16_t m_validSampleFlags;
  uint8_t m_padding;
  uint8_t m_segments[12][31];

  KvGloveSnapshot() : m_frameNumber(0), m_validSampleFlags(0), m_padding(0), m_segments{} {}
};

/// The frames an interval item covers: from the previous snapshot's frame to this one's.
struct KvFrameRange {
  int32_t m_first;
  int32_t m_last;

  KvFrameRange() : m_first(0), m_last(0) {}
  KvFrameRange(int32_t first, int32_t last) : m_first(first), m_last(last) {}
  /// Frames from first to last, both included; counted forward across a wrap of the counter.
  uint32_t count() const { return static_cast<uint32_t>(m_last) - static_cast<uint32_t>(m_first) + 1u; }
};

struct KvPressure {
  double m_pressure;
  uint8_t m_pressureAge;

  KvPressure() : m_pressure(0.0), m_pressureAge(0) {}
  KvPressure(double pressure, uint8_t age) : m_pressure(pressure), m_pressureAge(age) {}
};

// Snapshots. Getters fill out and return it (null only for a null out); an absent item leaves out
// unchanged. Setters return a result code.
KVTYPES_API int KvDataPacket_containsSelvoSnapshot(const KvDataPacket* p);
/// *retransmission (when not null) receives non-zero for a retransmitted snapshot.
KVTYPES_API KvSnapshot* KvDataPacket_selvoSnapshot(const KvDataPacket* p, KvSnapshot* out, int* retransmission);
KVTYPES_API int KvDataPacket_setSelvoSnapshot(KvDataPacket* p, const KvSnapshot* s, int retransmission);
KVTYPES_API int KvDataPacket_containsFullSnapshot(const KvDataPacket* p);
KVTYPES_API KvSnapshot* KvDataPacket_fullSnapshot(const KvDataPacket* p, KvSnapshot* out);
KVTYPES_API int KvDataPacket_setFullSnapshot(KvDataPacket* p, const KvSnapshot* s);
KVTYPES_API int KvDataPacket_containsGloveSnapshot(const KvDataPacket* p, KvHandId hand);
KVTYPES_API KvGloveSnapshot* KvDataPacket_gloveSnapshot(const KvDataPacket* p, KvGloveSnapshot* out, KvHandId hand);
KVTYPES_API int KvDataPacket_setGloveSnapshot(KvDataPacket* p, const KvGloveSnapshot* g, KvHandId hand);

// Interval data. A failed setSdiData or setGloveData leaves the packet without that item.
/// Non-zero when the packet holds both an orientation increment and a velocity increment.
KVTYPES_API int KvDataPacket_containsSdiData(const KvDataPacket* p);
KVTYPES_API KvSdiData* KvDataPacket_sdiData(const KvDataPacket* p, KvSdiData* out);
KVTYPES_API int KvDataPacket_setSdiData(KvDataPacket* p, const KvSdiData* data);
KVTYPES_API int KvDataPacket_containsGloveData(const KvDataPacket* p, KvHandId hand);
KVTYPES_API KvGloveData* KvDataPacket_gloveData(const KvDataPacket* p, KvGloveData* out, KvHandId hand);
KVTYPES_API int KvDataPacket_setGloveData(KvDataPacket* p, const KvGloveData* data, KvHandId hand);
KVTYPES_API int KvDataPacket_containsFrameRange(const KvDataPacket* p);
KVTYPES_API KvFrameRange* KvDataPacket_frameRange(const KvDataPacket* p, KvFrameRange* out);
KVTYPES_API int KvDataPacket_setFrameRange(KvDataPacket* p, const KvFrameRange* range);
KVTYPES_API int KvDataPacket_containsPressure(const KvDataPacket* p);
KVTYPES_API KvPressure* KvDataPacket_pressure(const KvDataPacket* p, KvPressure* out);
KVTYPES_API int KvDataPacket_setPressure(KvDataPacket* p, const KvPressure* pressure);
KVTYPES_API int KvDataPacket_containsStoredDeviceId(const KvDataPacket* p);
KVTYPES_API KvDeviceId* KvDataPacket_storedDeviceId(const KvDataPacket* p, KvDeviceId* out);
KVTYPES_API int KvDataPacket_setStoredDeviceId(KvDataPacket* p, const KvDeviceId* id);
