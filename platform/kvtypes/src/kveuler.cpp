/*
 * Converts between quaternions and roll, pitch and yaw in degrees, with roll about x applied
 * first, then pitch about y, then yaw about z.
 */
#include "kvtypes/kveuler.h"

#include <cmath>

#include "kvtypes/kvmath.h"

namespace {
constexpr KvReal kDegPerRad = 57.29577951308232;
}

void KvEuler_fromQuaternion(KvEuler* e, const KvQuaternion* q) {
  if (!e || !q) return;
  KvQuaternion u;
  KvQuaternion_normalized(q, &u);
  const KvReal w = u.m_w, x = u.m_x, y = u.m_y, z = u.m_z;
  const KvReal sinPitch = 2.0 * (w * y - z * x);
  e->m_roll = std::atan2(2.0 * (w * x + y * z), 1.0 - 2.0 * (x * x + y * y)) * kDegPerRad;
  // Rounding can push sinPitch just past 1, where asin would return NaN, so the ends are pinned to
  // 90 and -90 degrees.
  e->m_pitch = (sinPitch >= 1.0 ? M_PI / 2 : sinPitch <= -1.0 ? -M_PI / 2 : std::asin(sinPitch)) * kDegPerRad;
  e->m_yaw = std::atan2(2.0 * (w * z + x * y), 1.0 - 2.0 * (y * y + z * z)) * kDegPerRad;
}

void KvQuaternion_fromEulerAngles(KvQuaternion* q, const KvEuler* e) {
  if (!q || !e) return;
  // Quaternions use half angles: a yaw of 90 gives y = 45 degrees in radians and the result
  // (0.7071, 0, 0, 0.7071).
  const KvReal r = e->m_roll / kDegPerRad / 2, p = e->m_pitch / kDegPerRad / 2, y = e->m_yaw / kDegPerRad / 2;
  const KvReal cr = std::cos(r), sr = std::sin(r), cp = std::cos(p), sp = std::sin(p), cy = std::cos(y),
               sy = std::sin(y);
  *q = KvQuaternion(cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
                    cr * cp * sy - sr * sp * cy);
}
