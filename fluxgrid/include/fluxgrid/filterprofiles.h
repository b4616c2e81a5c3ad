// The process-wide table from device types to the two on-board filter profiles the field mapper
// switches between: the general one and the one for field-mapping recordings.
#pragma once

#include <cstdint>
#include <map>

#include "kvtypes/kvtypes.h"

struct FilterProfilePair {
  KvFilterProfile general;
  KvFilterProfile fieldMapping;
  uint8_t notFound;
  FilterProfilePair() : notFound(0) {}
};

/// Device-id ordering of the table (and of masters when results are written): by the 64-bit id
/// when either id is a legacy id, otherwise by product code (bytewise), hardware version, product
/// variant, 64-bit id and sub-device number.
struct DeviceIdLess {
  bool operator()(const KvDeviceId& a, const KvDeviceId& b) const;
};

typedef std::map<KvDeviceId, FilterProfilePair, DeviceIdLess> FilterProfileTable;

/// Built once, on first use; never changed afterwards.
const FilterProfileTable& filterProfileTable();
/// The key under which the table holds the device's type.
KvDeviceId filterProfileKey(const KvDeviceId& id);
/// The pair for a device, or empty profiles with notFound = 1.
FilterProfilePair lookupFilterProfiles(const KvDeviceId& id);
