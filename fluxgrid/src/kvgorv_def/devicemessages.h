// Messages the field mapper exchanges with a device: calibration-record requests and stores.
#pragma once

#include <cstdint>
#include <vector>

#include "fluxgrid/ucalmanager.h"
#include "karvexdeviceapi/kvdeviceapi.h"

namespace gorvmsg {

/// A message to device with the given data bytes, addressed to the device's bus id.
KvMessage make(KvDevice* device, int messageId, const std::vector<uint8_t>& data);

/// Fetches the device's calibration record into manager. False unless the device answered with a
/// record message of a whole record (four or five pages) that the manager could read: a short or
/// foreign reply must never be taken for the device's record.
bool fetchCalibrationRecord(KvDevice* device, const KvDeviceId& id, UcalManager& manager);

/// Pages a record image of this manager occupies on the device.
inline int pageCount(const UcalManager& manager) { return manager.isFullSize() ? 5 : 4; }
const int kPageSize = 264;
const int kBlockSize = 66;

}  // namespace gorvmsg
