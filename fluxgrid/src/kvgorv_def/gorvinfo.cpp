/*
 * Gives a record its starting state and tells whether it belongs to a given device id. The flags
 * for saved settings and alignment start cleared, so that stopping a recording puts back only what
 * was read from the device.
 */
#include "fluxgrid/gorvinfo.h"

#include "karvexdeviceapi/kvdeviceapi.h"

GorvInfo::GorvInfo(const KvString& fileName, const KvDeviceId& id) : logFileName(fileName), deviceId(id) {
  initialise();
}

GorvInfo::GorvInfo(KvDevice* scanned) {
  // Must come before the device is stored, because it sets the pointer to null.
  initialise();
  device = scanned;
  if (!scanned) return;
  KvDevice_deviceId(scanned, &deviceId);
  if (KvDevice_isInStringOutputMode(scanned)) {
    savedStringOutput.enabled = 1;
    savedStringOutput.type = static_cast<uint16_t>(KvDevice_stringOutputType(scanned));
    savedStringOutput.samplePeriod = static_cast<uint16_t>(KvDevice_stringSamplePeriod(scanned));
    savedStringOutput.skipFactor = static_cast<uint16_t>(KvDevice_stringSkipFactor(scanned));
  }
}

void GorvInfo::initialise() {
  hasResults = 0;
  resultCode = GorvRecord_NotProcessed;
  restoreOutputs = 1;
  alignmentSaved = 0;
  portsChanged = 0;
  savedAlignment[0] = KvQuaternion(0, 0, 0, 0);
  savedAlignment[1] = KvQuaternion(0, 0, 0, 0);
  // Indices 0, 4 and 8 are the diagonal, which makes this the identity matrix.
  for (int i = 0; i < 9; ++i) previousSoftIron.m_storage[i] = (i % 4 == 0) ? 1.0 : 0.0;
  nothingToRestore = 1;
  device = nullptr;
  settingsSaved = 0;
}

bool GorvInfo::matches(const KvDeviceId& id) const {
  // A connected device is asked for its current id; the stored one counts only without a device.
  if (device) {
    KvDeviceId current;
    KvDevice_deviceId(device, &current);
    return current == id;
  }
  return deviceId == id;
}
