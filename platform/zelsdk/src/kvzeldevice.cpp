/*
 * Carries out a device object's queries and commands on the simulated Sensor behind it, which
 * holds the state and the last result. Member calls other than isValid first pass through
 * sensorOf, which throws std::logic_error once the object is invalid. The manager clears the valid
 * flag when the port closes and deletes its device objects only at its own end.
 */
#include <stdexcept>

#include "simsensor.h"

using zelsim::Sensor;

namespace {

// The position in this table is the profile index the Sensor stores, so reordering the entries
// changes what a stored index means.
const KvFilterProfile kProfiles[] = {KvFilterProfile(0, 1, "Standard", "General", 'F', 1, 0),
                                     KvFilterProfile(1, 1, "Standard", "Dynamic", 'F', 1, 0)};
// Must equal the number of entries above: it bounds the label search and the array handed to the
// host.
constexpr int kProfileCount = 2;

Sensor& sensorOf(const KvZelDevice* device, KvZelDevicePrivate* d) {
  (void)device;
  // A null d is tested first and gets the message about a closed port; the other message is for
  // objects lent to a callback.
  if (!d || !d->valid.load()) {
    throw std::logic_error(d && d->transient
                               ? "KvZelDevice used after the callback that handed it over returned"
                               : "KvZelDevice used after its port was closed");
  }
  return *d->sensor;
}

}  // namespace

// Repeats the validity check at each use, so methods with several steps take the reference once.
#define SENSOR sensorOf(this, d)

KvZelDevice::KvZelDevice(KvZelDevicePrivate* priv) : d(priv) {}
// The object owns d, and with it a share of the sensor.
KvZelDevice::~KvZelDevice() { delete d; }

KvString KvZelDevice::deviceTagName() const { return KvString(SENSOR.tag()); }

bool KvZelDevice::setDeviceTagName(const KvString& tagName) {
  Sensor& s = SENSOR;
  // Refused before setTag, so the old name stays.
  if (tagName.empty()) {
    s.setResult(KRV_INVALIDPARAM, "Tag name must not be empty");
    return false;
  }
  s.setTag(tagName.toStdString());
  s.setResult(KRV_OK, "");
  return true;
}

KvString KvZelDevice::bluetoothAddress() const { return KvString(SENSOR.address); }
KvPortInfo KvZelDevice::portInfo() const { return SENSOR.port(); }
KvDeviceId KvZelDevice::deviceId() const { return SENSOR.id; }
KvString KvZelDevice::productCode() const { return KvString(SENSOR.id.m_productCode); }
// The sensor is looked up only for its validity check; the version is fixed.
KvVersion KvZelDevice::firmwareVersion() const { return (void)SENSOR, KvVersion(2, 6, 0, 12); }
int KvZelDevice::batteryLevel() const { return SENSOR.battery(); }
bool KvZelDevice::isCharging() const { return SENSOR.charging(); }
KvDeviceState KvZelDevice::deviceState() const { return SENSOR.state(); }

KvFilterProfileArray KvZelDevice::getAvailableFilterProfiles() const {
  (void)SENSOR;
  return KvFilterProfileArray(kProfileCount, kProfiles);
}

// Indexes the table directly, so the sensor's profile index must stay below kProfileCount.
KvFilterProfile KvZelDevice::onboardFilterProfile() const { return kProfiles[SENSOR.profileIndex()]; }

bool KvZelDevice::setOnboardFilterProfile(const KvString& label) {
  Sensor& s = SENSOR;
  // The label must match exactly, including case. The first match passes its table position to the
  // sensor; without a match the profile stays unchanged.
  for (int i = 0; i < kProfileCount; ++i)
    if (label.toStdString() == kProfiles[i].m_label) return s.setProfileIndex(i);
  s.setResult(KRV_NOTFOUND, "No filter profile with label '" + label.toStdString() + "'");
  return false;
}

int KvZelDevice::outputRate() const { return SENSOR.outputRate(); }
bool KvZelDevice::setOutputRate(int rate) { return SENSOR.setOutputRate(rate); }

KvIntArray KvZelDevice::supportedOutputRates() const {
  (void)SENSOR;
  const int rates[] = {1, 4, 10, 12, 15, 20, 30, 60};
  // The count must be kept equal to the length of rates.
  return KvIntArray(8, rates);
}

bool KvZelDevice::startMeasurement(KvPayloadMode mode) { return SENSOR.startMeasurement(mode); }
bool KvZelDevice::stopMeasurement() { return SENSOR.stopMeasurement(); }
bool KvZelDevice::isMeasuring() const { return SENSOR.isMeasuring(); }
KvPayloadMode KvZelDevice::payloadMode() const { return SENSOR.payloadMode(); }

bool KvZelDevice::disableLogging() {
  Sensor& s = SENSOR;
  s.setResult(KRV_OK, "");
  return true;  // the simulated sensors never log to a file
}

bool KvZelDevice::resetOrientation(KvResetMethod method) { return SENSOR.resetOrientation(method); }
KvResultValue KvZelDevice::lastResult() const { return SENSOR.lastResult(); }
KvString KvZelDevice::lastResultText() const { return KvString(SENSOR.lastResultText()); }
// Does not throw, so a host can test a kept pointer before using it.
bool KvZelDevice::isValid() const { return d && d->valid.load(); }

int KvZelDevice_addKvZelCallbackHandler(KvZelDevice* device, KvZelCallbackPlainC* handler, int chain) {
  // Null arguments give a result code, but an invalid device still throws from sensorOf.
  if (!device || !handler) return KRV_NULLPTR;
  sensorOf(device, KvZelSdkAccess::priv(device)).handlers.add(handler, chain != 0);
  return KRV_OK;
}

int KvZelDevice_addKvZelCallbackHandlerHeld(KvZelDevice* device, KvZelCallbackPlainC* handler, int chain) {
  if (!device || !handler) return KRV_NULLPTR;
  sensorOf(device, KvZelSdkAccess::priv(device)).handlers.add(handler, chain != 0, true);
  return KRV_OK;
}

int KvZelDevice_removeKvZelCallbackHandler(KvZelDevice* device, KvZelCallbackPlainC* handler, int chain) {
  (void)chain;
  if (!device || !handler) return KRV_NULLPTR;
  Sensor& s = sensorOf(device, KvZelSdkAccess::priv(device));
  bool held = true;
  const bool found = s.handlers.remove(handler, &held);
  // Returns at once only if the handler was found with held true. In the other cases, an
  // unregistered handler included, it first waits for the core to be idle.
  if (!found || !held) s.core->waitUntilIdle();
  return found ? KRV_OK : KRV_NOTFOUND;
}

void KvZelDevice_clearKvZelCallbackHandlers(KvZelDevice* device, int chain) {
  (void)chain;
  // With no result to return, a null device is simply ignored.
  if (!device) return;
  Sensor& s = sensorOf(device, KvZelSdkAccess::priv(device));
  if (!s.handlers.clear()) s.core->waitUntilIdle();
}

// The elements are plain pointers: an array of them does not own the devices, which the manager
// deletes.
const KvArrayDescriptor g_kvZelDevicePtrArrayDescriptor = {sizeof(KvZelDevicePtr), nullptr, nullptr, nullptr,
                                                           nullptr, "KvZelDevicePtrArray"};
