// Three unsigned 16-bit values (hardware and firmware triples).
#pragma once

#include <cstdint>

struct KvUShortVector {
  uint16_t m_data[3];

  KvUShortVector() : m_data{0, 0, 0} {}
  KvUShortVector(uint16_t a, uint16_t b, uint16_t c) : m_data{a, b, c} {}
  bool operator==(const KvUShortVector& o) const {
    return m_data[0] == o.m_data[0] && m_data[1] == o.m_data[1] && m_data[2] == o.m_data[2];
  }
};
