// Callbacks of the device API: a table of plain function pointers, each called with the table
// itself first, and a class whose virtual handlers the table forwards to. A handler left at its
// default clears its own table entry, so the device API stops calling what nobody handles.
#pragma once

#include <cstdint>

#include "kvtypes/kvtypes.h"

struct KvDevice;
struct KvCallbackPlainC;
class KvDevicePtrArray;

/// Device states reported by onDeviceStateChanged.
enum KvDeviceState : int {
  KDS_Initial = 0,
  KDS_Config = 1,
  KDS_Measurement = 2,
  KDS_WaitingForRecordingStart = 3,
  KDS_Recording = 4,
  KDS_FlushingData = 5,
  // Reported when the controller closes the device's port or file; the device goes after it, so
  // its pointer must not be used later.
  KDS_Destructing = 6
};

// The table arrives as cb, which lets a handler reach its own data by casting cb to a type derived
// from this struct. The order of the entries is part of the binary layout shared by caller and
// host, so reordering them or inserting one breaks code already built against it.
struct KvCallbackPlainC {
  // The new state comes before the old one; both are KvDeviceState values passed as int, so the
  // compiler does not notice a swap.
  void (*m_onDeviceStateChanged)(KvCallbackPlainC* cb, KvDevice* dev, int newState, int oldState);
  void (*m_onLiveDataAvailable)(KvCallbackPlainC* cb, KvDevice* dev, const KvDataPacket* packet);
  void (*m_onMissedPackets)(KvCallbackPlainC* cb, KvDevice* dev, int count, int first, int last);
  void (*m_onWakeupReceived)(KvCallbackPlainC* cb, KvDevice* dev);
  // While a log file loads, the last report has current == total even when reading fails, so
  // completion must not be taken for success; m_onError tells of the failure before it.
  void (*m_onProgressUpdated)(KvCallbackPlainC* cb, KvDevice* dev, int current, int total);
  int (*m_onWriteMessageToLogFile)(KvCallbackPlainC* cb, KvDevice* dev, const KvByteArray* message);
  void (*m_onBufferedDataAvailable)(KvCallbackPlainC* cb, KvDevice* dev, const KvDataPacket* packet);
  void (*m_onConnectivityChanged)(KvCallbackPlainC* cb, KvDevice* dev, int newState);
  void (*m_onInfoResponse)(KvCallbackPlainC* cb, KvDevice* dev, int request);
  void (*m_onError)(KvCallbackPlainC* cb, KvDevice* dev, int error);
  void (*m_onNonDataMessage)(KvCallbackPlainC* cb, KvDevice* dev, const KvMessage* message);
  void (*m_onMessageDetected)(KvCallbackPlainC* cb, KvDevice* dev, int type, const KvByteArray* raw);
  void (*m_onMessageReceivedFromDevice)(KvCallbackPlainC* cb, KvDevice* dev, const KvMessage* message);
  void (*m_onMessageSentToDevice)(KvCallbackPlainC* cb, KvDevice* dev, const KvMessage* message);
  void (*m_onDeviceListChanged)(KvCallbackPlainC* cb, const KvDevicePtrArray* devices, intptr_t data);
  void (*m_onAllBufferedDataAvailable)(KvCallbackPlainC* cb, const KvDevicePtrArray* devices);
  void (*m_onDataUnavailable)(KvCallbackPlainC* cb, KvDevice* dev, int64_t packetId);
  void (*m_onAllDataAvailable)(KvCallbackPlainC* cb, const KvDevicePtrArray* devices);
  void (*m_onRecordedDataAvailable)(KvCallbackPlainC* cb, KvDevice* dev, const KvDataPacket* packet);
  void (*m_onAllRecordedDataAvailable)(KvCallbackPlainC* cb, const KvDevicePtrArray* devices);
  void (*m_onRestoreCommunication)(KvCallbackPlainC* cb, const KvString* portName, int result);
  // Names a custom channel and no device; bytes that the host receives on such a channel go the
  // opposite way, through KvControl_transmissionReceived.
  void (*m_onTransmissionRequest)(KvCallbackPlainC* cb, int channel, const KvByteArray* data);
  void (*m_onDataStored)(KvCallbackPlainC* cb, KvDevice* dev);
};

/// Virtual slot k (1..23) handles table entry k-1.
class KvCallback : public KvCallbackPlainC {
 public:
  KvCallback();
  // A controller is given the table's address, so a copy would be another table that nobody
  // registered.
  KvCallback(const KvCallback&) = delete;
  KvCallback& operator=(const KvCallback&) = delete;
  // Remove the handler from its controllers first and wait for a result of 1: once this destructor
  // runs, the derived part is gone and a late callback would no longer reach its overrides.
  virtual ~KvCallback();

  // The default implementation is what clears the table entry, so an override that also calls the
  // base version would end its own calls. The same holds for the handlers below.
  virtual void handleDeviceState(KvDevice* dev, int newState, int oldState);
  virtual void handleLiveData(KvDevice* dev, const KvDataPacket* packet);
  virtual void handleMissedPackets(KvDevice* dev, int count, int first, int last);
  virtual void handleWakeup(KvDevice* dev);
  virtual void handleProgress(KvDevice* dev, int current, int total);
  virtual int handleWriteMessageToLogFile(KvDevice* dev, const KvByteArray* message);
  virtual void handleBufferedData(KvDevice* dev, const KvDataPacket* packet);
  virtual void handleConnectivity(KvDevice* dev, int newState);
  virtual void handleInfoResponse(KvDevice* dev, int request);
  virtual void handleError(KvDevice* dev, int error);
  virtual void handleNonDataMessage(KvDevice* dev, const KvMessage* message);
  virtual void handleMessageDetected(KvDevice* dev, int type, const KvByteArray* raw);
  virtual void handleMessageReceived(KvDevice* dev, const KvMessage* message);
  virtual void handleMessageSent(KvDevice* dev, const KvMessage* message);
  virtual void handleDeviceList(const KvDevicePtrArray* devices, intptr_t data);
  virtual void handleAllBufferedData(const KvDevicePtrArray* devices);
  virtual void handleDataUnavailable(KvDevice* dev, int64_t packetId);
  virtual void handleAllData(const KvDevicePtrArray* devices);
  virtual void handleRecordedData(KvDevice* dev, const KvDataPacket* packet);
  virtual void handleAllRecordedData(const KvDevicePtrArray* devices);
  virtual void handleRestoreCommunication(const KvString* portName, int result);
  virtual void handleTransmissionRequest(int channel, const KvByteArray* data);
  virtual void handleDataStored(KvDevice* dev);
};
