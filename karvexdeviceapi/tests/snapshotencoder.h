// Test motion and its wireless snapshot payloads: a body turning at a chosen rate under a chosen
// specific force, integrated finely, and encoded as the sensor would send it.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "kvtypes/kvquaternion.h"

namespace strovatest {

inline KvQuaternion mul(const KvQuaternion& a, const KvQuaternion& b) {
  return KvQuaternion(a.m_w * b.m_w - a.m_x * b.m_x - a.m_y * b.m_y - a.m_z * b.m_z,
                      a.m_w * b.m_x + a.m_x * b.m_w + a.m_y * b.m_z - a.m_z * b.m_y,
                      a.m_w * b.m_y - a.m_x * b.m_z + a.m_y * b.m_w + a.m_z * b.m_x,
                      a.m_w * b.m_z + a.m_x * b.m_y - a.m_y * b.m_x + a.m_z * b.m_w);
}

inline KvQuaternion expRotation(const double w[3], double t) {
  const double n = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  if (n * t < 1e-300) return KvQuaternion();
  const double s = std::sin(0.5 * n * t) / n;
  return KvQuaternion(std::cos(0.5 * n * t), w[0] * s, w[1] * s, w[2] * s);
}

/// q v conj(q) for a unit q.
inline void rotate(const KvQuaternion& q, const double v[3], double out[3]) {
  const KvQuaternion r = mul(mul(q, KvQuaternion(0, v[0], v[1], v[2])), KvQuaternion(q.m_w, -q.m_x, -q.m_y, -q.m_z));
  out[0] = r.m_x;
  out[1] = r.m_y;
  out[2] = r.m_z;
}

/// Orientation (body to world) and world velocity, advanced by a constant body rate and body
/// specific force with fine midpoint steps.
struct Motion {
  KvQuaternion q;
  double v[3] = {0, 0, 0};

  void advance(const double rate[3], const double force[3], double dt, int substeps = 200) {
    const double h = dt / substeps;
    for (int i = 0; i < substeps; ++i) {
      const KvQuaternion mid = mul(q, expRotation(rate, 0.5 * h));
      double f[3];
      rotate(mid, force, f);
      for (int k = 0; k < 3; ++k) v[k] += f[k] * h;
      q = mul(q, expRotation(rate, h));
    }
    const double n = std::sqrt(q.m_w * q.m_w + q.m_x * q.m_x + q.m_y * q.m_y + q.m_z * q.m_z);
    q = KvQuaternion(q.m_w / n, q.m_x / n, q.m_y / n, q.m_z / n);
  }
};

struct SnapshotFields {
  KvQuaternion q;
  int32_t velocityCounts[3] = {0, 0, 0};
  int16_t field[3] = {0, 0, 0};
  uint16_t status = 0;  ///< device bits; the omitted-component index is added by encode
  uint8_t accClipping = 0;
  uint8_t gyrClipping = 0;
  bool withField = true;
};

inline void putLittle(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

/// The payload: three 24-bit components (the largest one omitted, made positive, its index in
/// status bits 11-12), velocity, optional field, status and the clipping counters.
inline std::vector<uint8_t> encode(const SnapshotFields& s) {
  double c[4] = {s.q.m_w, s.q.m_x, s.q.m_y, s.q.m_z};
  unsigned k = 0;
  for (unsigned i = 1; i < 4; ++i)
    if (std::fabs(c[i]) > std::fabs(c[k])) k = i;
  if (c[k] < 0)
    for (double& x : c) x = -x;
  std::vector<uint8_t> out;
  for (unsigned j = 1; j <= 3; ++j) {
    const long value = std::lround(c[(k + j) % 4] * 8388608.0);  // 2^23
    putLittle(out, static_cast<uint32_t>(value) & 0xffffffu, 3);
  }
  for (int i = 0; i < 3; ++i) putLittle(out, static_cast<uint32_t>(s.velocityCounts[i]), 4);
  if (s.withField)
    for (int i = 0; i < 3; ++i) putLittle(out, static_cast<uint16_t>(s.field[i]), 2);
  putLittle(out, static_cast<uint16_t>((s.status & ~0x1800u) | (k << 11)), 2);
  out.push_back(s.accClipping);
  out.push_back(s.gyrClipping);
  return out;
}

/// Velocity counts of 2^-16 m/s from offset, wrapping as the device's 32-bit counter does.
inline int32_t velocityCounts(double v, uint32_t offset) {
  const int64_t counts = std::llround(v * 65536.0);
  return static_cast<int32_t>(static_cast<uint32_t>(counts) + offset);
}

}  // namespace strovatest
