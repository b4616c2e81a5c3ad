// Euler angles in degrees: roll about x, pitch about y, yaw about z, applied yaw first (z-y-x).
#pragma once

#include "kvtypes/kvdefs.h"
#include "kvtypes/kvquaternion.h"

struct KvEuler;

/// e from the rotation q (normalised first); pitch is clamped to +-90 degrees at the poles.
KVTYPES_API void KvEuler_fromQuaternion(KvEuler* e, const KvQuaternion* q);
/// q becomes the unit quaternion of e.
KVTYPES_API void KvQuaternion_fromEulerAngles(KvQuaternion* q, const KvEuler* e);

struct KvEuler {
  KvReal m_roll;
  KvReal m_pitch;
  KvReal m_yaw;

  KvEuler() : m_roll(0.0), m_pitch(0.0), m_yaw(0.0) {}
  KvEuler(KvReal roll, KvReal pitch, KvReal yaw) : m_roll(roll), m_pitch(pitch), m_yaw(yaw) {}

  KvReal roll() const { return m_roll; }
  KvReal pitch() const { return m_pitch; }
  KvReal yaw() const { return m_yaw; }
};
