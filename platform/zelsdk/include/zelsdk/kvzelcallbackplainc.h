// The sensor SDK's callback table: 14 plain function pointers, called by position on the SDK's
// own threads with the table itself first. A null entry is skipped.
//
// Devices, ports, packets and texts handed to an entry are valid only during the call; copy what
// you keep (KvDataPacket(packet), KvPortInfo(portInfo)). Entries are read atomically, so a handler
// may switch its own entry off (store null) while the SDK runs.
#pragma once

#include "zelsdk/kvzeldefs.h"

class KvZelDevice;
class KvZelUsbDevice;
struct KvZelCallbackPlainC;

struct KvZelCallbackPlainC {
  void (*m_onAdvertisementFound)(KvZelCallbackPlainC* thisPtr, const KvPortInfo* portInfo);
  void (*m_onBatteryUpdated)(KvZelCallbackPlainC* thisPtr, KvZelDevice* device, int batteryLevel, int chargingStatus);
  void (*m_onLiveDataAvailable)(KvZelCallbackPlainC* thisPtr, KvZelDevice* device, const KvDataPacket* packet);
  void (*m_onProgressUpdated)(KvZelCallbackPlainC* thisPtr, KvZelDevice* device, int current, int total,
                              const KvString* identifier);
  void (*m_onDeviceUpdateDone)(KvZelCallbackPlainC* thisPtr, const KvPortInfo* portInfo,
                               KvZelFirmwareUpdateResult result);
  void (*m_onError)(KvZelCallbackPlainC* thisPtr, KvResultValue result, const KvString* errorString);
  void (*m_onRecordedDataAvailable)(KvZelCallbackPlainC* thisPtr, KvZelDevice* device, const KvDataPacket* packet);
  void (*m_onRecordingStopped)(KvZelCallbackPlainC* thisPtr, KvZelDevice* device);
  void (*m_onDeviceStateChanged)(KvZelCallbackPlainC* thisPtr, KvZelDevice* device, KvDeviceState newState,
                                 KvDeviceState oldState);
  void (*m_onButtonClicked)(KvZelCallbackPlainC* thisPtr, KvZelDevice* device, uint32_t timestamp);
  void (*m_onRecordedDataDone)(KvZelCallbackPlainC* thisPtr, KvZelDevice* device);
  void (*m_onUsbProgressUpdated)(KvZelCallbackPlainC* thisPtr, KvZelUsbDevice* device, int current, int total,
                                 const KvString* identifier);
  void (*m_onUsbRecordedDataAvailable)(KvZelCallbackPlainC* thisPtr, KvZelUsbDevice* device,
                                       const KvDataPacket* packet);
  void (*m_onUsbRecordedDataDone)(KvZelCallbackPlainC* thisPtr, KvZelUsbDevice* device);
};

/// Gives a held registration's reference back to the host (see
/// KvZelConnectionManager_addKvZelCallbackHandlerHeld).
typedef void (*KvZelHandlerRelease)(void* context);
