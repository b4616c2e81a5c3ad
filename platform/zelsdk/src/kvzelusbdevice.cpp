/*
 * Serves a docked sensor's device object from the UsbSensor behind it. Getters and handler
 * functions go through usbOf, which throws once the manager has closed the port; null arguments
 * are answered with a result code instead.
 */
#include <stdexcept>

#include "sdkcore.h"

namespace {
// The reference stays usable as long as d, which holds a share of the sensor.
zelsim::UsbSensor& usbOf(KvZelUsbDevicePrivate* d) {
  if (!d || !d->valid.load()) throw std::logic_error("KvZelUsbDevice used after its port was closed");
  return *d->usb;
}
}  // namespace

KvZelUsbDevice::KvZelUsbDevice(KvZelUsbDevicePrivate* priv) : d(priv) {}
KvZelUsbDevice::~KvZelUsbDevice() { delete d; }

KvString KvZelUsbDevice::productCode() const { return KvString(usbOf(d).productCode); }
KvDeviceId KvZelUsbDevice::deviceId() const { return usbOf(d).port.m_deviceId; }
KvPortInfo KvZelUsbDevice::portInfo() const { return usbOf(d).port; }
// USB devices keep no result of their own: after the validity check the answer is KRV_OK with an
// empty text.
KvResultValue KvZelUsbDevice::lastResult() const { return (void)usbOf(d), KRV_OK; }
KvString KvZelUsbDevice::lastResultText() const { return (void)usbOf(d), KvString(); }
bool KvZelUsbDevice::isValid() const { return d && d->valid.load(); }

int KvZelUsbDevice_addKvZelCallbackHandler(KvZelUsbDevice* device, KvZelCallbackPlainC* handler, int chain) {
  if (!device || !handler) return KRV_NULLPTR;
  return zelsim::addHandler(usbOf(KvZelSdkAccess::priv(device)).handlers, handler, chain);
}

int KvZelUsbDevice_addKvZelCallbackHandlerHeld(KvZelUsbDevice* device, KvZelCallbackPlainC* handler, int chain,
                                               KvZelHandlerRelease release, void* context) {
  // A null device yields a null registry for addHeldHandler to handle, while a closed one throws
  // from inside that call.
  return zelsim::addHeldHandler([&] { return device ? &usbOf(KvZelSdkAccess::priv(device)).handlers : nullptr; },
                                handler, chain, release, context);
}

int KvZelUsbDevice_removeKvZelCallbackHandler(KvZelUsbDevice* device, KvZelCallbackPlainC* handler, int chain) {
  (void)chain;
  if (!device || !handler) return KRV_NULLPTR;
  // Searches this device's registry only; chain makes no difference here.
  return zelsim::resultOf(usbOf(KvZelSdkAccess::priv(device)).handlers.remove(handler));
}

int KvZelUsbDevice_clearKvZelCallbackHandlers(KvZelUsbDevice* device, int chain) {
  (void)chain;
  if (!device) return KRV_NULLPTR;
  return zelsim::resultOf(usbOf(KvZelSdkAccess::priv(device)).handlers.clear());
}
