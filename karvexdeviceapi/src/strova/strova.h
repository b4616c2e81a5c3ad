// Per-device packet processor: decodes wireless snapshot payloads, numbers them with a running
// frame counter, and turns the differentiator's interval data into calibrated acceleration and
// rate of turn.
#pragma once

#include <cstdint>

#include "kvtypes/kvbasicarrays.h"
#include "kvtypes/kvdatapacket.h"
#include "snapshotdifferentiatorprivate/snapshotdifferentiator.h"

class Strova {
 public:
  /// Throws KvException for a sample rate that is not finite, not above zero, above 10,000 Hz or
  /// so low that a frame period no longer fits 32 bits, and for bad wrapBits or syncBit.
  Strova(int32_t wrapBits, int32_t syncBit, double sampleRate);
  Strova(const Strova&) = delete;
  Strova& operator=(const Strova&) = delete;
  virtual ~Strova();

  /// Stores the payload as the packet's wireless snapshot. A payload of fewer than 25 bytes or of
  /// 26 to 30 bytes is refused: false, and neither the packet nor the frame counter changes.
  virtual bool processBuffer(const KvByteArray& payload, KvDataPacket& packet);
  /// Differentiates the packet's snapshot and adds calibrated acceleration and rate when the
  /// packet has none. Throws KvException when the interval data give no finite result.
  virtual bool processPacket(KvDataPacket& packet);

  uint32_t framePeriod() const { return m_period; }

  static const int MinimumPayload = 25;
  static const int PayloadWithField = 31;

 private:
  SnapshotDifferentiator m_differentiator;
  double m_sampleRate;
  uint32_t m_period;  ///< ticks of 100 us per frame
  uint32_t m_lastSampleTimeFine = 0;
  bool m_haveSampleTime = false;
  uint32_t m_frameCounter = 0;
};
