// Preparing a device for a field-mapping recording: save, then change, undoing on failure.
#include <functional>
#include <string>
#include <vector>

#include "devicemessages.h"
#include "fluxgrid/filterprofiles.h"
#include "fluxgrid/gorvlog.h"
#include "fluxgrid/kvgorv.h"
#include "kvcommon/journaller.h"

namespace {

std::vector<std::string> splitLabel(const char* label) {
  std::vector<std::string> parts;
  std::string text(label);
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

int missingLabels(const KvFilterProfile& profile, const KvFilterProfileArray& available) {
  const std::vector<std::string> parts = splitLabel(profile.m_label);
  int matched = 0;
  for (const KvFilterProfile& a : available)
    for (const std::string& part : parts)
      if (part == a.m_label) ++matched;
  return static_cast<int>(parts.size()) - matched;
}

bool setFilterLabel(KvDevice* device, const KvString& label) {
  return KvDevice_setOnboardFilterProfile_1(device, &label) != 0;
}

/// Steps taken so far, undone newest first unless the whole configuration succeeded.
class UndoList {
 public:
  ~UndoList() {
    if (m_committed) return;
    for (auto it = m_steps.rbegin(); it != m_steps.rend(); ++it) (*it)();
  }
  void push(std::function<void()> step) { m_steps.push_back(std::move(step)); }
  void commit() { m_committed = true; }

 private:
  std::vector<std::function<void()>> m_steps;
  bool m_committed = false;
};

}  // namespace

KvFilterProfile KvGorv::swapOnboardFilterProfile(KvDevice* device, bool restore) {
  if (!device) return KvFilterProfile();
  KvDeviceId id;
  KvDevice_deviceId(device, &id);
  const FilterProfilePair pair = lookupFilterProfiles(id);
  if (pair.notFound) return KvFilterProfile();
  const KvFilterProfile& x = restore ? pair.fieldMapping : pair.general;
  const KvFilterProfile& y = restore ? pair.general : pair.fieldMapping;
  KvFilterProfileArray available;
  KvDevice_availableOnboardFilterProfiles(device, &available);
  if (missingLabels(y, available) == 0) return y;
  if (missingLabels(x, available) == 0 && KvDevice_replaceFilterProfile(device, &x, &y)) return y;
  return KvFilterProfile();
}

bool KvGorv::configureDevice(GorvInfo* record, KvDevice* device) {
  if (!record || !device) return false;
  KvDeviceId id;
  KvDevice_deviceId(device, &id);

  // Settings change only in configuration, and anything may have left the master measuring (a
  // host that stopped its recording, a controller still open). A recording goes on and the
  // configuration fails: this mapper's own (its file on the master) is left here, and the device
  // API refuses, with its reason, to end another controller's.
  KvDevice* master = KvDevice_master(device);
  KvString ownFile;
  if (KvDevice_isRecording(master) && !KvDevice_logFileName(master, &ownFile)->empty()) return false;
  if (!KvDevice_gotoConfig(master)) return false;

  // 1. What stopping the recording will put back.
  record->savedStringOutput = GorvSavedStringOutput();
  if (KvDevice_isInStringOutputMode(device)) {
    record->savedStringOutput.enabled = 1;
    record->savedStringOutput.type = static_cast<uint16_t>(KvDevice_stringOutputType(device));
    record->savedStringOutput.samplePeriod = static_cast<uint16_t>(KvDevice_stringSamplePeriod(device));
    record->savedStringOutput.skipFactor = static_cast<uint16_t>(KvDevice_stringSkipFactor(device));
  }
  KvDevice_outputConfiguration(device, &record->savedOutputConfiguration);
  KvDevice_syncSettings(device, &record->savedSyncSettings);
  KvFilterProfile current;
  KvDevice_onboardFilterProfile(device, &current);
  record->savedFilterLabel = KvString(current.m_label);
  KvDevice_portConfiguration(device, &record->savedPortConfiguration);
  record->settingsSaved = 1;

  // 2-4. The field map the device holds now, for restoring it later.
  UcalManager ucal;
  if (!gorvmsg::fetchCalibrationRecord(device, id, ucal)) {
    karvex::gorvLog(JLL_ERROR, "KvGorv::configureDevice", "Could not initialize UCAL");
    return false;
  }
  const KvVector3 offset = ucal.magneticOffset();
  const KvMatrix3x3 matrix = ucal.magneticMatrix();
  record->previousHardIron = offset;
  record->previousSoftIron = matrix;
  record->nothingToRestore = 0;

  UndoList undo;
  // 5. Alignment: identity for the recording. Flagged as saved only once both frames were read,
  // so a stop never writes rotations that were not read from the device.
  KvDevice_alignmentRotationQuaternion(device, &record->savedAlignment[0], 0);
  KvDevice_alignmentRotationQuaternion(device, &record->savedAlignment[1], 1);
  record->alignmentSaved = 1;
  const KvQuaternion identity;
  for (int frame = 0; frame < 2; ++frame) {
    if (!KvDevice_setAlignmentRotationQuaternion(device, frame, &identity)) return false;
    undo.push([device, record, frame] {
      KvDevice_setAlignmentRotationQuaternion(device, frame, &record->savedAlignment[frame]);
    });
  }

  // 6. A device already on the field-mapping profile goes back to a general one afterwards.
  const FilterProfilePair pair = lookupFilterProfiles(id);
  if (!pair.notFound && record->savedFilterLabel == KvString(pair.fieldMapping.m_label)) {
    KvFilterProfileArray available;
    KvDevice_availableOnboardFilterProfiles(device, &available);
    record->savedFilterLabel = available.empty() ? KvString() : KvString(available[0].m_label);
  }

  // 7. On-board filter profile, and the sync settings that go with it.
  KvSyncSettingArray sync;
  if (KvDeviceId_isGnss(&id)) {
    const bool kx = KvDeviceId_isLornKx(&id) != 0;
    if (KvDeviceId_isLornV(&id) || kx)
      sync.push_back(KvSyncSetting(kx ? KVL_In2 : KVL_Gnss1Pps, KVF_Gnss1Pps, KVP_RisingEdge, 50000));
    const bool fastClock = KvDeviceId_isWyrMark5(&id) || KvDeviceId_isLornV(&id) || kx;
    sync.push_back(KvSyncSetting(kx ? KVL_In2 : KVL_GnssClockIn, KVF_ClockBiasEstimation, KVP_RisingEdge, 1000, 0, 0,
                                 0, static_cast<uint16_t>(fastClock ? 1000 : 250)));
    if (!setFilterLabel(device, KvString(KvDeviceId_isRtk(&id) ? "GeneralNoBaro_RTK" : "GeneralNoBaro"))) return false;
    undo.push([device, record] { setFilterLabel(device, record->savedFilterLabel); });
  } else {
    const KvFilterProfile y = swapOnboardFilterProfile(device, false);
    if (y.m_label[0] == 0 || !setFilterLabel(device, KvString(y.m_label))) {
      swapOnboardFilterProfile(device, true);
      return false;
    }
    undo.push([this, device, record] {
      swapOnboardFilterProfile(device, true);
      setFilterLabel(device, record->savedFilterLabel);
    });
  }

  // 8. Sync settings.
  if (!KvDevice_setSyncSettings(device, &sync)) return false;
  undo.push([device, record] { KvDevice_setSyncSettings(device, &record->savedSyncSettings); });

  // 9. Magnetic field, status word, fine sample time and quaternion at 100 Hz.
  KvOutputConfigurationArray outputs;
  for (uint16_t dataId : {0xC020, 0xE020, 0x1060, 0x2010}) outputs.push_back(KvOutputConfiguration(dataId, 100));
  if (!KvDevice_setOutputConfiguration(device, &outputs)) return false;
  undo.push([device, record] { KvDevice_setOutputConfiguration(device, &record->savedOutputConfiguration); });

  // 10. Ports in mode 5 switch to mode 1 for the recording.
  record->portsChanged = 0;
  KvIntArray ports(record->savedPortConfiguration);
  bool changed = false;
  for (int& word : ports) {
    if ((word & 0xF0000) == 0x50000) {
      word = (word & ~0xE0000) | 0x10000;
      changed = true;
    }
  }
  if (changed) {
    if (!KvDevice_setPortConfiguration(device, &ports)) return false;
    record->portsChanged = 1;
  }
  undo.commit();
  return true;
}
