// Calibrated inertial data of one sample: acceleration, rate of turn and magnetic field.
#pragma once

#include "kvtypes/kvvector.h"

struct KvCalibratedData {
  KvVector3 m_acc;  ///< m/s^2
  KvVector3 m_gyr;  ///< rad/s
  KvVector3 m_mag;  ///< arbitrary units (earth field about 1)

  KvCalibratedData() : m_acc(), m_gyr(), m_mag() {}
  /// Each vector keeps its own storage; nothing is shared with the source.
  KvCalibratedData(const KvCalibratedData& other) : m_acc(), m_gyr(), m_mag() {
    KvVector_copy(&m_acc, &other.m_acc);
    KvVector_copy(&m_gyr, &other.m_gyr);
    KvVector_copy(&m_mag, &other.m_mag);
  }
  KvCalibratedData& operator=(const KvCalibratedData& other) {
    if (this != &other) {
      KvVector_copy(&m_acc, &other.m_acc);
      KvVector_copy(&m_gyr, &other.m_gyr);
      KvVector_copy(&m_mag, &other.m_mag);
    }
    return *this;
  }
};
