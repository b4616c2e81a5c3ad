// Quaternion record: four doubles, scalar first.
#pragma once

#include "kvtypes/kvdefs.h"

// Starts as the identity rotation; components passed in are stored without normalising.
struct KvQuaternion {
  KvReal m_w;
  KvReal m_x;
  KvReal m_y;
  KvReal m_z;

  KvQuaternion() : m_w(1.0), m_x(0.0), m_y(0.0), m_z(0.0) {}
  KvQuaternion(KvReal w, KvReal x, KvReal y, KvReal z) : m_w(w), m_x(x), m_y(y), m_z(z) {}

  KvReal w() const { return m_w; }
  KvReal x() const { return m_x; }
  KvReal y() const { return m_y; }
  KvReal z() const { return m_z; }
  // Index 3 reaches m_z only while the four fields stay declared in this order.
  KvReal* data() { return &m_w; }
  const KvReal* data() const { return &m_w; }
};
