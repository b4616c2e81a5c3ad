#include "sdkcore.h"

#include <algorithm>
#include <cinttypes>

namespace zelsim {

thread_local const Core* DeliveryScope::current = nullptr;
thread_local int DeliveryScope::depth = 0;

namespace {
constexpr size_t kQuarantine = 4096;

template <typename T, typename Free>
void quarantine(std::deque<T*>& q, T* item, Free free) {
  q.push_back(item);
  while (q.size() > kQuarantine) {
    free(q.front());
    q.pop_front();
  }
}
}  // namespace

void Handlers::add(KvZelCallbackPlainC* h, bool chain, bool held) {
  if (!h) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!chain) {
    m_list.clear();
    m_held.clear();
  }
  if (std::find(m_list.begin(), m_list.end(), h) != m_list.end()) return;
  m_list.push_back(h);
  if (held) m_held.push_back(h);
}

bool Handlers::remove(KvZelCallbackPlainC* h, bool* held) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = std::find(m_list.begin(), m_list.end(), h);
  if (it == m_list.end()) return false;
  m_list.erase(it);
  const auto entry = std::find(m_held.begin(), m_held.end(), h);
  if (entry != m_held.end()) {
    m_held.erase(entry);
  } else if (held) {
    *held = false;
  }
  return true;
}

bool Handlers::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const bool allHeld = !m_list.empty() && m_list.size() == m_held.size();
  m_list.clear();
  m_held.clear();
  return allHeld;
}

bool Handlers::contains(KvZelCallbackPlainC* h) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::find(m_list.begin(), m_list.end(), h) != m_list.end();
}

HandlerList Handlers::snapshot() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_list;
}

Core::Core(const SimConfig& c) : config(c), motion(c.motion, c.seed) {
  if (!config.logPath.empty()) {
    m_log = std::fopen(config.logPath.c_str(), "w");
    if (m_log)
      std::fputs("address,sampleIndex,sampleTimeFine,packetCounter,outputRate,hasOrientation,hasCalibratedData,"
                 "qw,qx,qy,qz,accX,accY,accZ,gyrX,gyrY,gyrZ,magX,magY,magZ\n",
                 m_log);
  }
}

Core::~Core() {
  releaseRetired();
  if (m_log) std::fclose(m_log);
}

void Core::releaseRetired() {
  std::deque<KvZelDevice*> devices;
  std::deque<KvDataPacket*> packets;
  std::deque<KvPortInfo*> ports;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    devices.swap(m_retiredDevices);
    packets.swap(m_retiredPackets);
    ports.swap(m_retiredPorts);
  }
  for (KvZelDevice* d : devices) KvZelSdkAccess::deleteDevice(d);
  for (KvDataPacket* p : packets) delete p;
  for (KvPortInfo* p : ports) delete p;
}

void Core::enter() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_inflight;
  if (DeliveryScope::current != this) {
    DeliveryScope::current = this;
    DeliveryScope::depth = 0;
  }
  ++DeliveryScope::depth;
}

void Core::leave() {
  std::lock_guard<std::mutex> lock(m_mutex);
  --m_inflight;
  if (--DeliveryScope::depth == 0) DeliveryScope::current = nullptr;
  m_idle.notify_all();
}

void Core::waitUntilIdle() {
  std::unique_lock<std::mutex> lock(m_mutex);
  const int mine = DeliveryScope::current == this ? DeliveryScope::depth : 0;
  if (mine == 0) {
    m_idle.wait(lock, [&] { return m_inflight == 0; });
    return;
  }
  m_parked += mine;
  m_idle.notify_all();
  m_idle.wait(lock, [&] { return m_inflight <= m_parked; });
  m_parked -= mine;
}

KvZelDevice* Core::transientDevice(const std::shared_ptr<Sensor>& sensor) {
  auto* d = new KvZelDevicePrivate;
  d->sensor = sensor;
  d->transient = true;
  return KvZelSdkAccess::newDevice(d);
}

void Core::retire(KvZelDevice* device) {
  if (!device) return;
  KvZelSdkAccess::priv(device)->valid.store(false);
  std::lock_guard<std::mutex> lock(m_mutex);
  quarantine(m_retiredDevices, device, KvZelSdkAccess::deleteDevice);
}

KvDataPacket* Core::transientPacket() { return new KvDataPacket(); }

void Core::retire(KvDataPacket* packet) {
  if (!packet) return;
  KvDataPacket_retire(packet);
  std::lock_guard<std::mutex> lock(m_mutex);
  quarantine(m_retiredPackets, packet, [](KvDataPacket* p) { delete p; });
}

KvPortInfo* Core::transientPort(const KvPortInfo& port) { return new KvPortInfo(port); }

void Core::retire(KvPortInfo* port) {
  if (!port) return;
  *port = KvPortInfo();
  KvPortInfo_setPortName(port, kExpiredPortName);
  std::lock_guard<std::mutex> lock(m_mutex);
  quarantine(m_retiredPorts, port, [](KvPortInfo* p) { delete p; });
}

void Core::setResult(KvResultValue result, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_result = result;
  m_text = text;
}

KvResultValue Core::lastResult() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_result;
}

std::string Core::lastResultText() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_text;
}

void Core::logSample(const KvZelSimSample& s) {
  if (!m_log) return;
  std::lock_guard<std::mutex> lock(m_logMutex);
  std::fprintf(m_log, "%s,%" PRIu64 ",%u,%u,%d,%d,%d", s.address, s.sampleIndex, s.sampleTimeFine,
               static_cast<unsigned>(s.packetCounter), s.outputRate, s.hasOrientation, s.hasCalibratedData);
  for (double v : s.q) std::fprintf(m_log, ",%.17g", v);
  for (const double* vec : {s.acc, s.gyr, s.mag})
    for (int i = 0; i < 3; ++i) std::fprintf(m_log, ",%.17g", vec[i]);
  std::fputc('\n', m_log);
  std::fflush(m_log);
}

}  // namespace zelsim
