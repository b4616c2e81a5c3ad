// Basic definitions of the sensor SDK: export macros, states, modes and library-wide functions.
#pragma once

#include "kvtypes/kvtypes.h"

#ifndef KVZELSDK_API
#define KVZELSDK_API extern "C" __attribute__((visibility("default")))
#endif
#ifndef KVZELSDK_CLASS
#define KVZELSDK_CLASS __attribute__((visibility("default")))
#endif

/// States of a connected sensor, reported by onDeviceStateChanged.
enum KvDeviceState : int {
  KDS_Initial = 0,
  KDS_Config = 1,
  KDS_Measurement = 2,
  KDS_WaitForRecordingStart = 3,
  KDS_Recording = 4,
  KDS_FlushingData = 5,
  KDS_Destructing = 6  ///< the sensor went away (powered down, or its port is closing)
};

/// What a live packet holds. CustomMode4 carries sample time, calibrated data and orientation;
/// OrientationQuaternion sample time and orientation; RateQuantities sample time and calibrated data.
enum KvPayloadMode : int {
  KvPayloadMode_OrientationQuaternion = 0,
  KvPayloadMode_RateQuantities = 1,
  KvPayloadMode_CustomMode1 = 10,
  KvPayloadMode_CustomMode2 = 11,
  KvPayloadMode_CustomMode3 = 12,
  KvPayloadMode_CustomMode4 = 13,
  KvPayloadMode_CustomMode5 = 14
};

/// Orientation resets.
enum KvResetMethod : int {
  KRM_Heading = 0,  ///< the current heading becomes zero
  KRM_DefaultAlignment = 1  ///< undo every earlier reset
};

/// Outcome of a firmware update (8 bits wide).
enum KvZelFirmwareUpdateResult : int {
  KZFUR_Success = 0,
  KZFUR_Failed = 1,
  KZFUR_Cancelled = 2,
  KZFUR_FileNotFound = 3,
  KZFUR_NotSupported = 4
};

/// Fills version with the SDK's version.
KVZELSDK_API void kvzelsdkDllVersion(KvVersion* version);
/// A short English text for a firmware-update result; never null.
KVZELSDK_API const char* KvZelFirmwareUpdateResultToString(KvZelFirmwareUpdateResult result);
