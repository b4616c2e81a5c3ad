// The device's field map: switching to factory values for a recording, and writing the previous
// values back into the calibration record when a new result is rejected.
#include <cstring>

#include "devicemessages.h"
#include "fluxgrid/gorvlog.h"
#include "fluxgrid/kvgorv.h"
#include "kvcommon/journaller.h"

// Puts the master in configuration, then sends the request to the device itself. The master stays
// in configuration afterwards, also when the send fails. startLogging runs this for ids with
// sub-device 0 before it prepares any device.
bool KvGorv::resetGorvResults(const KvDeviceId& id) {
  GorvInfo* record = recordFor(id);
  if (!record) {
    raiseError(id, KRV_NULLPTR, "Failed to get GorvInfo for this device at the start of the GORV reset.");
    return false;
  }
  KvDevice* device = record->device;
  if (!device) {
    raiseError(id, KRV_NULLPTR, "The device of this record is not connected.");
    return false;
  }
  KvDevice* master = KvDevice_master(device);
  if (!KvDevice_gotoConfig(master)) {
    // The log names the master, which did not change state, while the host's error carries the id
    // it asked about.
    KvDeviceId masterId;
    KvDevice_deviceId(master, &masterId);
    karvex::gorvLog(JLL_ERROR, "KvGorv::resetGorvResults", "Failed to go to config.", &masterId);
    raiseError(id, KRV_GOTOCONFIGFAILED, "Failed to go to config.");
    return false;
  }
  const int timeout = (KvDeviceId_isFesk(&id) || KvDeviceId_isBrill(&id)) ? 1000 : 0;
  const KvMessage message =
      KvDeviceId_isGlove(&id) ? gorvmsg::make(device, KMID_SetGorvResults, {3, 0}) : gorvmsg::make(device, KMID_SetGorvResults, {0});
  // Read back from the built message because make() keeps only the low byte of the device's bus
  // id: 0x1FD would be stopped here as well as 0xFD.
  if (KvMessage_getBusId(&message) == 0xFD) {
    karvex::gorvLog(JLL_ERROR, "KvGorv::resetGorvResults", "Invalid bus ID!");
    return false;
  }
  KvMessage reply;
  if (!KvDevice_sendCustomMessage(device, &message, 1, &reply, timeout)) {
    const char* text = "Failed to send a message to use factory gorv calibration values.";
    karvex::gorvLog(JLL_ERROR, "KvGorv::resetGorvResults", text, &id);
    raiseError(id, KRV_UNEXPECTEDMSG, text);
    return false;
  }
  return true;
}

// Reads the device's record afresh, replaces the magnetic offset, the matrix and the filter label
// in it, and writes the whole image back, so the other contents stay as the device reported them.
// Failures go to the log and not to the host's error callback.
void KvGorv::restorePreviousResults(const KvDeviceId* id) {
  if (!id) return;
  GorvInfo* record = recordFor(*id);
  // The flag is 1 until configureDevice has read the previous values from the device. Without this
  // test the initial values of a record would be written as if they were a calibration.
  if (!record || record->nothingToRestore) return;
  KvDevice* device = record->device;
  if (!device) {
    karvex::gorvLog(JLL_ERROR, "KvGorv::restorePreviousResults", "The device of this record is not connected.", id);
    return;
  }
  const bool wasMeasuring = KvDevice_isMeasuring(device) != 0;
  if (wasMeasuring) KvDevice_gotoConfig(device);
  // Whatever happens below, a device that was measuring goes back to measuring.
  struct BackToMeasurement {
    KvDevice* device;
    bool wanted;
    ~BackToMeasurement() {
      if (wanted) KvDevice_gotoMeasurement(device);
    }
  } back{device, wasMeasuring};

  UcalManager ucal;
  if (!gorvmsg::fetchCalibrationRecord(device, *id, ucal)) {
    karvex::gorvLog(JLL_ERROR, "KvGorv::restorePreviousResults", "Could not initialize ucal");
    return;
  }
  ucal.setMagneticOffset(record->previousHardIron);
  ucal.setMagneticMatrix(record->previousSoftIron);
  // The label field is zero-filled first, so a shorter label is padded with zeros. One of 62
  // characters or more is cut to 62 and has no terminator.
  uint8_t label[62] = {};
  const KvSize labelLength = record->savedFilterLabel.length();
  std::memcpy(label, record->savedFilterLabel.c_str(), labelLength < sizeof(label) ? labelLength : sizeof(label));
  ucal.setFilterProfileLabel(label);

  // The first save only asks for the size, the second fills the buffer. The loops below read pages
  // * 264 bytes from it, so the image must be at least that long.
  const int size = ucal.save(nullptr);
  KvByteArray image(static_cast<KvSize>(size));
  ucal.save(image.data());
  const int pages = gorvmsg::pageCount(ucal);
  const uint8_t address = static_cast<uint8_t>((2 * id->m_subDevice) & 0xFF);
  bool failed = false;
  for (int p = 0; p < pages; ++p) {
    for (int b = 0; b < 4; ++b) {
      // Four blocks of 66 bytes make one page of 264. Page 2, block 3 starts at 2 * 264 + 3 * 66 =
      // 726 and ends at 792, where page 3 begins.
      const int at = p * gorvmsg::kPageSize + b * gorvmsg::kBlockSize;
      std::vector<uint8_t> data(3 + gorvmsg::kBlockSize);
      data[0] = address;
      data[1] = static_cast<uint8_t>(p);
      data[2] = static_cast<uint8_t>(b);
      std::memcpy(data.data() + 3, image.data() + at, gorvmsg::kBlockSize);
      const KvMessage store = gorvmsg::make(device, KMID_StoreUcal, data);
      KvMessage reply;
      // A block that fails does not end the loops: the remaining blocks are still sent, but the
      // flag stays set and the commit is withheld.
      if (!KvDevice_sendCustomMessage(device, &store, 1, &reply, 10000) || reply.messageId() != KMID_StoreUcalAck)
        failed = true;
    }
  }
  if (failed) {
    // No commit: the device keeps using the record it had rather than a partly written one.
    karvex::gorvLog(JLL_ERROR, "KvGorv::restorePreviousResults", "Settings NOT successfully written");
    return;
  }
  if (KvDeviceId_isLorn(id) || KvDeviceId_isLorng(id)) {
    const KvMessage commit = gorvmsg::make(device, KMID_StoreUcal, {255});
    KvMessage reply;
    KvDevice_sendCustomMessage(device, &commit, 1, &reply, 0);
  }
}

void KvGorv::restorePreviousResults(const KvDeviceIdArray* ids) {
  // Ids are handled one after another, and a failure for one does not keep the rest from being
  // restored.
  if (!ids) return;
  for (const KvDeviceId& id : *ids) restorePreviousResults(&id);
}
