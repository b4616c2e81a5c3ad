// Turns consecutive cumulative snapshots of one device (wireless, full or glove) into interval
// data: orientation and velocity increments, magnetic field, pressure and a status word.
#pragma once

#include <memory>

#include "kvtypes/kvdatapacket.h"

class SnapshotDifferentiatorPrivate;

class SnapshotDifferentiator {
 public:
  /// wrapBits sets the wrap of the velocity counters (16 for 32-bit counters with 16 fraction
  /// bits), from 0 to 47; syncBit selects the bit of the synchronisation code, from 0 to 32.
  /// Other values throw KvException.
  SnapshotDifferentiator(int wrapBits, int syncBit, bool resetOnGap);
  SnapshotDifferentiator(const SnapshotDifferentiator&) = delete;
  SnapshotDifferentiator& operator=(const SnapshotDifferentiator&) = delete;
  virtual ~SnapshotDifferentiator();

  void setTrackingDisabled(bool disabled);
  /// Replaces the packet's snapshot by interval data; the first snapshot of a stream leaves an
  /// empty packet numbered with its frame. Throws std::bad_alloc when the packet cannot take an item.
  void process(KvDataPacket& packet);
  /// False once synchronisation tracking has failed; the differentiator then leaves packets alone.
  bool isEnabled() const;

 private:
  std::unique_ptr<SnapshotDifferentiatorPrivate> d;
};
