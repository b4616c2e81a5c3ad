// A sensor connected over Bluetooth. Objects belong to the SDK: the one returned by
// KvZelConnectionManager::device stays valid until close; one handed to a callback only during
// that call. A method of an object that is no longer valid throws std::logic_error.
#pragma once

#include "zelsdk/kvzelcallback.h"

struct KvZelDevicePrivate;

class KVZELSDK_CLASS KvZelDevice {
 public:
  KvString deviceTagName() const;
  bool setDeviceTagName(const KvString& tagName);
  KvString bluetoothAddress() const;
  KvPortInfo portInfo() const;
  KvDeviceId deviceId() const;
  KvString productCode() const;
  KvVersion firmwareVersion() const;
  /// Percent, 0 to 100.
  int batteryLevel() const;
  bool isCharging() const;
  KvDeviceState deviceState() const;

  KvFilterProfileArray getAvailableFilterProfiles() const;
  KvFilterProfile onboardFilterProfile() const;
  /// Selects a profile of getAvailableFilterProfiles by its label.
  bool setOnboardFilterProfile(const KvString& label);

  /// Output rate in Hz: 60, 30, 20, 15, 12, 10, 4 or 1.
  int outputRate() const;
  bool setOutputRate(int rate);
  KvIntArray supportedOutputRates() const;

  bool startMeasurement(KvPayloadMode mode);
  bool stopMeasurement();
  bool isMeasuring() const;
  KvPayloadMode payloadMode() const;
  bool disableLogging();
  bool resetOrientation(KvResetMethod method);

  KvResultValue lastResult() const;
  KvString lastResultText() const;
  /// False once the callback that handed the object over has returned, or its port was closed.
  bool isValid() const;

  /// Handlers for this device's events only (chain: keep the handlers already registered).
  void addKvZelCallbackHandler(KvZelCallback* handler);
  void addKvZelCallbackHandler(KvZelCallbackPlainC* handler, bool chain);
  void removeKvZelCallbackHandler(KvZelCallback* handler);
  void removeKvZelCallbackHandler(KvZelCallbackPlainC* handler, bool chain);
  void clearKvZelCallbackHandlers(bool chain = true);

 private:
  explicit KvZelDevice(KvZelDevicePrivate* d);
  ~KvZelDevice();
  KvZelDevice(const KvZelDevice&);
  KvZelDevice& operator=(const KvZelDevice&);
  friend struct KvZelSdkAccess;
  KvZelDevicePrivate* d;
};

typedef KvZelDevice* KvZelDevicePtr;

KVZELSDK_API const KvArrayDescriptor g_kvZelDevicePtrArrayDescriptor;

/// Pointers to devices; the array owns none of them.
class KvZelDevicePtrArray : public KvArrayImpl<KvZelDevicePtr, &g_kvZelDevicePtrArrayDescriptor, KvZelDevicePtrArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};

// Plain registration functions behind the class members (chain non-zero: add to the handlers
// already registered; zero: replace them). Removal, clearing and replacing keep the promise and
// may be refused as KvZelConnectionManager's do.
KVZELSDK_API int KvZelDevice_addKvZelCallbackHandler(KvZelDevice* device, KvZelCallbackPlainC* handler, int chain);
/// As KvZelConnectionManager_addKvZelCallbackHandlerHeld, for this device's events.
KVZELSDK_API int KvZelDevice_addKvZelCallbackHandlerHeld(KvZelDevice* device, KvZelCallbackPlainC* handler, int chain,
                                                         KvZelHandlerRelease release, void* context);
KVZELSDK_API int KvZelDevice_removeKvZelCallbackHandler(KvZelDevice* device, KvZelCallbackPlainC* handler, int chain);
KVZELSDK_API int KvZelDevice_clearKvZelCallbackHandlers(KvZelDevice* device, int chain);

inline void KvZelDevice::addKvZelCallbackHandler(KvZelCallback* handler) {
  KvZelDevice_addKvZelCallbackHandler(this, handler, 1);
}
inline void KvZelDevice::addKvZelCallbackHandler(KvZelCallbackPlainC* handler, bool chain) {
  KvZelDevice_addKvZelCallbackHandler(this, handler, chain ? 1 : 0);
}
inline void KvZelDevice::removeKvZelCallbackHandler(KvZelCallback* handler) {
  KvZelDevice_removeKvZelCallbackHandler(this, handler, 1);
}
inline void KvZelDevice::removeKvZelCallbackHandler(KvZelCallbackPlainC* handler, bool chain) {
  KvZelDevice_removeKvZelCallbackHandler(this, handler, chain ? 1 : 0);
}
inline void KvZelDevice::clearKvZelCallbackHandlers(bool chain) { KvZelDevice_clearKvZelCallbackHandlers(this, chain ? 1 : 0); }
