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
/// enable, and delivers the injected onError.
struct Detection {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
};

void advertise(std::shared_ptr<Core> core, std::vector<std::shared_ptr<Sensor>> sensors,
               std::shared_ptr<Detection> det) {
  kvNameThisThread("zel detection");
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto step = std::chrono::milliseconds(core->config.advertiseMs);
  size_t next = 0;
  bool errorPending = core->config.errorAtMs >= 0;
  const auto errorAt = start + std::chrono::milliseconds(std::max(core->config.errorAtMs, 0));
  for (;;) {
    const bool adPending = next < sensors.size();
    const auto adAt = start + step * static_cast<int>(next + 1);
    {
      std::unique_lock<std::mutex> lock(det->mutex);
      if (!adPending && !errorPending) {
        det->cv.wait(lock, [&] { return det->stop; });
        return;
      }
      const auto wake = !adPending ? errorAt : !errorPending ? adAt : std::min(adAt, errorAt);
      if (det->cv.wait_until(lock, wake, [&] { return det->stop; })) return;
    }
    const auto now = Clock::now();
    if (adPending && now >= adAt) {
      const std::shared_ptr<Sensor>& s = sensors[next++];
      if (!s->isConnected() && !s->isPoweredDown()) {
        const zelsim::Lent<KvPortInfo> port(*core, core->transientPort(s->port()));
        core->deliver(nullptr, "onAdvertisementFound", false, [&](KvZelCallbackPlainC* h) {
          if (auto f = zelsim::entry(&h->m_onAdvertisementFound)) f(h, port.get());
        });
      }
    }
    if (errorPending && now >= errorAt) {
      errorPending = false;
      const KvString text("Bluetooth adapter stopped responding");
      core->deliver(nullptr, "onError", false, [&](KvZelCallbackPlainC* h) {
        if (auto f = zelsim::entry(&h->m_onError)) f(h, KRV_NOBUS, &text);
      });
    }
  }
}

std::mutex g_constructionMutex;
std::string g_constructionError;

bool sameAddress(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

struct KvZelConnectionManagerPrivate {
  std::shared_ptr<Core> core;
  std::vector<std::shared_ptr<Sensor>> sensors;
  std::vector<std::shared_ptr<UsbSensor>> usb;
  mutable std::mutex mutex;  // guards what follows
  std::vector<KvZelDevice*> devices;  // every persistent device object made, freed with the manager
  std::vector<KvZelUsbDevice*> usbDevices;
  std::shared_ptr<Detection> detection;
  std::thread advertiser;
  bool syncing = false;

  bool fail(KvResultValue r, const std::string& text) {
    core->setResult(r, text);
    return false;
  }
  bool ok() {
    core->setResult(KRV_OK, "");
    return true;
  }
  // Stops advertising; returns once no advertisement is delivered any more, also to a second
  // caller while the first still waits (except on the advertising thread itself).
  std::condition_variable detectionStopped;
  bool stoppingDetection = false;
  std::thread::id advertiserId, stoppingId;
  void stopDetection() {
    std::shared_ptr<Detection> det;
    std::thread thread;
    {
      std::unique_lock<std::mutex> lock(mutex);
      const auto me = std::this_thread::get_id();
      if (advertiserId != me && stoppingId != me) detectionStopped.wait(lock, [&] { return !stoppingDetection; });
      det = std::move(detection);
      thread = std::move(advertiser);
      if (thread.joinable() && thread.get_id() != me) {
        stoppingDetection = true;
        stoppingId = thread.get_id();
      }
    }
    if (!det) return;
    {
      std::lock_guard<std::mutex> lock(det->mutex);
      det->stop = true;
    }
    det->cv.notify_all();
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // disabled from inside an advertisement callback
      } else {
        thread.join();
        std::lock_guard<std::mutex> lock(mutex);
        if (advertiserId == stoppingId) advertiserId = std::thread::id();  // ids are reused
        stoppingDetection = false;
        stoppingId = std::thread::id();
        detectionStopped.notify_all();
      }
    }
  }
  std::shared_ptr<Sensor> connectedSensor(const KvDeviceId& id) const {
    for (const auto& s : sensors)
      if (s->id == id && s->isConnected()) return s;
    return nullptr;
  }
};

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
    u->port.m_deviceId.m_deviceId = 0x0100F00D0000ull + static_cast<uint64_t>(i);
    std::strncpy(u->port.m_deviceId.m_productCode, "ZEL-USB", sizeof(u->port.m_deviceId.m_productCode) - 1);
    u->port.setVidPid(0x1234, 0x0001);
    p->usb.push_back(u);
  }
  d = p;
}

KvZelConnectionManager::~KvZelConnectionManager() {
  try {
    close();
  } catch (...) {
    // A handler's exception has nobody to go to here.
  }
  d->core->waitUntilIdle();
  for (KvZelDevice* dev : d->devices) KvZelSdkAccess::deleteDevice(dev);
  for (KvZelUsbDevice* dev : d->usbDevices) KvZelSdkAccess::deleteUsbDevice(dev);
  d->core->releaseRetired();
  delete d;
}

KvZelConnectionManager* KvZelConnectionManager::construct() {
  try {
    return new KvZelConnectionManager();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(g_constructionMutex);
    g_constructionError = e.what();
    return nullptr;
  }
}

KvString KvZelConnectionManager::lastConstructionError() {
  std::lock_guard<std::mutex> lock(g_constructionMutex);
  return KvString(g_constructionError);
}

bool KvZelConnectionManager::enableDeviceDetection() {
  std::lock_guard<std::mutex> lock(d->mutex);
  if (d->detection) return d->ok();
  d->detection = std::make_shared<Detection>();
  d->advertiser = std::thread(advertise, d->core, d->sensors, d->detection);
  d->advertiserId = d->advertiser.get_id();
  return d->ok();
}

bool KvZelConnectionManager::disableDeviceDetection() {
  d->stopDetection();
  return d->ok();
}

bool KvZelConnectionManager::isDeviceDetectionEnabled() const {
  std::lock_guard<std::mutex> lock(d->mutex);
  return d->detection != nullptr;
}

KvPortInfoArray KvZelConnectionManager::detectUsbDevices() {
  KvPortInfoArray ports;
  for (const auto& u : d->usb) ports.push_back(u->port);
  d->ok();
  return ports;
}

bool KvZelConnectionManager::openPort(KvPortInfo& portInfo) {
  if (std::strcmp(portInfo.m_portName, zelsim::kExpiredPortName) == 0)
    return d->fail(KRV_INVALIDPARAM,
                   "Port description is no longer valid: it was handed to a callback that has returned");
  if (portInfo.isBluetooth()) {
    for (const auto& s : d->sensors) {
      if (!sameAddress(s->address, portInfo.m_portName)) continue;
      if (!s->open()) return d->fail(s->lastResult(), s->lastResultText());
      if (portInfo.m_deviceId.m_deviceId == 0) portInfo.m_deviceId = s->id;
      std::lock_guard<std::mutex> lock(d->mutex);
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
  bool found = false;
  for (const auto& s : d->sensors) {
    if (!sameAddress(s->address, portInfo.m_portName)) continue;
    found = true;
    s->close(error);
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
  if (error) std::rethrow_exception(error);
  return found ? d->ok() : d->fail(KRV_NOTFOUND, std::string("No open port ") + portInfo.m_portName);
}

KvZelDevice* KvZelConnectionManager::device(const KvDeviceId& deviceId) const {
  const std::shared_ptr<Sensor> s = d->connectedSensor(deviceId);
  std::lock_guard<std::mutex> lock(d->mutex);
  return s ? s->persistent : nullptr;
}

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

void KvZelConnectionManager::close() {
  d->stopDetection();
  std::exception_ptr error;
  for (const auto& s : d->sensors) {
    s->close(error);
    std::lock_guard<std::mutex> lock(d->mutex);
    if (s->persistent) KvZelSdkAccess::priv(s->persistent)->valid.store(false);
  }
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    for (const auto& u : d->usb) {
      if (u->device) KvZelSdkAccess::priv(u->device)->valid.store(false);
      u->device = nullptr;
    }
    d->syncing = false;
  }
  d->ok();
  if (error) std::rethrow_exception(error);
}

int KvZelConnectionManager_addKvZelCallbackHandler(KvZelConnectionManager* manager, KvZelCallbackPlainC* handler,
                                                   int chain) {
  if (!manager || !handler) return KRV_NULLPTR;
  KvZelSdkAccess::priv(manager)->core->handlers.add(handler, chain != 0);
  return KRV_OK;
}

int KvZelConnectionManager_addKvZelCallbackHandlerHeld(KvZelConnectionManager* manager, KvZelCallbackPlainC* handler,
                                                       int chain) {
  if (!manager || !handler) return KRV_NULLPTR;
  KvZelSdkAccess::priv(manager)->core->handlers.add(handler, chain != 0, true);
  return KRV_OK;
}

int KvZelConnectionManager_removeKvZelCallbackHandler(KvZelConnectionManager* manager, KvZelCallbackPlainC* handler,
                                                      int chain) {
  if (!manager || !handler) return KRV_NULLPTR;
  KvZelConnectionManagerPrivate* d = KvZelSdkAccess::priv(manager);
  bool held = true;
  bool found = d->core->handlers.remove(handler, &held);
  if (chain) {
    for (const auto& s : d->sensors) found = s->handlers.remove(handler, &held) || found;
    for (const auto& u : d->usb) found = u->handlers.remove(handler, &held) || found;
  }
  if (!found || !held) d->core->waitUntilIdle();
  return found ? KRV_OK : KRV_NOTFOUND;
}

void KvZelConnectionManager_clearKvZelCallbackHandlers(KvZelConnectionManager* manager, int chain) {
  if (!manager) return;
  KvZelConnectionManagerPrivate* d = KvZelSdkAccess::priv(manager);
  bool allHeld = d->core->handlers.clear();
  if (chain) {
    for (const auto& s : d->sensors) allHeld = s->handlers.clear() && allHeld;
    for (const auto& u : d->usb) allHeld = u->handlers.clear() && allHeld;
  }
  if (!allHeld) d->core->waitUntilIdle();
}
