// The connection manager: finds sensors (Bluetooth advertisements while device detection is
// enabled, USB sensors on request), opens their ports, synchronises them and delivers their events
// to the registered callback handlers on the SDK's own threads.
#pragma once

#include "zelsdk/kvzeldevice.h"
#include "zelsdk/kvzelusbdevice.h"

struct KvZelConnectionManagerPrivate;

class KVZELSDK_CLASS KvZelConnectionManager {
 public:
  /// Throws std::runtime_error when the SDK cannot start (construct() returns null instead).
  KvZelConnectionManager();
  /// Closes every port first, then removes every handler as a clear does. Never destroy the
  /// manager from inside one of its callbacks. Where a wait of this would close a cycle of waits
  /// (destroyed from a callback that a delivery of this manager waits for), it goes on without that
  /// wait: no call of a handler begins after it, and the handler's call in that cycle ends on its
  /// own, after this returns (a held handler's release says when).
  ~KvZelConnectionManager();
  /// A new manager owned by the caller, or null when the SDK cannot start (see lastConstructionError).
  static KvZelConnectionManager* construct();
  static KvString lastConstructionError();

  /// Advertisements (onAdvertisementFound) arrive only between enable and disable; disable
  /// returns once no advertisement is being delivered any more. Where that wait would close a
  /// cycle of waits, disable is refused (false, KRV_INVALIDOPERATION) and detection stays on.
  bool enableDeviceDetection();
  bool disableDeviceDetection();
  bool isDeviceDetectionEnabled() const;

  /// The ports of the sensors on USB.
  KvPortInfoArray detectUsbDevices();
  /// Connects the sensor behind the port; blocks until it is ready (its first battery and state
  /// callbacks have returned) or failed. Callbacks keep arriving meanwhile. Fills in the port's
  /// device id when it was not set. Refused (KRV_INVALIDOPERATION) from the sensor's own callback
  /// while it connects, and where the wait would close a cycle of waits (the attempt then gives up).
  bool openPort(KvPortInfo& portInfo);
  /// Returns once no callback of the sensor's runs on another thread (the one this is called from
  /// goes on). Where that wait would close a cycle of waits it is refused (false,
  /// KRV_INVALIDOPERATION) and the port stays open.
  bool closePort(const KvPortInfo& portInfo);
  /// The connected Bluetooth sensor with this id, or null; valid until close.
  KvZelDevice* device(const KvDeviceId& deviceId) const;
  /// The connected USB sensor with this id, or null; valid until close.
  KvZelUsbDevice* usbDevice(const KvDeviceId& deviceId) const;
  KvZelDevicePtrArray connectedDevices() const;

  /// Synchronises the clocks of all connected sensors to the root sensor's clock.
  bool startSync(const KvString& rootBluetoothAddress);
  bool stopSync();
  bool isSyncing() const;

  KvResultValue lastResult() const;
  KvString lastResultText() const;
  /// Closes all ports and disables detection, each as closePort and disableDeviceDetection do;
  /// devices report KDS_Destructing (on the calling thread) and become invalid. What is refused
  /// stays open, and lastResult() is then KRV_INVALIDOPERATION.
  void close();

  void addKvZelCallbackHandler(KvZelCallback* handler);
  void addKvZelCallbackHandler(KvZelCallbackPlainC* handler, bool chain);
  void removeKvZelCallbackHandler(KvZelCallback* handler);
  void removeKvZelCallbackHandler(KvZelCallbackPlainC* handler, bool chain);
  void clearKvZelCallbackHandlers(bool chain = true);

 private:
  KvZelConnectionManager(const KvZelConnectionManager&);
  KvZelConnectionManager& operator=(const KvZelConnectionManager&);
  friend struct KvZelSdkAccess;
  KvZelConnectionManagerPrivate* d;
};

// Plain registration functions behind the class members. chain non-zero adds the handler to those
// already registered (remove/clear: also from every device); zero replaces them.
//
// Once a removal (or clear, or replacing add) returns KRV_OK, no call of the removed handler runs
// on another thread, so the handler may be destroyed. The call the caller is itself inside is the
// exception: a handler may remove itself or others from inside a call, and that call goes on.
// Where waiting would close a cycle of waits (two handlers removing each other from their calls,
// on one manager or on two), the change is refused at once with KRV_INVALIDOPERATION: the handler
// stays registered and nothing was waited for. No time-out is involved.
KVZELSDK_API int KvZelConnectionManager_addKvZelCallbackHandler(KvZelConnectionManager* manager,
                                                                KvZelCallbackPlainC* handler, int chain);
// The held form: a host that keeps its handler alive by a reference (an interpreter's object)
// hands one reference over with each add, and the registration owns it. The SDK gives it back by
// calling release(context) exactly once per add: when the registration has ended (the handler was
// removed, cleared or replaced, or the manager destroyed) and no call through it is in flight any
// more, on the thread that ended it or on the thread whose call through it ends last. So ending a
// held registration never waits for its calls and is never refused, and the handler lives until
// its last call through the registration has returned. An add that registers nothing (the handler
// is registered there already, the replacement is refused, an argument is null, the device is no
// longer valid) gives the reference back before it returns or throws. release runs with no lock
// of the SDK held and must not throw; a null release is refused (KRV_NULLPTR).
KVZELSDK_API int KvZelConnectionManager_addKvZelCallbackHandlerHeld(KvZelConnectionManager* manager,
                                                                    KvZelCallbackPlainC* handler, int chain,
                                                                    KvZelHandlerRelease release, void* context);
/// KRV_NOTFOUND: not registered. KRV_INVALIDOPERATION: refused, see above.
KVZELSDK_API int KvZelConnectionManager_removeKvZelCallbackHandler(KvZelConnectionManager* manager,
                                                                   KvZelCallbackPlainC* handler, int chain);
/// KRV_NOTFOUND: not registered. KRV_INVALIDOPERATION: refused, see above.
KVZELSDK_API int KvZelConnectionManager_clearKvZelCallbackHandlers(KvZelConnectionManager* manager, int chain);

inline void KvZelConnectionManager::addKvZelCallbackHandler(KvZelCallback* handler) {
  KvZelConnectionManager_addKvZelCallbackHandler(this, handler, 1);
}
inline void KvZelConnectionManager::addKvZelCallbackHandler(KvZelCallbackPlainC* handler, bool chain) {
  KvZelConnectionManager_addKvZelCallbackHandler(this, handler, chain ? 1 : 0);
}
inline void KvZelConnectionManager::removeKvZelCallbackHandler(KvZelCallback* handler) {
  KvZelConnectionManager_removeKvZelCallbackHandler(this, handler, 1);
}
inline void KvZelConnectionManager::removeKvZelCallbackHandler(KvZelCallbackPlainC* handler, bool chain) {
  KvZelConnectionManager_removeKvZelCallbackHandler(this, handler, chain ? 1 : 0);
}
inline void KvZelConnectionManager::clearKvZelCallbackHandlers(bool chain) {
  KvZelConnectionManager_clearKvZelCallbackHandlers(this, chain ? 1 : 0);
}
