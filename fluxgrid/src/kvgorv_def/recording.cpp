// Recording field-mapping log files: prepare each device, record on its master, put back what was
// saved when the recording stops.
#include "fluxgrid/gorvlog.h"
#include "fluxgrid/kvgorv.h"
#include "kvcommon/journaller.h"

namespace {

const char* const kNoDevice = "The device of this record is not connected.";
const char* const kFileNotWritten = "The log file could not be written completely.";

KvString masterLogFileName(KvDevice* master) {
  KvString name;
  KvDevice_logFileName(master, &name);
  return name;
}

/// The device API's reason for the call on d that just failed; never KRV_OK.
int failureReason(const KvDevice* d) {
  const int r = KvDevice_lastResult(d);
  return r != KRV_OK ? r : KRV_ERROR;
}

}  // namespace

bool KvGorv::prepareLogging(const KvDeviceId* id, const KvString* fileName, bool start) {
  if (!id || !fileName) return false;
  GorvInfo* record = recordFor(*id);
  if (!record) return false;
  KvDevice* device = record->device;
  if (!device) {
    raiseError(*id, KRV_NULLPTR, kNoDevice);
    return false;
  }
  KvDevice* master = KvDevice_master(device);

  if (KvDeviceId_isLorn(id) || KvDeviceId_isLorng(id)) {
    if (!configureDevice(record, device)) {
      raiseError(*id, failureReason(device), "Failed to configure device.");
      return false;
    }
  } else if (KvDeviceId_isBrill(id) && KvDevice_isMasterDevice(device)) {
    KvOutputConfigurationArray none;
    KvDevice_setOutputConfiguration(device, &none);
  } else if (KvDeviceId_isFesk(id) || KvDeviceId_isBrill(id)) {
    record->restoreOutputs = 0;
  } else if (KvDeviceId_isGlove(id)) {
    if (id->m_subDevice == 0) {
      KvOutputConfigurationArray outputs;
      outputs.push_back(KvOutputConfiguration(0xC820, 120));
      outputs.push_back(KvOutputConfiguration(0xE020, 120));
      outputs.push_back(KvOutputConfiguration(0x10A0, 0));
      outputs.push_back(KvOutputConfiguration(0xC840, 120));
      outputs.push_back(KvOutputConfiguration(0xC830, 120));
      if (!KvDevice_setOutputConfiguration(master, &outputs)) return false;
    }
    record->restoreOutputs = 0;
  }
  KvDevice_updateCachedDeviceInformation(device);

  // Devices on one master share its log file: only the first one prepared creates it.
  if (masterLogFileName(master).empty()) {
    record->logFileName = *fileName;
    const int r = KvDevice_createLogFile(master, fileName);
    if (r != KRV_OK) {
      raiseError(*id, r, "Failed to create a log file.");
      return false;
    }
  }
  if (!start) return true;
  KvString used;
  return startRecording(id, &used);
}

bool KvGorv::startRecording(const KvDeviceId* id, KvString* usedName) {
  if (!id) return false;
  GorvInfo* record = recordFor(*id);
  if (!record) {
    raiseError(*id, KRV_NULLPTR, "Failed to get GorvInfo for this device at the start of the recording.");
    return false;
  }
  if (!record->device) {
    raiseError(*id, KRV_NULLPTR, kNoDevice);
    return false;
  }
  KvDevice* master = KvDevice_master(record->device);
  auto recordingInto = [&] {
    const KvString name = masterLogFileName(master);
    if (usedName) *usedName = name;
    record->logFileName = name;
    return true;
  };
  if (KvDevice_isRecording(master)) return recordingInto();
  if (!KvDevice_gotoMeasurement(master)) {
    raiseError(*id, KRV_MEASUREMENTFAILED, "Failed to go to measurement.");
    return false;
  }
  const int64_t t0 = KvTimeStamp_nowMs();
  for (;;) {
    if (KvDevice_startRecording(master)) return recordingInto();
    KvTime_msleep(50);
    if (KvTimeStamp_nowMs() - t0 >= 1001) break;
  }
  raiseError(*id, KRV_TIMEOUT, "Timeout while trying to start recording.");
  return false;
}

// Start and stop raise errors on the host's thread, inside the interface's call of the mapper,
// which keeps a destruct from a handler from freeing the mapper under them.
int KvGorv::startLogging(const KvDeviceId* id, const KvString* fileName) {
  return prepareLogging(id, fileName, true) ? 1 : 0;
}

int KvGorv::startLogging(const KvDeviceIdArray* ids, const KvStringArray* fileNames, KvStringArray* usedFileNames) {
  if (!ids || !fileNames) return 0;
  if (ids->size() != fileNames->size()) {
    karvex::gorvLog(JLL_ERROR, "KvGorv::startLogging", "Failed to start logging, size mismatch");
    return 0;
  }
  KvStringArray localNames;
  KvStringArray& used = usedFileNames ? *usedFileNames : localNames;
  used = *fileNames;

  bool ok = true;
  for (KvSize j = 0; ok && j < ids->size(); ++j)
    if ((*ids)[j].m_subDevice == 0) ok = resetGorvResults((*ids)[j]);
  for (KvSize j = 0; ok && j < ids->size(); ++j) ok = prepareLogging(&(*ids)[j], &(*fileNames)[j], false);
  for (KvSize j = 0; ok && j < ids->size(); ++j) ok = startRecording(&(*ids)[j], &used[j]);
  if (ok) return 1;

  stopLogging(ids);
  karvex::gorvLog(JLL_ALERT, "KvGorv::startLogging", "Failed to start logging");
  return 0;
}

// As with starting, every failure for a device the mapper has a record of raises onGorvError, on the
// host's thread and before the call returns 0; an unknown device only returns 0.
bool KvGorv::stopLogging(const KvDeviceId* id) {
  if (!id) return false;
  GorvInfo* record = recordFor(*id);
  if (!record) return false;
  if (!record->device) {
    raiseError(*id, KRV_NULLPTR, kNoDevice);
    return false;
  }
  KvDevice* device = record->device;
  KvDevice* master = KvDevice_master(device);
  if (!master) master = device;

  // Only a recording this mapper may stop is waited for: another controller's goes on.
  if (KvDevice_isRecording(master) && KvDevice_stopRecording(master)) {
    const int64_t t0 = KvTimeStamp_nowMs();
    for (;;) {
      const int state = KvDevice_deviceState(master);
      if ((state != KDS_Recording && state != KDS_FlushingData) || KvTimeStamp_nowMs() - t0 >= 10000) break;
      KvTime_msleep(50);
    }
  }
  // Also a file created for a recording that never started: left open, the master's next
  // recording would go into it instead of the file asked for. A file that did not take every
  // sample fails the stop, once everything below is put back.
  int fileResult = KRV_OK;
  if (!masterLogFileName(master).empty() && !KvDevice_closeLogFile(master)) {
    fileResult = failureReason(master);
    karvex::gorvLog(JLL_ERROR, "KvGorv::stopLogging", kFileNotWritten, id);
  }
  KvDevice_gotoConfig(master);

  // Only what was read from this device goes back: a device never configured, or configured
  // only in part, keeps the settings it has.
  if (record->portsChanged) KvDevice_setPortConfiguration(device, &record->savedPortConfiguration);
  if (record->restoreOutputs && record->settingsSaved) {
    const GorvSavedStringOutput& s = record->savedStringOutput;
    if (s.enabled) KvDevice_setStringOutputMode(device, s.type, s.samplePeriod, s.skipFactor);
    KvOutputConfigurationArray outputs;
    KvDevice_outputConfiguration(device, &outputs);
    if (KvArray_compare(&record->savedOutputConfiguration, &outputs) != 0)
      KvDevice_setOutputConfiguration(device, &record->savedOutputConfiguration);
    KvSyncSettingArray sync;
    KvDevice_syncSettings(device, &sync);
    if (KvArray_compare(&record->savedSyncSettings, &sync) != 0)
      KvDevice_setSyncSettings(device, &record->savedSyncSettings);
  }
  if (record->settingsSaved) {
    swapOnboardFilterProfile(device, true);
    if (!record->savedFilterLabel.empty()) KvDevice_setOnboardFilterProfile_1(device, &record->savedFilterLabel);
  }
  int alignmentResult = KRV_OK;
  if (record->alignmentSaved && !(KvDevice_setAlignmentRotationQuaternion(device, 0, &record->savedAlignment[0]) &&
                                  KvDevice_setAlignmentRotationQuaternion(device, 1, &record->savedAlignment[1])))
    alignmentResult = failureReason(device);
  // Last: a handler may reset the mapper, which destroys the record.
  if (fileResult != KRV_OK) raiseError(*id, fileResult, kFileNotWritten);
  if (alignmentResult != KRV_OK) raiseError(*id, alignmentResult, "Failed to restore the alignment.");
  return fileResult == KRV_OK && alignmentResult == KRV_OK;
}

int KvGorv::stopLogging(const KvDeviceIdArray* ids) {
  if (!ids) return 0;
  bool all = true;
  for (const KvDeviceId& id : *ids) all = stopLogging(&id) && all;
  return all ? 1 : 0;
}
