// A 3 x 3 matrix over its own storage; copies never share storage.
#pragma once

#include "kvtypes/kvmatrix.h"

// Holds nine values inline and points the base record at them, so construction allocates nothing
// and copying transfers values, leaving the pointer alone.
struct KvMatrix3x3 : public KvMatrix {
  KvReal m_storage[9];

  KvMatrix3x3() : KvMatrix(m_storage, 3, 3, 3, KVDF_FixedSize), m_storage{} {}
  KvMatrix3x3(const KvMatrix3x3& other) : KvMatrix(m_storage, 3, 3, 3, KVDF_FixedSize) {
    // Index 5 is row 1, column 2.
    for (int i = 0; i < 9; ++i) m_storage[i] = other.m_data[(i / 3) * other.m_stride + i % 3];
  }
  KvMatrix3x3& operator=(const KvMatrix3x3& other) {
    if (this != &other)
      for (int i = 0; i < 9; ++i) m_storage[i] = other.m_data[(i / 3) * other.m_stride + i % 3];
    return *this;
  }
};
