// Device identifier: 64-bit id, product code text, variant, hardware version, sub-device.
#pragma once

#include "kvtypes/kvdefs.h"

struct KvDeviceId;
class KvString;

/// Non-zero for ids in the legacy form: a 32-bit id without product code.
KVTYPES_API int KvDeviceId_isLegacyDeviceId(const KvDeviceId* id);

// Device classes (kvdeviceidtypes.cpp documents the id scheme). Each returns 1 or 0.
KVTYPES_API int KvDeviceId_isEmpty(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isImu(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isVru(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isAhrs(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isGnss(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isRtk(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isLorn(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isLorng(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isLornKx(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isLornV(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isWyrMark5(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isBrill(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isFesk(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isFesk2(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isWirelessMaster(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isHarnix(const KvDeviceId* id);
KVTYPES_API int KvDeviceId_isGlove(const KvDeviceId* id);
/// The id of the device's type: the type bits of the 64-bit id in legacy form, all other fields
/// zero. The flag is accepted for both lookups the callers make (0 and 1); the result is the same.
KVTYPES_API KvDeviceId* KvDeviceId_deviceType(const KvDeviceId* id, int flag, KvDeviceId* out);
/// Copies at most 23 characters of code into the product code field (null clears it).
KVTYPES_API void KvDeviceId_setProductCode(KvDeviceId* id, const char* code);
/// Text form: legacy ids as 8 hex digits; others as product code, blank, 16 hex digits, and
/// "/" with the sub-device number when it is not 0. Returns out.
KVTYPES_API KvString* KvDeviceId_toString(const KvDeviceId* id, KvString* out);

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
