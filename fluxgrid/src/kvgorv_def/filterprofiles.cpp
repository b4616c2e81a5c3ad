/*
 * Finds the general and field-mapping filter profiles that belong to a device id. The id is first
 * reduced to the form of the table's keys; if that finds nothing, device types derived from it are
 * tried. DeviceIdLess decides what counts as the same key, so the key builders, the reduction and
 * the ordering must be changed together.
 */
#include "fluxgrid/filterprofiles.h"

#include <cstring>

namespace {

int compareCodes(const KvDeviceId& a, const KvDeviceId& b) {
  // Bounded by the field size, so a code that fills its array without a terminator is not read
  // past its end.
  return std::strncmp(a.m_productCode, b.m_productCode, sizeof(a.m_productCode));
}

KvDeviceId legacyKey(uint64_t id) {
  KvDeviceId key;
  key.m_deviceId = id;
  return key;
}

KvDeviceId productKey(uint64_t id, const char* code) {
  KvDeviceId key;
  key.m_deviceId = id;
  KvDeviceId_setProductCode(&key, code);
  return key;
}

FilterProfilePair pair(uint8_t generalType, const char* general, uint8_t gorvType, const char* gorv) {
  FilterProfilePair p;
  p.general = KvFilterProfile(generalType, 0, "", general);
  p.fieldMapping = KvFilterProfile(gorvType, 0, "", gorv);
  return p;
}

// First characters of the product code, the rest of the field cleared.
void keepCodePrefix(KvDeviceId& key, const KvDeviceId& id, size_t n) {
  char code[sizeof(id.m_productCode)] = {};
  const size_t length = strnlen(id.m_productCode, sizeof(id.m_productCode));
  // Copies the shorter of the code and n characters: with n = 7, "Lorn-K2-X" becomes "Lorn-K2",
  // which is how such a key can equal one in the table.
  std::memcpy(code, id.m_productCode, length < n ? length : n);
  KvDeviceId_setProductCode(&key, code);
}

FilterProfileTable buildTable() {
  FilterProfileTable table;
  for (uint64_t id : {0x02880000u, 0x03880000u, 0x02D00000u})
    table[legacyKey(id)] = pair(54, "vru_general", 55, "vru_general_GORV");
  for (uint64_t id : {0x02600000u, 0x03600000u, 0x02700000u, 0x03700000u, 0x02680000u, 0x03680000u, 0x02780000u,
                      0x03780000u})
    table[legacyKey(id)] = pair(43, "vru_general", 44, "vru_general_GORV");
  for (const char* code : {"Lorn-K2", "Lorn-K3"})
    table[productKey(0x80000000u, code)] = pair(0, "Responsive/VRU", 0, "Responsive/VRU");
  return table;
}

}  // namespace

bool DeviceIdLess::operator()(const KvDeviceId& a, const KvDeviceId& b) const {
  // One legacy id is enough to compare by number alone. A legacy table key has no product code,
  // yet it still matches a lookup key that carries one.
  if (KvDeviceId_isLegacyDeviceId(&a) || KvDeviceId_isLegacyDeviceId(&b)) return a.m_deviceId < b.m_deviceId;
  const int code = compareCodes(a, b);
  if (code != 0) return code < 0;
  if (a.m_hardwareVersion != b.m_hardwareVersion) return a.m_hardwareVersion < b.m_hardwareVersion;
  if (a.m_productVariant != b.m_productVariant) return a.m_productVariant < b.m_productVariant;
  if (a.m_deviceId != b.m_deviceId) return a.m_deviceId < b.m_deviceId;
  return a.m_subDevice < b.m_subDevice;
}

const FilterProfileTable& filterProfileTable() {
  // Never destroyed: processing tasks read it on pool threads while the process exits.
  static const FilterProfileTable& table = *new FilterProfileTable(buildTable());
  return table;
}

KvDeviceId filterProfileKey(const KvDeviceId& id) {
  if (KvDeviceId_isLegacyDeviceId(&id)) {
    KvDeviceId type;
    KvDeviceId_deviceType(&id, 1, &type);
    KvDeviceId key;
    key.m_deviceId = type.m_deviceId;
    keepCodePrefix(key, id, 20);
    return key;
  }
  if (KvDeviceId_isLornKx(&id)) {
    KvDeviceId key;
    // Number and seven-character prefix are the only fields set, as in the table's product keys.
    // Version, variant and sub-device keep their defaults, since a difference in one of them would
    // make the lookup miss.
    key.m_deviceId = 0x80000000u;
    keepCodePrefix(key, id, 7);
    return key;
  }
  return id;
}

FilterProfilePair lookupFilterProfiles(const KvDeviceId& id) {
  const FilterProfileTable& table = filterProfileTable();
  auto it = table.find(filterProfileKey(id));
  if (it != table.end()) return it->second;
  // The id's own variant is tried first, then variant 0, so an entry found with the variant wins
  // over the one without it.
  for (bool withVariant : {true, false}) {
    KvDeviceId probe;
    probe.m_deviceId = id.m_deviceId;
    keepCodePrefix(probe, id, 20);
    probe.m_productVariant = withVariant ? id.m_productVariant : 0;
    KvDeviceId type;
    KvDeviceId_deviceType(&probe, 0, &type);
    it = table.find(type);
    if (it != table.end()) return it->second;
  }
  FilterProfilePair none;
  // A miss is told by this flag, not by empty labels; callers test it before using either profile.
  none.notFound = 1;
  return none;
}
