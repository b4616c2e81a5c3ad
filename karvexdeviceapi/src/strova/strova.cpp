/*
 * Turns wireless payloads into motion data in two steps on the same packet. processBuffer parses
 * the bytes into a snapshot and derives its frame number from the packet's sample time, so that
 * time must be set beforehand. processPacket lets the differentiator replace the snapshot by
 * increments and then adds acceleration and rate. Both steps keep state from the packet before, so
 * packets must come in stream order.
 */
#include "strova/strova.h"

#include <cmath>
#include <limits>
#include <new>

#include "kvcommon/kvexception.h"
#include "kvcommon/matrix.h"
#include "kvcommon/quaternion.h"
#include "kvtypes/kvsnapshot.h"
#include "strova/calibratedmotion.h"

namespace {

const double kTicksPerSecond = 10000.0;  // sample time ticks of 100 us

uint32_t readLittle(const uint8_t* b, int bytes) {
  uint32_t u = 0;
  for (int i = bytes - 1; i >= 0; --i) u = (u << 8) | b[i];
  return u;
}

double checkedRate(double sampleRate) {
  // A frame period must be at least one tick and fit 32 bits.
  if (!std::isfinite(sampleRate) || sampleRate <= 0.0 || sampleRate > kTicksPerSecond ||
      kTicksPerSecond / sampleRate > static_cast<double>(std::numeric_limits<uint32_t>::max()))
    throw KvException(KRV_INVALIDPARAM, "Strova::Strova sample rate out of range");
  return sampleRate;
}

}  // namespace

Strova::Strova(int32_t wrapBits, int32_t syncBit, double sampleRate)
    : m_differentiator(wrapBits, syncBit, false),
      m_sampleRate(checkedRate(sampleRate)),
      m_period(static_cast<uint32_t>(kTicksPerSecond / sampleRate)) {
  // With tracking off the synchronisation code is never evaluated, so it can't switch the
  // differentiator off.
  m_differentiator.setTrackingDisabled(true);
}

Strova::~Strova() = default;

bool Strova::processBuffer(const KvByteArray& payload, KvDataPacket& packet) {
  const KvSize size = payload.size();
  if (size < KvSize(MinimumPayload) || (size > KvSize(MinimumPayload) && size < KvSize(PayloadWithField)) ||
      !payload.data())
    return false;
  const uint8_t* b = payload.data();
  const bool withField = size > KvSize(MinimumPayload);

  KvSnapshot s;
  s.m_type = ST_Selvo;
  // Bytes 00 00 40 give 0x40000000, which is 0.5 with the 31 fraction bits the differentiator
  // assumes.
  for (int i = 0; i < 3; ++i) {
    // The 24-bit value fills the upper bits, so its bit 23 becomes the sign.
    s.m_iQ[i] = static_cast<int32_t>(readLittle(b + 3 * i, 3) << 8);
    s.m_iV[i] = static_cast<int32_t>(readLittle(b + 9 + 4 * i, 4));
    if (withField) s.m_mag[i] = static_cast<int16_t>(readLittle(b + 21 + 2 * i, 2));
  }
  // The field takes six bytes between the velocity and the status, which moves the tail from 21 to
  // 27.
  const uint8_t* tail = b + (withField ? 27 : 21);
  s.m_status = static_cast<uint16_t>(readLittle(tail, 2));
  s.m_accClippingCounter = tail[2];
  s.m_gyrClippingCounter = tail[3];

  uint32_t frame = m_frameCounter;
  const uint32_t t = KvDataPacket_sampleTimeFine(&packet);
  if (m_haveSampleTime) {
    // Unsigned difference: a wrap of the sensor clock still counts forward.
    const uint32_t d = t - m_lastSampleTimeFine;
    // Rounding absorbs jitter: at 100 Hz a period is 100 ticks, so 203 ticks count as 2 frames.
    // Less than half a period gives 0 and repeats the frame number.
    frame += static_cast<uint32_t>(std::llround(static_cast<double>(d) / m_period));
  }
  s.m_frameNumber = frame;
  if (KvDataPacket_setSelvoSnapshot(&packet, &s, 0) != KRV_OK) return false;
  // The clock state moves on only after the packet took the snapshot, so a failed call doesn't
  // lose the elapsed time.
  m_frameCounter = frame;
  m_lastSampleTimeFine = t;
  m_haveSampleTime = true;
  return true;
}

bool Strova::processPacket(KvDataPacket& packet) {
  m_differentiator.process(packet);
  // The first snapshot of a stream yields no increments, and calibrated values already in the
  // packet are not overwritten.
  if (!KvDataPacket_containsSdiData(&packet) || KvDataPacket_containsCalibratedAcceleration(&packet) ||
      KvDataPacket_containsCalibratedGyroscopeData(&packet))
    return true;
  uint32_t frames = 1;
  if (KvDataPacket_containsFrameRange(&packet)) {
    KvFrameRange range;
    KvDataPacket_frameRange(&packet, &range);
    frames = range.count() - 1u;
  }
  // A repeated frame spans no time: there is no rate to derive.
  if (frames == 0) return true;
  KvSdiData sdi;
  KvDataPacket_sdiData(&packet, &sdi);
  // Skipped frames lengthen the interval: 3 frames at 100 Hz are 0.03 s.
  const double dt = frames / m_sampleRate;
  KvVector3 acc, rate;
  strova::calibratedMotion(sdi.m_orientationIncrement, sdi.m_velocityIncrement.m_storage, dt, acc.m_storage,
                           rate.m_storage);
  if (KvDataPacket_setCalibratedAcceleration(&packet, &acc) != KRV_OK) throw std::bad_alloc();
  if (KvDataPacket_setCalibratedGyroscopeData(&packet, &rate) != KRV_OK) {
    // Takes the acceleration back out so that the packet doesn't keep one value without the other;
    // left in, it would also make a later call return early.
    KvDataPacket_removeItem(&packet, KDI_Acceleration);
    throw std::bad_alloc();
  }
  return true;
}
