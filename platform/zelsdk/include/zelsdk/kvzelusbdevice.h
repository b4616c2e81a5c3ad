// A sensor connected over USB (docked), used for data export. Lifetime rules as KvZelDevice.
#pragma once

#include "zelsdk/kvzelcallback.h"

// Gives the host a handle to one docked sensor: the getters read through a private pointer, and
// handlers are registered through exported C functions. The inline members only forward to those
// functions and turn chain into 1 or 0. The constructor and destructor are private, so objects are
// made and deleted through KvZelSdkAccess and never by the host.
struct KvZelUsbDevicePrivate;

class KVZELSDK_CLASS KvZelUsbDevice {
 public:
  KvString productCode() const;
  KvDeviceId deviceId() const;
  KvPortInfo portInfo() const;
  KvResultValue lastResult() const;
  KvString lastResultText() const;
  // Can be asked at any time while the object exists; the other getters throw std::logic_error
  // once the port is closed.
  bool isValid() const;

  void addKvZelCallbackHandler(KvZelCallback* handler);
  void addKvZelCallbackHandler(KvZelCallbackPlainC* handler, bool chain);
  void removeKvZelCallbackHandler(KvZelCallback* handler);
  void removeKvZelCallbackHandler(KvZelCallbackPlainC* handler, bool chain);
  void clearKvZelCallbackHandlers(bool chain = true);

 private:
  // Takes over d, which the destructor deletes.
  explicit KvZelUsbDevice(KvZelUsbDevicePrivate* d);
  ~KvZelUsbDevice();
  // Private because a copied object would share d and delete it a second time.
  KvZelUsbDevice(const KvZelUsbDevice&);
  KvZelUsbDevice& operator=(const KvZelUsbDevice&);
  friend struct KvZelSdkAccess;
  KvZelUsbDevicePrivate* d;
};

KVZELSDK_API int KvZelUsbDevice_addKvZelCallbackHandler(KvZelUsbDevice* device, KvZelCallbackPlainC* handler, int chain);
/// As KvZelConnectionManager_addKvZelCallbackHandlerHeld, for this device's events.
KVZELSDK_API int KvZelUsbDevice_addKvZelCallbackHandlerHeld(KvZelUsbDevice* device, KvZelCallbackPlainC* handler,
                                                            int chain, KvZelHandlerRelease release, void* context);
KVZELSDK_API int KvZelUsbDevice_removeKvZelCallbackHandler(KvZelUsbDevice* device, KvZelCallbackPlainC* handler,
                                                           int chain);
KVZELSDK_API int KvZelUsbDevice_clearKvZelCallbackHandlers(KvZelUsbDevice* device, int chain);

// The handler converts to KvZelCallbackPlainC on the way. The result code is dropped here; a host
// that needs it calls the C function.
inline void KvZelUsbDevice::addKvZelCallbackHandler(KvZelCallback* handler) {
  KvZelUsbDevice_addKvZelCallbackHandler(this, handler, 1);
}
inline void KvZelUsbDevice::addKvZelCallbackHandler(KvZelCallbackPlainC* handler, bool chain) {
  KvZelUsbDevice_addKvZelCallbackHandler(this, handler, chain ? 1 : 0);
}
inline void KvZelUsbDevice::removeKvZelCallbackHandler(KvZelCallback* handler) {
  KvZelUsbDevice_removeKvZelCallbackHandler(this, handler, 1);
}
inline void KvZelUsbDevice::removeKvZelCallbackHandler(KvZelCallbackPlainC* handler, bool chain) {
  KvZelUsbDevice_removeKvZelCallbackHandler(this, handler, chain ? 1 : 0);
}
inline void KvZelUsbDevice::clearKvZelCallbackHandlers(bool chain) {
  KvZelUsbDevice_clearKvZelCallbackHandlers(this, chain ? 1 : 0);
}
