// Device identifier: 64-bit id, product code text, variant, hardware version, sub-device.
#pragma once

#include "kvtypes/kvdefs.h"

struct KvDeviceId;

/// Non-zero for ids in the legacy form: a 32-bit id without product code.
KVTYPES_API int KvDeviceId_isLegacyDeviceId(const KvDeviceId* id);

struct KvDeviceId {
  uint64_t m_deviceId;
  char m_productCode[24];
  uint32_t m_productVariant;
  uint16_t m_hardwareVersion;
  uint16_t m_subDevice;

  KvDeviceId() : m_deviceId(0), m_productCode{}, m_productVariant(0), m_hardwareVersion(0), m_subDevice(0) {}

  bool operator==(const KvDeviceId& other) const {
    if (KvDeviceId_isLegacyDeviceId(this) || KvDeviceId_isLegacyDeviceId(&other))
      return m_deviceId == other.m_deviceId;
    if (m_deviceId != other.m_deviceId || m_productVariant != other.m_productVariant ||
        m_hardwareVersion != other.m_hardwareVersion || m_subDevice != other.m_subDevice)
      return false;
    for (KvSize i = 0; i < sizeof(m_productCode); ++i) {
      if (m_productCode[i] != other.m_productCode[i]) return false;
      if (m_productCode[i] == 0) break;
    }
    return true;
  }
  bool operator!=(const KvDeviceId& other) const { return !(*this == other); }
};
