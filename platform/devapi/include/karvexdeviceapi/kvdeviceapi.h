// The device API: controller (ports, custom channels, log files), port scanner and devices.
// A C interface over opaque handles; functions never throw. Functions that succeed or fail return
// 1 or 0 and leave the reason in the owner's last result (KvControl_lastResult,
// KvDevice_lastResult).
//
// Null pointers, one rule for every function: the handle and every pointer argument must point at
// something, unless the function's comment says what null means. A call given a null one changes
// nothing. A function that succeeds or fails returns 0 and leaves KRV_NULLPTR as its handle's last
// result (KvDevice_createLogFile, which returns the reason, returns KRV_NULLPTR too; a null handle
// has no last result to set, and KvDevice_lastResult (null) is KRV_NULLPTR). A getter returns null
// for a null out, and for a null handle its out emptied; a function without a result does nothing.
#pragma once

#include <cstdint>

#include "karvexdeviceapi/kvcallback.h"
#include "kvtypes/kvtypes.h"

#ifndef KVDEVICEAPI_API
#define KVDEVICEAPI_API extern "C" __attribute__((visibility("default")))
#endif

struct KvControl;
struct KvDevice;
typedef KvDevice* KvDevicePtr;

KVDEVICEAPI_API const KvArrayDescriptor g_kvDevicePtrArrayDescriptor;

/// Pointers to devices; the array owns none of them.
class KvDevicePtrArray : public KvArrayImpl<KvDevicePtr, &g_kvDevicePtrArrayDescriptor, KvDevicePtrArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};

/// Option bits of KvControl_setOptions and KvDevice_setOptions.
enum KvOption : int {
  KVO_Calibrate = 1,
  KVO_Orientation = 2,
  KVO_RetainBufferedData = 16,
  KVO_OrientationInBufferedStream = 64
};

// Controller. Handler tables follow one rule (kvcommon/callbackcalls.h): a removal (or a close or
// destruct) that returns 1 returns only once no call of the handler runs on another thread, so the
// host may free it. The callback the caller is itself inside is the exception: it goes on. Where
// waiting would close a cycle of waits (callbacks of two controllers acting on each other), the
// call is refused at once: 0 with KRV_INVALIDOPERATION, and nothing was waited for.
KVDEVICEAPI_API KvControl* KvControl_construct(void);
/// Closes, then removes every handler; 1 once the controller is gone (from inside one of its own
/// callbacks it is freed when that delivery ends). 0 (KRV_INVALIDOPERATION) when removing the
/// handlers was refused: the controller stays, closed, with its handlers.
KVDEVICEAPI_API int KvControl_destruct(KvControl* c);
/// Closes every port, custom port and log file; their devices report KDS_Destructing and go. A
/// log file this controller created ends as KvDevice_closeLogFile ends it (a recording stops after
/// its batch in progress, then the end record), and every master this controller took out of
/// configuration or created the log file of returns to configuration, as the next controller
/// expects to find it; the state changes are reported before KDS_Destructing. A file another
/// controller created is that controller's, and so is its master: it stays as it is. 1 once the callbacks queued before have
/// run (at once from inside one of them); 0 (KRV_INVALIDOPERATION) when waiting for them was
/// refused: closed all the same.
KVDEVICEAPI_API int KvControl_close(KvControl* c);
KVDEVICEAPI_API void KvControl_setOptions(KvControl* c, int enable, int disable);
KVDEVICEAPI_API int KvControl_options(const KvControl* c);
KVDEVICEAPI_API void KvControl_addCallbackHandler(KvControl* c, KvCallbackPlainC* handler, int chain);
/// 1 once the handler is called no more (and the callbacks queued before have run, unless called
/// from inside one); 0 (KRV_INVALIDOPERATION) when refused: the handler stays registered.
KVDEVICEAPI_API int KvControl_removeCallbackHandler(KvControl* c, KvCallbackPlainC* handler, int chain);
KVDEVICEAPI_API int KvControl_openPort_1(KvControl* c, const KvPortInfo* port, int ignoreTimeouts, int detectRs485);
KVDEVICEAPI_API int KvControl_openCustomPort(KvControl* c, int channel, int timeoutMs, int flag);
KVDEVICEAPI_API KvPortInfo* KvControl_customPortInfo(const KvControl* c, KvPortInfo* out, int channel);
/// Closes the port, ending a log file of its device as KvControl_close does.
KVDEVICEAPI_API void KvControl_closeCustomPort(KvControl* c, int channel);
/// Bytes that the host received on a custom channel.
KVDEVICEAPI_API void KvControl_transmissionReceived(KvControl* c, int channel, const KvByteArray* data);
KVDEVICEAPI_API int KvControl_openLogFile(KvControl* c, const KvString* fileName);
/// The device with this id among every device of the controller; a null or empty id gives the main
/// device opened last. Null when there is none.
KVDEVICEAPI_API KvDevice* KvControl_device(const KvControl* c, const KvDeviceId* id);
KVDEVICEAPI_API KvDevicePtrArray* KvControl_mainDevices(const KvControl* c, KvDevicePtrArray* out);
KVDEVICEAPI_API int KvControl_lastResult(const KvControl* c);

// Port scanner.
KVDEVICEAPI_API KvPortInfoArray* KvScanner_scanPorts(KvPortInfoArray* out, int baudrate, int singleScanTimeoutMs,
                                                     int ignoreNonKvDevices, int detectRs485);
KVDEVICEAPI_API int KvScanner_scanPort(KvPortInfo* port, int baudrate, int singleScanTimeoutMs, int detectRs485);

// Devices: identity and hierarchy.
KVDEVICEAPI_API KvDeviceId* KvDevice_deviceId(const KvDevice* d, KvDeviceId* out);
/// The top device of the tree (the device itself when it has no master). Never null for a device.
KVDEVICEAPI_API KvDevice* KvDevice_master(const KvDevice* d);
KVDEVICEAPI_API int KvDevice_isMasterDevice(const KvDevice* d);
KVDEVICEAPI_API KvDevicePtrArray* KvDevice_children(const KvDevice* d, KvDevicePtrArray* out);
KVDEVICEAPI_API int KvDevice_subDeviceCount(const KvDevice* d);
/// Sub-device k (1..count), or null.
KVDEVICEAPI_API KvDevice* KvDevice_subDevice(const KvDevice* d, int k);
KVDEVICEAPI_API KvDevice* KvDevice_findDevice(const KvDevice* d, const KvDeviceId* id);
KVDEVICEAPI_API int KvDevice_busId(const KvDevice* d);
KVDEVICEAPI_API KvVersion* KvDevice_firmwareVersion(const KvDevice* d, KvVersion* out);
KVDEVICEAPI_API int KvDevice_lastResult(const KvDevice* d);
KVDEVICEAPI_API void KvDevice_updateCachedDeviceInformation(KvDevice* d);

// States.
KVDEVICEAPI_API int KvDevice_deviceState(const KvDevice* d);
/// Both: 0 (KRV_INVALIDOPERATION) on a master another controller created a log file on (below).
/// Configuration ends a recording.
KVDEVICEAPI_API int KvDevice_gotoConfig(KvDevice* d);
KVDEVICEAPI_API int KvDevice_gotoMeasurement(KvDevice* d);
KVDEVICEAPI_API int KvDevice_isMeasuring(const KvDevice* d);
KVDEVICEAPI_API int KvDevice_isRecording(const KvDevice* d);

// Settings (setters need the configuration state of the device's master).
KVDEVICEAPI_API int KvDevice_isInStringOutputMode(const KvDevice* d);
KVDEVICEAPI_API int KvDevice_stringOutputType(const KvDevice* d);
KVDEVICEAPI_API int KvDevice_stringSamplePeriod(const KvDevice* d);
KVDEVICEAPI_API int KvDevice_stringSkipFactor(const KvDevice* d);
KVDEVICEAPI_API int KvDevice_setStringOutputMode(KvDevice* d, int type, int samplePeriod, int skipFactor);
KVDEVICEAPI_API KvOutputConfigurationArray* KvDevice_outputConfiguration(const KvDevice* d,
                                                                         KvOutputConfigurationArray* out);
KVDEVICEAPI_API int KvDevice_setOutputConfiguration(KvDevice* d, const KvOutputConfigurationArray* config);
/// The outputs the data of a loaded log file carry.
KVDEVICEAPI_API KvOutputConfigurationArray* KvDevice_processedOutputConfiguration(const KvDevice* d,
                                                                                  KvOutputConfigurationArray* out);
KVDEVICEAPI_API int KvDevice_updateRateForDataIdentifier(const KvDevice* d, int dataIdentifier);
KVDEVICEAPI_API KvSyncSettingArray* KvDevice_syncSettings(const KvDevice* d, KvSyncSettingArray* out);
KVDEVICEAPI_API int KvDevice_setSyncSettings(KvDevice* d, const KvSyncSettingArray* settings);
KVDEVICEAPI_API KvFilterProfile* KvDevice_onboardFilterProfile(const KvDevice* d, KvFilterProfile* out);
KVDEVICEAPI_API KvFilterProfileArray* KvDevice_availableOnboardFilterProfiles(const KvDevice* d,
                                                                             KvFilterProfileArray* out);
KVDEVICEAPI_API int KvDevice_setOnboardFilterProfile_1(KvDevice* d, const KvString* label);
/// Replaces an available profile by another one (the device's profile slots are limited).
KVDEVICEAPI_API int KvDevice_replaceFilterProfile(KvDevice* d, const KvFilterProfile* current,
                                                  const KvFilterProfile* replacement);
/// Host-side filter profile for orientation computed from file data.
KVDEVICEAPI_API int KvDevice_setVriFilterProfile_1(KvDevice* d, const KvString* label);
KVDEVICEAPI_API KvIntArray* KvDevice_portConfiguration(const KvDevice* d, KvIntArray* out);
KVDEVICEAPI_API int KvDevice_setPortConfiguration(KvDevice* d, const KvIntArray* config);
KVDEVICEAPI_API KvQuaternion* KvDevice_alignmentRotationQuaternion(const KvDevice* d, KvQuaternion* out, int frame);
KVDEVICEAPI_API int KvDevice_setAlignmentRotationQuaternion(KvDevice* d, int frame, const KvQuaternion* q);
KVDEVICEAPI_API void KvDevice_setOptions(KvDevice* d, int enable, int disable);
KVDEVICEAPI_API int KvDevice_options(const KvDevice* d);

// Log files and recording (on a master). A master's file, the recording into it and the master's
// state belong to the controller that created the file until it closes the file. Another
// controller sees no file of its own there; its state change, start, stop or close is refused
// with 0 and KRV_INVALIDOPERATION and leaves all as it is (a start on a master that records
// already excepted: it changes nothing).
/// KRV_OK, or the reason the file could not be created (KRV_INVALIDOPERATION: the master has one).
KVDEVICEAPI_API int KvDevice_createLogFile(KvDevice* d, const KvString* fileName);
/// The master's file that this controller created; empty when there is none.
KVDEVICEAPI_API KvString* KvDevice_logFileName(const KvDevice* d, KvString* out);
/// 1 (KRV_OK) at once on a master that records already.
KVDEVICEAPI_API int KvDevice_startRecording(KvDevice* d);
KVDEVICEAPI_API int KvDevice_stopRecording(KvDevice* d);
/// Ends the file with its end record and closes it; 0 with KRV_ERROR when a sample or the end
/// record could not be written (as on a full disk): the file then loads as cut short.
KVDEVICEAPI_API int KvDevice_closeLogFile(KvDevice* d);

// Loaded log files.
/// Starts reading the samples on a thread of the device API; progress arrives through
/// onProgressUpdated and always ends with current == total, also when reading fails. current never
/// decreases; both count bytes of the sample area, scaled down to a total of INT_MAX for a larger
/// one. A load that does not deliver the whole file reports onError (main device, reason) before
/// that last report: KRV_UNEXPECTEDMSG for a file cut short (it ends partway through a record, or,
/// of the current format, without its end record), KRV_OUTOFMEMORY when the samples did not fit.
KVDEVICEAPI_API int KvDevice_loadLogFile(KvDevice* d);
KVDEVICEAPI_API int KvDevice_getDataPacketCount(const KvDevice* d);
KVDEVICEAPI_API KvDataPacket* KvDevice_getDataPacketByIndex(const KvDevice* d, KvDataPacket* out, int index);

/// Sends a message to the device. With waitForResult, reply receives the device's answer (a null
/// reply: the answer is not kept); the result is 1 when an answer came within timeoutMs (a timeout
/// of 0 waits as long as the device needs) and is not an error message.
KVDEVICEAPI_API int KvDevice_sendCustomMessage(KvDevice* d, const KvMessage* message, int waitForResult,
                                               KvMessage* reply, int timeoutMs);
