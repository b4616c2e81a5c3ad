/*
 * Differences each snapshot of a stream against the one before it. The first recognised snapshot
 * fixes the stream's kind, and process then sends each packet down the packet or the glove path.
 * Both paths decode the orientation, write the increments since the stored reference into the
 * packet, remove the snapshot and only then make the current snapshot the new reference. That
 * order matters, because the increments need the old and the new values side by side. Packets must
 * therefore arrive in stream order.
 */
#include "snapshotdifferentiatorprivate/snapshotdifferentiatorprivate.h"

#include <cmath>
#include <cstring>
#include <new>

#include "kvcommon/journaller.h"
#include "kvcommon/kvexception.h"
#include "snapshotdifferentiatorprivate/snapshotmath.h"
#include "strovainfo/strovalogger.h"

using namespace strova::snapmath;

namespace {

const double kVelocityScale = std::ldexp(1.0, -16);
const double kFieldScale = std::ldexp(1.0, -12);

const uint32_t kRetransmitted = 0x40000;
const uint32_t kClippingBits = 0x1ff00;
const uint32_t kAnyClipping = 0x80000;

// Turns a refused packet item into an exception. It is thrown before the reference fields are
// updated, so after a failure the next snapshot is still differenced against the older one and its
// interval covers both.
void check(int result) {
  if (result != KRV_OK) throw std::bad_alloc();
}

// Callers pass an unsigned difference, so 0xffffffff to 0 counts as one step. A repeat (0) is no
// gap, while a frame number that runs backwards gives a huge value and is one.
bool isGap(uint32_t frameDifference) { return frameDifference != 0 && frameDifference != 1; }

/// Clipping bits of the status word from a device status and the interval's counter flags.
uint32_t clippingBits(uint32_t deviceStatus, bool accFlag, bool gyrFlag) {
  // Device bits 0 to 2, 3 to 5 and 6 to 8 move to 0x100, 0x800 and 0x4000 upwards: device bit 4
  // becomes 0x1000. A counter flag names no axis, so it sets all three bits of its group, 0x700
  // for accFlag and 0x3800 for gyrFlag.
  uint32_t bits = 0;
  for (int i = 0; i < 3; ++i) {
    if (accFlag || (deviceStatus & (1u << i))) bits |= 0x100u << i;
    if (gyrFlag || (deviceStatus & (1u << (3 + i)))) bits |= 0x800u << i;
    if (deviceStatus & (1u << (6 + i))) bits |= 0x4000u << i;
  }
  return bits;
}

int32_t readBigEndian24(const uint8_t* b) {
  // The value is built in the top 24 bits so that the shift back down extends its sign: ff ff fe
  // becomes 0xfffffe00 and then -2.
  const uint32_t u = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8);
  return static_cast<int32_t>(u) >> 8;
}

uint32_t readLittle(const uint8_t* b, int bytes) {
  uint32_t u = 0;
  // Starts at the last, most significant byte: 34 12 gives 0x1234.
  for (int i = bytes - 1; i >= 0; --i) u = (u << 8) | b[i];
  return u;
}

/// The first snapshot only sets the reference: the packet becomes an empty one numbered with its frame.
void startStream(KvDataPacket& packet, uint32_t frame) {
  KvDataPacket_clear(&packet);
  packet.m_deviceId = KvDeviceId();
  packet.m_toa = 0;
  packet.m_packetId = frame;
}

}  // namespace

SnapshotDifferentiatorPrivate::SnapshotDifferentiatorPrivate(int wrapBits, int syncBit, bool resetOnGap)
    : m_syncBit(syncBit), m_resetOnGap(resetOnGap) {
  // The modulus and twice it must fit a signed 64-bit difference.
  if (wrapBits < 0 || wrapBits > 47)
    throw KvException(KRV_INVALIDPARAM, "SnapshotDifferentiator::SnapshotDifferentiator wrapBits out of range");
  if (syncBit < 0 || syncBit > 32)
    throw KvException(KRV_INVALIDPARAM, "SnapshotDifferentiator::SnapshotDifferentiator syncBit out of range");
  // With wrapBits 16 this is 2^31, half the range of a 32-bit counter; unwrap takes a difference
  // of that size or more for a wrap.
  m_wrapModulus = int64_t(1) << (wrapBits + 15);
}

int64_t SnapshotDifferentiatorPrivate::unwrap(int64_t current, int64_t previous) const {
  // Counters wrap by definition: the raw difference is taken modulo 2^64.
  int64_t d = static_cast<int64_t>(static_cast<uint64_t>(current) - static_cast<uint64_t>(previous));
  // With a modulus of 2^31, a step from 2147483647 to -2147483648 has the raw difference
  // -4294967295, and adding 2^32 gives the true step of 1. A real change of half the range or more
  // can't be told from a wrap.
  if (d >= m_wrapModulus) {
    d -= 2 * m_wrapModulus;
  } else if (d <= -m_wrapModulus) {
    d += 2 * m_wrapModulus;
  }
  return d;
}

void SnapshotDifferentiatorPrivate::process(KvDataPacket& packet) {
  // The choice is made once and in this order, so a packet with several snapshots counts as the
  // first kind that matches. A packet with none is left as it is and the choice stays open. For
  // gloves the hand is fixed too, and the other hand's snapshots are then ignored.
  if (m_kind == Unknown) {
    if (KvDataPacket_containsSelvoSnapshot(&packet)) {
      m_kind = Wireless;
    } else if (KvDataPacket_containsFullSnapshot(&packet)) {
      m_kind = Full;
    } else if (KvDataPacket_containsGloveSnapshot(&packet, KHI_LeftHand)) {
      m_kind = Glove;
      m_hand = KHI_LeftHand;
    } else if (KvDataPacket_containsGloveSnapshot(&packet, KHI_RightHand)) {
      m_kind = Glove;
      m_hand = KHI_RightHand;
    } else {
      return;
    }
  }
  switch (m_kind) {
    case Wireless:
      if (KvDataPacket_containsSelvoSnapshot(&packet)) {
        KvSnapshot s;
        int retransmitted = 0;
        KvDataPacket_selvoSnapshot(&packet, &s, &retransmitted);
        processPacketSnapshot(packet, s, retransmitted != 0);
      }
      break;
    case Full:
      if (KvDataPacket_containsFullSnapshot(&packet)) {
        KvSnapshot s;
        KvDataPacket_fullSnapshot(&packet, &s);
        processPacketSnapshot(packet, s, false);
      }
      break;
    case Glove:
      if (KvDataPacket_containsGloveSnapshot(&packet, m_hand)) {
        KvGloveSnapshot g;
        KvDataPacket_gloveSnapshot(&packet, &g, m_hand);
        processGloveSnapshot(packet, g);
      }
      break;
    default:
      break;
  }
}

void SnapshotDifferentiatorPrivate::trackSync(const KvSnapshot& s) {
  const bool full = m_kind == Full;
  // A full snapshot carries four words and the code sits in the last three; the other kind has
  // just three.
  const int32_t* words = full ? &s.m_iQ[1] : &s.m_iQ[0];
  // A syncBit of 8 selects bit 24, and both 0 and 32 select bit 0. The remainder keeps the shift
  // below 32, since a shift by 32 would be undefined.
  const unsigned bit = full ? 0u : static_cast<unsigned>((32 - m_syncBit) % 32);
  const uint32_t b0 = (static_cast<uint32_t>(words[0]) >> bit) & 1u;
  const uint32_t b1 = (static_cast<uint32_t>(words[1]) >> bit) & 1u;
  const uint32_t b2 = (static_cast<uint32_t>(words[2]) >> bit) & 1u;
  // Only differences between the three bits count, so inverting all of them gives the same code:
  // 1, 0, 1 and 0, 1, 0 both give 2.
  const uint8_t code = static_cast<uint8_t>(2 * (b0 ^ b1) + (b0 ^ b2));
  const uint32_t frameDifference = s.m_frameNumber - m_previousFrame;
  // The history restarts empty and this frame's code is dropped with it, so the next frame is the
  // first entry.
  if (m_resetOnGap && isGap(frameDifference)) {
    m_sync.clear();
    return;
  }
  // Cutting the difference to 16 bits does no harm, because the history uses positions modulo 8
  // and 65536 is a multiple of 8.
  const uint16_t step = full ? uint16_t(1) : static_cast<uint16_t>(frameDifference);
  if (m_sync.update(code, step) == karvex::SyncHistory::Failed) m_enabled = false;
}

void SnapshotDifferentiatorPrivate::processPacketSnapshot(KvDataPacket& packet, const KvSnapshot& s,
                                                          bool retransmitted) {
  // Needs the previous frame number, so it can't run on the first snapshot. It comes before
  // anything is written: when the lock fails here, the return below leaves this packet untouched,
  // snapshot included.
  if (m_havePrevious && m_tracking) trackSync(s);
  if (!m_enabled) return;

  const bool full = m_kind == Full;
  // Status bits 11 and 12 tell which component was left out. With 31 fraction bits, three words of
  // 2^30 are 0.5 each, and the missing component is sqrt(1 - 0.75) = 0.5.
  m_orientation = full ? decodeFull(s.m_iQ) : decodeOmitted(s.m_iQ, (s.m_status >> 11) & 3, 31);

  if (!m_havePrevious) {
    startStream(packet, s.m_frameNumber);
  } else {
    check(KvDataPacket_setStoredDeviceId(&packet, &s.m_deviceId));
    const KvFrameRange range(static_cast<int32_t>(m_previousFrame), static_cast<int32_t>(s.m_frameNumber));
    check(KvDataPacket_setFrameRange(&packet, &range));
    if (s.m_frameNumber == 0) strova::logLine(JLL_ALERT, "SnapshotDifferentiatorPrivate::processPacketSnapshot Invalid last");

    // The counters are subtracted as integers, so no precision is lost before scaling; a
    // difference of 65536 counts is 1.0.
    double dv[3];
    for (int i = 0; i < 3; ++i)
      dv[i] = static_cast<double>(unwrap(s.m_iV[i], m_previousVelocity[i])) * kVelocityScale;
    KvSdiData sdi;
    // The increment is expressed in the sensor frame at the start of the interval, hence the
    // previous orientation and not the new one.
    rotateIntoFrame(m_previousOrientation, dv, sdi.m_velocityIncrement.m_storage);
    sdi.m_orientationIncrement = increment(m_previousOrientation, m_orientation);
    // The packet counter rides in the lowest mantissa bits of the increment's y and z.
    markCounter(sdi.m_orientationIncrement, s.m_frameNumber);
    check(KvDataPacket_setSdiData(&packet, &sdi));

    // Status bits 0x200 and 0x400 say whether this snapshot brings a field or a pressure; without
    // them no such item is written. A raw field value of 4096 is 1.0.
    if (s.m_status & 0x200) {
      const KvVector3 field(s.m_mag[0] * kFieldScale, s.m_mag[1] * kFieldScale, s.m_mag[2] * kFieldScale);
      check(KvDataPacket_setCalibratedMagneticField(&packet, &field));
    }
    if (s.m_status & 0x400) {
      const KvPressure pressure(static_cast<double>(s.m_baro), 0);
      check(KvDataPacket_setPressure(&packet, &pressure));
    }

    // Between consecutive frames the device's own clipping bits are enough. After a gap the bits
    // of the skipped frames are gone, and a changed counter is the one sign that something clipped
    // meanwhile.
    const bool gap = isGap(s.m_frameNumber - m_previousFrame);
    const bool accFlag = gap && s.m_accClippingCounter != m_previousClipping[0];
    const bool gyrFlag = gap && s.m_gyrClippingCounter != m_previousClipping[1];
    // Clipping bits already in the packet are dropped so that they describe this interval alone;
    // the other status bits stay. A device status of 0x10 ends as 0x1000 plus the summary bit,
    // 0x81000.
    uint32_t status = KvDataPacket_status(&packet) & ~(kClippingBits | kAnyClipping);
    if (retransmitted) status |= kRetransmitted;
    status |= clippingBits(s.m_status, accFlag, gyrFlag);
    if (status & kClippingBits) status |= kAnyClipping;
    check(KvDataPacket_setStatus(&packet, status));

    // Removed last, after every step that can throw, so a failed packet still holds its snapshot.
    KvDataPacket_removeItem(&packet, KDI_SelvoSnapshot);
    KvDataPacket_removeItem(&packet, KDI_FullSnapshot);

  }

  // From here on the current snapshot is the reference. The first snapshot of a stream comes
  // straight here with no interval written.
  m_previousFrame = s.m_frameNumber;
  m_previousOrientation = m_orientation;
  const int components = full ? 4 : 3;
  for (int i = 0; i < components; ++i) m_previousRawOrientation[i] = s.m_iQ[i];
  for (int i = 0; i < 3; ++i) m_previousVelocity[i] = s.m_iV[i];
  m_previousClipping[0] = s.m_accClippingCounter;
  m_previousClipping[1] = s.m_gyrClippingCounter;
  m_previousPressure = s.m_baro;
  m_havePrevious = true;
}

void SnapshotDifferentiatorPrivate::processGloveSnapshot(KvDataPacket& packet, const KvGloveSnapshot& g) {
  const int count = KvGloveSnapshot::SegmentCount;
  for (int k = 0; k < count; ++k) {
    GloveSegment& seg = m_segments[k];
    // An invalid segment keeps its previous orientation, so its orientation increment is no
    // rotation.
    if (g.m_validSampleFlags & (1u << k)) {
      const uint8_t* b = g.m_segments[k];
      const int32_t raw[3] = {readBigEndian24(b), readBigEndian24(b + 3), readBigEndian24(b + 6)};
      const uint32_t status = readLittle(b + 27, 2);
      // Here the words have 24 bits and 23 fraction bits, so 2^22 is 0.5.
      seg.orientation = decodeOmitted(raw, (status >> 11) & 3, 23);
    } else {
      seg.orientation = seg.previousOrientation;
    }
  }

  if (m_haveGlovePrevious) {
    const KvFrameRange range(static_cast<int32_t>(m_glovePreviousFrame), static_cast<int32_t>(g.m_frameNumber));
    check(KvDataPacket_setFrameRange(&packet, &range));
    if (g.m_frameNumber == 0) strova::logLine(JLL_ALERT, "SnapshotDifferentiatorPrivate::processGloveSnapshot Invalid last");
    const bool gap = isGap(g.m_frameNumber - m_glovePreviousFrame);
    KvGloveData glove;
    for (int k = 0; k < count; ++k) {
      const GloveSegment& seg = m_segments[k];
      // Segment layout: orientation in bytes 0 to 8 (big endian), velocity in 9 to 20, field in 21
      // to 26, status in 27 and 28 (all little endian), then one clipping counter each for
      // acceleration and rate.
      const uint8_t* b = g.m_segments[k];
      const uint8_t* old = seg.raw;
      KvFingerData& finger = glove.m_fingerData[k];
      double dv[3];
      for (int i = 0; i < 3; ++i) {
        // The cast to 32 bits signed must come before widening: ff ff ff ff has to be -1, not
        // 4294967295.
        const int64_t v = static_cast<int32_t>(readLittle(b + 9 + 4 * i, 4));
        const int64_t pv = static_cast<int32_t>(readLittle(old + 9 + 4 * i, 4));
        dv[i] = static_cast<double>(unwrap(v, pv)) * kVelocityScale;
      }
      rotateIntoFrame(seg.previousOrientation, dv, finger.m_velocityIncrement.m_storage);
      finger.m_orientationIncrement = increment(seg.previousOrientation, seg.orientation);
      for (int i = 0; i < 3; ++i)
        finger.m_mag.m_storage[i] = static_cast<int16_t>(readLittle(b + 21 + 2 * i, 2)) * kFieldScale;
      const uint32_t status = readLittle(b + 27, 2);
      const bool accFlag = gap && b[29] != old[29];
      const bool gyrFlag = gap && b[30] != old[30];
      finger.m_flags = static_cast<uint16_t>((status & 0xffu) | clippingBits(status, accFlag, gyrFlag));
    }
    glove.m_frameNumber = g.m_frameNumber;
    glove.m_validSampleFlags = g.m_validSampleFlags;
    check(KvDataPacket_setGloveData(&packet, &glove, m_hand));
    // The raw snapshot goes only once the packet really holds the glove data that replaces it.
    if (KvDataPacket_containsGloveData(&packet, m_hand))
      KvDataPacket_removeItem(&packet, m_hand == KHI_LeftHand ? KDI_GloveSnapshotLeft : KDI_GloveSnapshotRight);
  } else {
    startStream(packet, g.m_frameNumber);
  }

  m_glovePreviousFrame = g.m_frameNumber;
  // Done in a loop of its own, after all increments are computed, because they read both
  // orientations and the old raw bytes.
  for (int k = 0; k < count; ++k) {
    GloveSegment& seg = m_segments[k];
    seg.previousOrientation = seg.orientation;
    std::memcpy(seg.raw, g.m_segments[k], sizeof(seg.raw));
  }
  m_haveGlovePrevious = true;
  m_havePrevious = true;
}
