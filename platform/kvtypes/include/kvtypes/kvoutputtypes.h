// Records of the device's text and CAN outputs.
#pragma once

#include <cstdint>

/// Text outputs a device can emit.
enum KvStringOutputType : int { KSOT_None = 0, KSOT_HCHDM = 1, KSOT_HCHDG = 2, KSOT_TSS2 = 4, KSOT_PHTRO = 8 };

/// One CAN output: a data identifier, its rate in Hz and the CAN message id it goes out with.
struct KvCanOutputConfiguration {
  uint16_t m_dataIdentifier;
  uint16_t m_frequency;
  uint32_t m_canId;
  KvCanOutputConfiguration(uint16_t id = 0, uint16_t frequency = 0, uint32_t canId = 0)
      : m_dataIdentifier(id), m_frequency(frequency), m_canId(canId) {}
  bool operator==(const KvCanOutputConfiguration& o) const {
    return m_dataIdentifier == o.m_dataIdentifier && m_frequency == o.m_frequency && m_canId == o.m_canId;
  }
};
