/*
 * Runs the simulated Bluetooth and USB sensors behind the connection manager. Construction builds
 * the sensors from the settings, a detection thread announces the unconnected ones, and openPort
 * gives an opened sensor a device object the host can hold. Closing a port only marks that object
 * invalid; its memory goes with the manager, so a pointer kept by the host can still be asked
 * whether it is valid. Results are stored in the Core, which the manager shares with the sensors
 * and the detection thread. The manager's mutex is let go before sensors are closed or threads
 * joined, since handlers may call back into the manager.
 */
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "simsensor.h"

using zelsim::Core;
using zelsim::Sensor;
using zelsim::UsbSensor;

namespace {

/// Device detection: one thread that advertises every sensor not yet connected, once per
/// enable, and delivers the injected onError. Each delivery is a call of the detection in
/// core->threadCalls, which is registered from enable until disable ends it.
struct Detection {
  // Guards stop only; the loop's position and times are locals of the thread.
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  // No thread is named here: the manager keeps it, and the manager's own guard covers it.
  zelsim::ForkGuard forkGuard{mutex, &cv};
};

// The shared pointers are taken by value, so the core, the sensors and det outlive the manager if
// this thread has been detached.
void advertise(std::shared_ptr<Core> core, std::vector<std::shared_ptr<Sensor>> sensors,
               std::shared_ptr<Detection> det) {
  kvNameThisThread("zel detection");
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto step = std::chrono::milliseconds(core->config.advertiseMs);
  size_t next = 0;
  // A negative errorAtMs means no error is injected; the max below merely keeps the unused time
  // from lying before start.
  bool errorPending = core->config.errorAtMs >= 0;
  const auto errorAt = start + std::chrono::milliseconds(std::max(core->config.errorAtMs, 0));
  for (;;) {
    const bool adPending = next < sensors.size();
    // Counted from start, so a slow handler does not shift the later times. With a step of 100 ms,
    // sensors 0, 1 and 2 are due at 100, 200 and 300 ms; one that is overdue is handled without a
    // further wait.
    const auto adAt = start + step * static_cast<int>(next + 1);
    {
      // Held for the wait alone. A handler running under it would block stopDetection when that
      // sets stop.
      std::unique_lock<std::mutex> lock(det->mutex);
      // With nothing left to send the thread sleeps until it is stopped, and detection still
      // counts as enabled.
      if (!adPending && !errorPending) {
        det->cv.wait(lock, [&] { return det->stop; });
        return;
      }
      // Sleeps until the earlier of the events still pending; a true result from the wait means
      // stop, a false one means the time has come.
      const auto wake = !adPending ? errorAt : !errorPending ? adAt : std::min(adAt, errorAt);
      if (det->cv.wait_until(lock, wake, [&] { return det->stop; })) return;
    }
    // Read once per pass: when both events are due, the advertisement goes out first and the error
    // follows in the same pass.
    const auto now = Clock::now();
    if (adPending && now >= adAt) {
      // next moves on even if the sensor is skipped below. One that is connected at its turn is
      // therefore not announced later, even after it disconnects, until detection is disabled and
      // enabled again.
      const std::shared_ptr<Sensor>& s = sensors[next++];
      if (!s->isConnected() && !s->isPoweredDown()) {
        // Marks a delivery as running until the end of this block, which is what endCalls waits
        // for. It tests false once the key has ended, so no handler is called after that.
        const karvex::CallRegistryBase::Call delivery(core->threadCalls, det.get());
        if (!delivery) return;  // detection has ended
        // One description is lent to all handlers for the length of this delivery.
        const zelsim::Lent<KvPortInfo> port(*core, core->transientPort(s->port()));
        core->deliver(nullptr, "onAdvertisementFound", false, [&](KvZelCallbackPlainC* h) {
          if (auto f = zelsim::entry(&h->m_onAdvertisementFound)) f(h, port.get());
        });
      }
    }
    if (errorPending && now >= errorAt) {
      // Cleared before the delivery, so the error is sent at most once per enable.
      errorPending = false;
      const karvex::CallRegistryBase::Call delivery(core->threadCalls, det.get());
      if (!delivery) return;
      const KvString text("Bluetooth adapter stopped responding");
      core->deliver(nullptr, "onError", false, [&](KvZelCallbackPlainC* h) {
        if (auto f = zelsim::entry(&h->m_onError)) f(h, KRV_NOBUS, &text);
      });
    }
  }
}

// The last construction's error, for lastConstructionError().
struct ConstructionError {
  std::mutex mutex;
  std::string text;
  zelsim::ForkGuard forkGuard{mutex};
};
// Made at first use, which the language keeps to one thread. The text is read and written under
// its mutex, since constructions may fail on several threads.
ConstructionError& constructionError() {
  static auto* const error = new ConstructionError;  // never destroyed, as the SDK's other statics
  return *error;
}

// Compares without regard to case, so "a0:1f" matches "A0:1F". The lengths are compared first,
// which keeps the index within both texts; the casts are needed because toupper is undefined for
// negative char values.
bool sameAddress(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

// sensors and usb are filled by the constructor and not changed afterwards, so they are walked
// without the lock. The mutex also covers two fields kept elsewhere: persistent of each Sensor and
// device of each UsbSensor.
struct KvZelConnectionManagerPrivate {
  std::shared_ptr<Core> core;
  std::vector<std::shared_ptr<Sensor>> sensors;
  std::vector<std::shared_ptr<UsbSensor>> usb;
  mutable std::mutex mutex;  // guards what follows
  std::vector<KvZelDevice*> devices;  // every persistent device object made, freed with the manager
  std::vector<KvZelUsbDevice*> usbDevices;
  // Null while detection is off. advertiser holds a thread only while this is set.
  std::shared_ptr<Detection> detection;
  std::thread advertiser;
  bool syncing = false;
  zelsim::ForkGuard forkGuard{mutex, nullptr, &advertiser};

  // Returns false so that a caller can store the error and return in one statement; ok() does the
  // same with true.
  bool fail(KvResultValue r, const std::string& text) {
    core->setResult(r, text);
    return false;
  }
  bool ok() {
    core->setResult(KRV_OK, "");
    return true;
  }
  bool refused(const std::string& what) {
    return fail(KRV_INVALIDOPERATION,
                what + " would wait for a delivery that waits for this call, a cycle of waits: refused");
  }
  /// Ends device detection: once its key in core->threadCalls has ended, no advertisement is
  /// delivered any more and its thread, which then calls out no more, is joined (detached when this
  /// runs on it). False, detection unchanged, where the wait would close a cycle of waits. Without
  /// wait, an advertisement in flight ends on its own.
  bool stopDetection(bool wait) {
    // A copy keeps the object alive during the wait below, even if another stop clears the member
    // meanwhile.
    std::shared_ptr<Detection> det;
    {
      std::lock_guard<std::mutex> lock(mutex);
      det = detection;
    }
    if (!det) return true;
    const karvex::CallOutcome ended = zelsim::endCalls(core->threadCalls, det.get(), wait);
    if (ended != karvex::CallOutcome::Done) return ended != karvex::CallOutcome::Refused;  // or another stop ends it
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex);
      detection = nullptr;
      // Moving the thread out leaves advertiser empty. A new enable may then assign to it at once,
      // while the old thread is still being joined; assigning over a joinable thread would
      // terminate the process.
      thread = std::move(advertiser);
    }
    {
      // Set under the lock, so the thread cannot find stop false and then miss the notification
      // before it sleeps.
      std::lock_guard<std::mutex> lock(det->mutex);
      det->stop = true;
    }
    det->cv.notify_all();
    if (thread.joinable()) {
      // A thread cannot join itself, and without wait the thread may still be inside a handler.
      // Detaching is possible because the thread holds its own shared pointers.
      if (!wait || thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else
        thread.join();
    }
    return true;
  }
  /// close(); at the manager's end, where a wait is refused, it goes on without that wait.
  void closeAll(bool atEnd) {
    bool refusals = false;
    // Only at the manager's end is a refused stop tried again without waiting; otherwise it counts
    // as a refusal and the sensors are still closed.
    if (!stopDetection(true) && !(atEnd && stopDetection(false))) refusals = true;
    // Carries an exception out of the closes. It is rethrown only after every sensor and USB port
    // has been gone through and the result stored, so one throwing handler does not leave the rest
    // open.
    std::exception_ptr error;
    for (const auto& s : sensors) {
      if (!s->close(error) && !(atEnd && s->close(error, false))) {
        // A sensor whose close was refused keeps its valid device object.
        refusals = true;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (s->persistent) KvZelSdkAccess::priv(s->persistent)->valid.store(false);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& u : usb) {
        if (u->device) KvZelSdkAccess::priv(u->device)->valid.store(false);
        // Cleared so that the next openPort makes a new object. For Bluetooth sensors persistent
        // stays set, and openPort looks at its valid flag instead.
        u->device = nullptr;
      }
      syncing = false;
    }
    if (refusals)
      refused("Closing every port");
    else
      ok();
    if (error) std::rethrow_exception(error);
  }
  // Null for an unknown id as well as for a sensor that is not connected.
  std::shared_ptr<Sensor> connectedSensor(const KvDeviceId& id) const {
    for (const auto& s : sensors)
      if (s->id == id && s->isConnected()) return s;
    return nullptr;
  }
};

namespace {
/// The manager's registry and, with chain, those of every device of it.
std::vector<karvex::CallRegistryBase*> registriesOf(KvZelConnectionManagerPrivate* d, int chain) {
  // The manager's own registry is always included. With 3 sensors and 1 USB device the list has 5
  // entries with chain and 1 without; sensors that were never opened count too.
  std::vector<karvex::CallRegistryBase*> registries{&d->core->handlers};
  if (chain) {
    for (const auto& s : d->sensors) registries.push_back(&s->handlers);
    for (const auto& u : d->usb) registries.push_back(&u->handlers);
  }
  return registries;
}
}  // namespace

// Throws std::runtime_error for malformed settings or a simulated adapter failure, both before
// anything is allocated. construct() is the form that returns null instead.
KvZelConnectionManager::KvZelConnectionManager() : d(nullptr) {
  zelsim::SimConfig config;
  std::string error;
  if (!zelsim::currentSimConfig(config, error)) throw std::runtime_error(error);
  if (config.noManager) throw std::runtime_error("Could not initialise the Bluetooth adapter");
  auto* p = new KvZelConnectionManagerPrivate;
  p->core = std::make_shared<Core>(config);
  for (int i = 0; i < config.sensors; ++i) p->sensors.push_back(std::make_shared<Sensor>(p->core, i));
  for (int i = 0; i < config.usb; ++i) {
    auto u = std::make_shared<UsbSensor>();
    u->index = i;
    u->productCode = "ZEL-USB";
    u->port = KvPortInfo(KvString("/dev/ttyACM" + std::to_string(i)), KBR_921k6);
    // Consecutive ids: device 0 gets 0x0100F00D0000, device 1 gets 0x0100F00D0001.
    u->port.m_deviceId.m_deviceId = 0x0100F00D0000ull + static_cast<uint64_t>(i);
    std::strncpy(u->port.m_deviceId.m_productCode, "ZEL-USB", sizeof(u->port.m_deviceId.m_productCode) - 1);
    u->port.setVidPid(0x1234, 0x0001);
    p->usb.push_back(u);
  }
  d = p;
}

KvZelConnectionManager::~KvZelConnectionManager() {
  // An exception leaving a destructor would terminate the process.
  try {
    d->closeAll(true);
  } catch (...) {
    // A handler's exception has nobody to go to here.
  }
  // A sensor closed from its own callback ends that delivery on its own: its handlers' calls are
  // waited for here, so the host may free them once the manager is gone. Where that wait is
  // refused, nothing more is called, and the calls in that cycle end on their own.
  const std::vector<karvex::CallRegistryBase*> registries = registriesOf(d, 1);
  if (karvex::CallRegistryBase::clearEach(registries) == karvex::CallOutcome::Refused)
    for (karvex::CallRegistryBase* r : registries) r->clearWithoutWaiting();
  // Deleted only after the handlers are cleared, since a running callback may still use its device
  // object.
  for (KvZelDevice* dev : d->devices) KvZelSdkAccess::deleteDevice(dev);
  for (KvZelUsbDevice* dev : d->usbDevices) KvZelSdkAccess::deleteUsbDevice(dev);
  d->core->end();
  // Drops the manager's share of the core and sensors; a detached detection thread keeps its own.
  delete d;
}

// Turns a construction exception into null plus a stored text. A later success does not clear that
// text, so it means something only after a null result.
KvZelConnectionManager* KvZelConnectionManager::construct() {
  try {
    return new KvZelConnectionManager();
  } catch (const std::exception& e) {
    ConstructionError& error = constructionError();
    std::lock_guard<std::mutex> lock(error.mutex);
    error.text = e.what();
    return nullptr;
  }
}

KvString KvZelConnectionManager::lastConstructionError() {
  ConstructionError& error = constructionError();
  std::lock_guard<std::mutex> lock(error.mutex);
  return KvString(error.text);
}

bool KvZelConnectionManager::enableDeviceDetection() {
  auto made = std::make_shared<Detection>();  // made and dropped outside the lock (ForkGuard)
  std::lock_guard<std::mutex> lock(d->mutex);
  // Enabling twice succeeds and leaves the running detection as it is, without announcing the
  // sensors again.
  if (d->detection) return d->ok();
  d->detection = std::move(made);
  // Must come before the thread starts: its first delivery ends the thread if this key is not
  // registered.
  d->core->threadCalls.add(d->detection.get());
  d->advertiser = std::thread(advertise, d->core, d->sensors, d->detection);
  return d->ok();
}

bool KvZelConnectionManager::disableDeviceDetection() {
  // stopDetection stores no result itself, so it is set here. Disabling while detection is off
  // succeeds.
  return d->stopDetection(true) ? d->ok() : d->refused("Disabling device detection");
}

bool KvZelConnectionManager::isDeviceDetectionEnabled() const {
  std::lock_guard<std::mutex> lock(d->mutex);
  return d->detection != nullptr;
}

// Lists every simulated USB device, open or not.
KvPortInfoArray KvZelConnectionManager::detectUsbDevices() {
  KvPortInfoArray ports;
  for (const auto& u : d->usb) ports.push_back(u->port);
  d->ok();
  return ports;
}

// Finds the sensor by address or port name, opens it and makes sure it has a valid device object.
// portInfo is written to: a device id of 0 is replaced by the id of the sensor found.
bool KvZelConnectionManager::openPort(KvPortInfo& portInfo) {
  if (std::strcmp(portInfo.m_portName, zelsim::kExpiredPortName) == 0)
    return d->fail(KRV_INVALIDPARAM,
                   "Port description is no longer valid: it was handed to a callback that has returned");
  if (portInfo.isBluetooth()) {
    for (const auto& s : d->sensors) {
      if (!sameAddress(s->address, portInfo.m_portName)) continue;
      // The sensor's own error becomes the manager's last result.
      if (!s->open()) return d->fail(s->lastResult(), s->lastResultText());
      if (portInfo.m_deviceId.m_deviceId == 0) portInfo.m_deviceId = s->id;
      std::lock_guard<std::mutex> lock(d->mutex);
      // Opening an open port again keeps the device object the host already has. After a close the
      // old object stays invalid and a new one takes its place; both remain in devices until the
      // manager goes.
      if (!s->persistent || !KvZelSdkAccess::priv(s->persistent)->valid.load()) {
        auto* p = new KvZelDevicePrivate;
        p->sensor = s;
        s->persistent = KvZelSdkAccess::newDevice(p);
        d->devices.push_back(s->persistent);
      }
      return d->ok();
    }
    return d->fail(KRV_NOTFOUND, std::string("No device found with address ") + portInfo.m_portName);
  }
  for (const auto& u : d->usb) {
    // USB port names are compared exactly, unlike Bluetooth addresses.
    if (std::strcmp(u->port.m_portName, portInfo.m_portName) != 0) continue;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (!u->device) {
      auto* p = new KvZelUsbDevicePrivate;
      p->usb = u;
      u->device = KvZelSdkAccess::newUsbDevice(p);
      d->usbDevices.push_back(u->device);
    }
    if (portInfo.m_deviceId.m_deviceId == 0) portInfo.m_deviceId = u->port.m_deviceId;
    return d->ok();
  }
  return d->fail(KRV_NOTFOUND, std::string("No device found on port ") + portInfo.m_portName);
}

bool KvZelConnectionManager::closePort(const KvPortInfo& portInfo) {
  std::exception_ptr error;
  bool found = false, refused = false;
  for (const auto& s : d->sensors) {
    if (!sameAddress(s->address, portInfo.m_portName)) continue;
    found = true;
    // Closed before its object is marked invalid and without the mutex, as this can wait for
    // handlers that use either.
    if (!s->close(error)) {
      refused = true;
      continue;
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    if (s->persistent) KvZelSdkAccess::priv(s->persistent)->valid.store(false);
  }
  for (const auto& u : d->usb) {
    if (std::strcmp(u->port.m_portName, portInfo.m_portName) != 0) continue;
    found = true;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (u->device) KvZelSdkAccess::priv(u->device)->valid.store(false);
    u->device = nullptr;
  }
  // An exception takes precedence: it leaves before a result is stored, so lastResult() does not
  // describe this call.
  if (error) std::rethrow_exception(error);
  if (refused) return d->refused(std::string("Closing ") + portInfo.m_portName);
  // found means that the name matched, not that the port was open: closing a USB port twice
  // succeeds.
  return found ? d->ok() : d->fail(KRV_NOTFOUND, std::string("No open port ") + portInfo.m_portName);
}

KvZelDevice* KvZelConnectionManager::device(const KvDeviceId& deviceId) const {
  const std::shared_ptr<Sensor> s = d->connectedSensor(deviceId);
  std::lock_guard<std::mutex> lock(d->mutex);
  return s ? s->persistent : nullptr;
}

// Null until the port has been opened, and again once it is closed.
KvZelUsbDevice* KvZelConnectionManager::usbDevice(const KvDeviceId& deviceId) const {
  std::lock_guard<std::mutex> lock(d->mutex);
  for (const auto& u : d->usb)
    if (u->device && u->port.m_deviceId == deviceId) return u->device;
  return nullptr;
}

KvZelDevicePtrArray KvZelConnectionManager::connectedDevices() const {
  KvZelDevicePtrArray out;
  for (const auto& s : d->sensors) {
    if (!s->isConnected()) continue;
    std::lock_guard<std::mutex> lock(d->mutex);
    if (s->persistent) out.push_back(s->persistent);
  }
  return out;
}

// Needs a connected root and no connected sensor measuring; both are checked before any clock is
// touched. The call blocks its thread for 100 ms.
bool KvZelConnectionManager::startSync(const KvString& rootBluetoothAddress) {
  std::shared_ptr<Sensor> root;
  for (const auto& s : d->sensors)
    if (s->isConnected() && sameAddress(s->address, rootBluetoothAddress.c_str())) root = s;
  if (!root) return d->fail(KRV_NOTFOUND, "Root device " + rootBluetoothAddress.toStdString() + " is not connected");
  for (const auto& s : d->sensors)
    if (s->isConnected() && s->isMeasuring())
      return d->fail(KRV_INVALIDOPERATION, "Stop measurement on every device before synchronising");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the sensors agree on a clock
  for (const auto& s : d->sensors)
    if (s->isConnected()) s->syncClockTo(*root);
  std::lock_guard<std::mutex> lock(d->mutex);
  d->syncing = true;
  return d->ok();
}

// Clears the flag only; the sensors' clocks stay as startSync set them.
bool KvZelConnectionManager::stopSync() {
  std::lock_guard<std::mutex> lock(d->mutex);
  d->syncing = false;
  return d->ok();
}

bool KvZelConnectionManager::isSyncing() const {
  std::lock_guard<std::mutex> lock(d->mutex);
  return d->syncing;
}

KvResultValue KvZelConnectionManager::lastResult() const { return d->core->lastResult(); }
KvString KvZelConnectionManager::lastResultText() const { return KvString(d->core->lastResultText()); }

// Waits for running deliveries and may rethrow a handler's exception, which the destructor
// swallows.
void KvZelConnectionManager::close() { d->closeAll(false); }

int KvZelConnectionManager_addKvZelCallbackHandler(KvZelConnectionManager* manager, KvZelCallbackPlainC* handler,
                                                   int chain) {
  if (!manager || !handler) return KRV_NULLPTR;
  return zelsim::addHandler(KvZelSdkAccess::priv(manager)->core->handlers, handler, chain);
}

int KvZelConnectionManager_addKvZelCallbackHandlerHeld(KvZelConnectionManager* manager, KvZelCallbackPlainC* handler,
                                                       int chain, KvZelHandlerRelease release, void* context) {
  // The registry is looked up through a function that gives null for a null manager, so
  // addHeldHandler deals with that case itself, with release and context at hand.
  return zelsim::addHeldHandler(
      [&] { return manager ? &KvZelSdkAccess::priv(manager)->core->handlers : nullptr; }, handler, chain, release,
      context);
}

int KvZelConnectionManager_removeKvZelCallbackHandler(KvZelConnectionManager* manager, KvZelCallbackPlainC* handler,
                                                      int chain) {
  // Passing all registries in one call gives one result for the whole group, not one for each
  // device.
  if (!manager || !handler) return KRV_NULLPTR;
  return zelsim::resultOf(
      karvex::CallRegistryBase::removeFromEach(registriesOf(KvZelSdkAccess::priv(manager), chain), handler));
}

int KvZelConnectionManager_clearKvZelCallbackHandlers(KvZelConnectionManager* manager, int chain) {
  if (!manager) return KRV_NULLPTR;
  return zelsim::resultOf(karvex::CallRegistryBase::clearEach(registriesOf(KvZelSdkAccess::priv(manager), chain)));
}
