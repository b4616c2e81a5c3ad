// Device classes from device ids.
//
// The 64-bit id carries the device type in bits 16-27: the function nibble (bits 24-27: 1 IMU,
// 2 VRU, 3 AHRS, 6 GNSS/INS, 7 GNSS/INS with RTK) and a model byte (bits 16-23); bits 0-15 (and
// 32-63) are the serial number. Legacy ids (no product code, below 2^32) all belong to the Lorn
// family. Other ids name their family by product-code prefix: "Lorn-" (with "Lorn-K" and
// "Lorn-V" generations), "Lorng-" (GNSS; "Lorng-M5" is the mark-5 generation), "Brill" (wireless
// sensor), "Fesk" and "Fesk2", "Wmst" (wireless master), "Harnix" (glove hub) and "Glove".
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kvtypes/kvdeviceid.h"
#include "kvtypes/kvstring.h"

namespace {

bool startsWith(const KvDeviceId* id, const char* prefix) {
  return std::strncmp(id->m_productCode, prefix, std::strlen(prefix)) == 0;
}

int function(const KvDeviceId* id) { return static_cast<int>((id->m_deviceId >> 24) & 0xF); }

bool motionTracker(const KvDeviceId* id) {
  return KvDeviceId_isLegacyDeviceId(id) ? id->m_deviceId != 0 : (startsWith(id, "Lorn-") || startsWith(id, "Lorng-"));
}

}  // namespace

int KvDeviceId_isEmpty(const KvDeviceId* id) {
  return id && id->m_deviceId == 0 && id->m_productCode[0] == 0 && id->m_subDevice == 0 ? 1 : 0;
}

int KvDeviceId_isLorn(const KvDeviceId* id) {
  return id && (KvDeviceId_isLegacyDeviceId(id) ? id->m_deviceId != 0 : startsWith(id, "Lorn-")) ? 1 : 0;
}
int KvDeviceId_isLorng(const KvDeviceId* id) { return id && startsWith(id, "Lorng-") ? 1 : 0; }
int KvDeviceId_isLornKx(const KvDeviceId* id) { return id && startsWith(id, "Lorn-K") ? 1 : 0; }
int KvDeviceId_isLornV(const KvDeviceId* id) { return id && startsWith(id, "Lorn-V") ? 1 : 0; }
int KvDeviceId_isWyrMark5(const KvDeviceId* id) { return id && startsWith(id, "Lorng-M5") ? 1 : 0; }
int KvDeviceId_isBrill(const KvDeviceId* id) { return id && startsWith(id, "Brill") ? 1 : 0; }
int KvDeviceId_isFesk(const KvDeviceId* id) { return id && startsWith(id, "Fesk") ? 1 : 0; }
int KvDeviceId_isFesk2(const KvDeviceId* id) { return id && startsWith(id, "Fesk2") ? 1 : 0; }
int KvDeviceId_isWirelessMaster(const KvDeviceId* id) { return id && startsWith(id, "Wmst") ? 1 : 0; }
int KvDeviceId_isHarnix(const KvDeviceId* id) { return id && startsWith(id, "Harnix") ? 1 : 0; }
int KvDeviceId_isGlove(const KvDeviceId* id) { return id && startsWith(id, "Glove") ? 1 : 0; }

int KvDeviceId_isImu(const KvDeviceId* id) { return id && motionTracker(id) && function(id) == 1 ? 1 : 0; }
int KvDeviceId_isVru(const KvDeviceId* id) { return id && motionTracker(id) && function(id) == 2 ? 1 : 0; }
int KvDeviceId_isAhrs(const KvDeviceId* id) { return id && motionTracker(id) && function(id) == 3 ? 1 : 0; }
int KvDeviceId_isGnss(const KvDeviceId* id) {
  if (!id || !motionTracker(id)) return 0;
  return function(id) == 6 || function(id) == 7 || KvDeviceId_isLorng(id) || KvDeviceId_isLornV(id) ? 1 : 0;
}
int KvDeviceId_isRtk(const KvDeviceId* id) { return id && motionTracker(id) && function(id) == 7 ? 1 : 0; }

KvDeviceId* KvDeviceId_deviceType(const KvDeviceId* id, int /*flag*/, KvDeviceId* out) {
  if (!out) return nullptr;
  KvDeviceId type;
  if (id) type.m_deviceId = id->m_deviceId & 0x0FFF0000u;
  *out = type;
  return out;
}

void KvDeviceId_setProductCode(KvDeviceId* id, const char* code) {
  if (!id) return;
  std::memset(id->m_productCode, 0, sizeof(id->m_productCode));
  if (code) std::strncpy(id->m_productCode, code, sizeof(id->m_productCode) - 1);
}

KvString* KvDeviceId_toString(const KvDeviceId* id, KvString* out) {
  if (!out) return nullptr;
  if (!id) {
    KvString_assignCharArray(out, "");
    return out;
  }
  char text[80];
  if (KvDeviceId_isLegacyDeviceId(id)) {
    std::snprintf(text, sizeof text, "%08" PRIX64, id->m_deviceId);
  } else {
    char code[sizeof(id->m_productCode) + 1] = {};
    std::memcpy(code, id->m_productCode, sizeof(id->m_productCode));
    if (id->m_subDevice)
      std::snprintf(text, sizeof text, "%s %016" PRIX64 "/%u", code, id->m_deviceId, id->m_subDevice);
    else
      std::snprintf(text, sizeof text, "%s %016" PRIX64, code, id->m_deviceId);
  }
  KvString_assignCharArray(out, text);
  return out;
}
