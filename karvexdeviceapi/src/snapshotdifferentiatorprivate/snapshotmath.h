// Quaternion steps of the differentiator, inline: they run for every packet.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kvtypes/kvquaternion.h"

namespace strova::snapmath {

inline KvQuaternion multiply(const KvQuaternion& a, const KvQuaternion& b) {
  return KvQuaternion(a.m_w * b.m_w - a.m_x * b.m_x - a.m_y * b.m_y - a.m_z * b.m_z,
                      a.m_w * b.m_x + a.m_x * b.m_w + a.m_y * b.m_z - a.m_z * b.m_y,
                      a.m_w * b.m_y - a.m_x * b.m_z + a.m_y * b.m_w + a.m_z * b.m_x,
                      a.m_w * b.m_z + a.m_x * b.m_y - a.m_y * b.m_x + a.m_z * b.m_w);
}

inline KvQuaternion conjugate(const KvQuaternion& q) { return KvQuaternion(q.m_w, -q.m_x, -q.m_y, -q.m_z); }

/// Four raw components scaled by 2^-30.
inline KvQuaternion decodeFull(const int32_t raw[4]) {
  const double s = std::ldexp(1.0, -30);
  return KvQuaternion(raw[0] * s, raw[1] * s, raw[2] * s, raw[3] * s);
}

/// Three raw components with 2^-fractionBits scaling; the omitted component k (w = 0) is the
/// non-negative one that completes a unit quaternion. Components beyond unit length give the identity.
inline KvQuaternion decodeOmitted(const int32_t raw[3], unsigned k, int fractionBits) {
  const double s = std::ldexp(1.0, -fractionBits);
  const double c0 = raw[0] * s, c1 = raw[1] * s, c2 = raw[2] * s;
  const double rest = 1.0 - (c0 * c0 + c1 * c1 + c2 * c2);
  if (rest < 0.0) return KvQuaternion();
  double q[4];
  q[k & 3] = std::sqrt(rest);
  q[(k + 1) & 3] = c0;
  q[(k + 2) & 3] = c1;
  q[(k + 3) & 3] = c2;
  return KvQuaternion(q[0], q[1], q[2], q[3]);
}

/// The vector part of conj(p) (0, v) p: v expressed in the frame p.
inline void rotateIntoFrame(const KvQuaternion& p, const double v[3], double out[3]) {
  const KvQuaternion r = multiply(multiply(conjugate(p), KvQuaternion(0.0, v[0], v[1], v[2])), p);
  out[0] = r.m_x;
  out[1] = r.m_y;
  out[2] = r.m_z;
}

/// conj(p) q with w >= 0.
inline KvQuaternion increment(const KvQuaternion& p, const KvQuaternion& q) {
  KvQuaternion d = multiply(conjugate(p), q);
  if (d.m_w < 0.0) d = KvQuaternion(-d.m_w, -d.m_x, -d.m_y, -d.m_z);
  return d;
}

inline uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof(b));
  return b;
}

inline double withLowestBit(double v, uint64_t bit) {
  const uint64_t b = (bitsOf(v) & ~uint64_t(1)) | (bit & 1u);
  double out;
  std::memcpy(&out, &b, sizeof(out));
  return out;
}

/// Hides the counter's lowest two bits in the lowest mantissa bits of y and z, relative to x's.
inline void markCounter(KvQuaternion& q, uint32_t counter) {
  const uint64_t l = bitsOf(q.m_x) & 1u;
  q.m_y = withLowestBit(q.m_y, l ^ uint64_t(counter % 4 != 0));
  q.m_z = withLowestBit(q.m_z, l ^ uint64_t(counter % 2 == 0));
}

}  // namespace strova::snapmath
