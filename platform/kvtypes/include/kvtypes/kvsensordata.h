// Value records of sensor data. Each owns the storage of its KvVector3 members, so copies never
// share storage with their source.
#pragma once

#include "kvtypes/kvcalibrateddata.h"
#include "kvtypes/kvquaternion.h"
#include "kvtypes/kvvector.h"

/// One glove segment. The orientation increment starts as all zeros, not the identity; the vectors
/// start at zero rather than unset, so a fresh segment never holds indeterminate values.
struct KvFingerData {
  KvQuaternion m_orientationIncrement;
  KvVector3 m_velocityIncrement;
  KvVector3 m_mag;
  uint16_t m_flags;

  KvFingerData() : m_orientationIncrement(0.0, 0.0, 0.0, 0.0), m_flags(0) {}
  KvFingerData(const KvFingerData& other) : KvFingerData() { *this = other; }
  KvFingerData& operator=(const KvFingerData& other) {
    if (this == &other) return *this;
    m_orientationIncrement = other.m_orientationIncrement;
    KvVector_copy(&m_velocityIncrement, &other.m_velocityIncrement);
    KvVector_copy(&m_mag, &other.m_mag);
    m_flags = other.m_flags;
    return *this;
  }
  bool operator==(const KvFingerData& other) const {
    const KvQuaternion& a = m_orientationIncrement;
    const KvQuaternion& b = other.m_orientationIncrement;
    return a.m_w == b.m_w && a.m_x == b.m_x && a.m_y == b.m_y && a.m_z == b.m_z &&
           KvVector_equal(&m_velocityIncrement, &other.m_velocityIncrement) &&
           KvVector_equal(&m_mag, &other.m_mag) && m_flags == other.m_flags;
  }
  bool operator!=(const KvFingerData& other) const { return !(*this == other); }
};

/// Twelve glove segments of one frame.
struct KvGloveData {
  static const int FingerCount = 12;
  KvFingerData m_fingerData[12];
  uint32_t m_frameNumber;
  uint16_t m_validSampleFlags;

  KvGloveData() : m_frameNumber(0), m_validSampleFlags(0) {}
  KvGloveData(const KvGloveData& other) : KvGloveData() { *this = other; }
  KvGloveData& operator=(const KvGloveData& other) {
    m_frameNumber = other.m_frameNumber;
    m_validSampleFlags = other.m_validSampleFlags;
    for (int i = 0; i < FingerCount; ++i) m_fingerData[i] = other.m_fingerData[i];
    return *this;
  }
  bool operator==(const KvGloveData& other) const {
    if (m_frameNumber != other.m_frameNumber || m_validSampleFlags != other.m_validSampleFlags) return false;
    for (int i = 0; i < FingerCount; ++i)
      if (m_fingerData[i] != other.m_fingerData[i]) return false;
    return true;
  }
  bool operator!=(const KvGloveData& other) const { return !(*this == other); }
};

/// Strapdown-integration data: orientation and velocity increments.
struct KvSdiData {
  KvQuaternion m_orientationIncrement;
  KvVector3 m_velocityIncrement;

  KvSdiData() = default;
  KvSdiData(const KvSdiData& other) : m_orientationIncrement(other.m_orientationIncrement) {
    KvVector_copy(&m_velocityIncrement, &other.m_velocityIncrement);
  }
  KvSdiData& operator=(const KvSdiData& other) {
    m_orientationIncrement = other.m_orientationIncrement;
    KvVector_copy(&m_velocityIncrement, &other.m_velocityIncrement);
    return *this;
  }
};
