#include <stdexcept>

#include "sdkcore.h"

namespace {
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
KvResultValue KvZelUsbDevice::lastResult() const { return (void)usbOf(d), KRV_OK; }
KvString KvZelUsbDevice::lastResultText() const { return (void)usbOf(d), KvString(); }
bool KvZelUsbDevice::isValid() const { return d && d->valid.load(); }

int KvZelUsbDevice_addKvZelCallbackHandler(KvZelUsbDevice* device, KvZelCallbackPlainC* handler, int chain) {
  if (!device || !handler) return KRV_NULLPTR;
  usbOf(KvZelSdkAccess::priv(device)).handlers.add(handler, chain != 0);
  return KRV_OK;
}

int KvZelUsbDevice_addKvZelCallbackHandlerHeld(KvZelUsbDevice* device, KvZelCallbackPlainC* handler, int chain) {
  if (!device || !handler) return KRV_NULLPTR;
  usbOf(KvZelSdkAccess::priv(device)).handlers.add(handler, chain != 0, true);
  return KRV_OK;
}

int KvZelUsbDevice_removeKvZelCallbackHandler(KvZelUsbDevice* device, KvZelCallbackPlainC* handler, int chain) {
  (void)chain;
  if (!device || !handler) return KRV_NULLPTR;
  return usbOf(KvZelSdkAccess::priv(device)).handlers.remove(handler, nullptr) ? KRV_OK : KRV_NOTFOUND;
}

void KvZelUsbDevice_clearKvZelCallbackHandlers(KvZelUsbDevice* device, int chain) {
  (void)chain;
  if (device) usbOf(KvZelSdkAccess::priv(device)).handlers.clear();
}
