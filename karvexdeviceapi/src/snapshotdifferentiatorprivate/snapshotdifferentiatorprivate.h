// State of a SnapshotDifferentiator: the previous snapshot of the stream and the sync lock.
#pragma once

#include <cstdint>

#include "kvtypes/kvquaternion.h"
#include "kvtypes/kvsnapshot.h"
#include "snapshotdifferentiatorprivate/synchistory.h"

// Holds the reference that the next snapshot is differenced against, with separate fields for
// packet and glove snapshots. process settles m_kind and calls one of the two other process
// methods, which reads the previous values and then overwrites them, so one object serves one
// stream.
class SnapshotDifferentiatorPrivate {
 public:
  enum Kind { Unknown = 0, Wireless = 1, Full = 2, Glove = 3 };

  SnapshotDifferentiatorPrivate(int wrapBits, int syncBit, bool resetOnGap);

  void process(KvDataPacket& packet);
  void processPacketSnapshot(KvDataPacket& packet, const KvSnapshot& s, bool retransmitted);
  void processGloveSnapshot(KvDataPacket& packet, const KvGloveSnapshot& g);

  struct GloveSegment {
    // Bytes of the previous snapshot's segment, from which its velocity and clipping counters are
    // read back.
    uint8_t raw[KvGloveSnapshot::SegmentSize] = {};
    KvQuaternion orientation;
    KvQuaternion previousOrientation;
  };

  bool m_havePrevious = false;
  // Leaves Unknown at the first recognised snapshot and is not changed by process after that.
  Kind m_kind = Unknown;
  uint32_t m_previousFrame = 0;
  int32_t m_previousRawOrientation[4] = {0, 0, 0, 0};
  int64_t m_previousVelocity[3] = {0, 0, 0};
  int32_t m_previousPressure = 0;
  uint8_t m_previousClipping[2] = {0, 0};
  KvQuaternion m_orientation;
  KvQuaternion m_previousOrientation;
  bool m_haveGlovePrevious = false;
  uint32_t m_glovePreviousFrame = 0;
  GloveSegment m_segments[KvGloveSnapshot::SegmentCount];
  KvHandId m_hand = KHI_Unknown;
  int m_syncBit;
  karvex::SyncHistory m_sync;
  // Cleared when the sync history fails; nothing in this class sets it again.
  bool m_enabled = true;
  bool m_tracking = true;
  // Half the counter's range, 2^(wrapBits + 15).
  int64_t m_wrapModulus;
  bool m_resetOnGap;

 private:
  void trackSync(const KvSnapshot& s);
  /// Velocity counts since the previous snapshot, corrected for one wrap of the counter.
  int64_t unwrap(int64_t current, int64_t previous) const;
};
