// The field mapper's record of one device: what was saved before a recording (to put back when it
// stops), the previous field map read from the device, and the processing result.
#pragma once

#include <cstdint>

#include "fluxgrid/gorvresults.h"
#include "kvtypes/kvtypes.h"

struct KvDevice;

struct GorvSavedStringOutput {
  uint8_t enabled;
  uint16_t type;
  uint16_t samplePeriod;
  uint16_t skipFactor;
  GorvSavedStringOutput() : enabled(0), type(0), samplePeriod(0), skipFactor(0) {}
};

/// resultCode of a record that was never processed, and of a glove's main unit.
enum GorvRecordCode { GorvRecord_GloveMainUnit = 5, GorvRecord_NotProcessed = 6 };

struct GorvInfo {
  uint8_t hasResults;
  int32_t resultCode;
  uint8_t restoreOutputs;    ///< stopping restores string mode, outputs and sync settings
  uint8_t alignmentSaved;    ///< savedAlignment holds what the device had; restored at stop
  uint8_t portsChanged;      ///< the port configuration was changed for the recording
  KvIntArray savedPortConfiguration;
  KvOutputConfigurationArray savedOutputConfiguration;
  KvSyncSettingArray savedSyncSettings;
  KvString savedFilterLabel;
  KvQuaternion savedAlignment[2];
  GorvResults results;
  KvMatrix fieldSamples;     ///< N x 3 calibrated magnetic field the result was computed from
  KvMatrix verticalSamples;  ///< N x 3 vertical direction per sample
  GorvSavedStringOutput savedStringOutput;
  KvMatrix3x3 previousSoftIron;  ///< field map read from the calibration record
  KvVector3 previousHardIron;
  uint8_t nothingToRestore;  ///< no previous field map to put back (not read, or a result was written)
  KvDevice* device;          ///< null for records made from a log file
  KvString logFileName;
  KvDeviceId deviceId;
  /// String mode, outputs, sync settings and the filter label were read from the device; without
  /// them stopping a recording has nothing to put back.
  uint8_t settingsSaved;

  /// A record for a device of a loaded log file.
  GorvInfo(const KvString& fileName, const KvDeviceId& id);
  /// A record for a scanned device.
  explicit GorvInfo(KvDevice* scanned);
  GorvInfo(const GorvInfo&) = delete;
  GorvInfo& operator=(const GorvInfo&) = delete;

  /// The device's current id when it has one, else the id given at creation.
  bool matches(const KvDeviceId& id) const;

 private:
  void initialise();
};
