#include "sdkcore.h"

#include <cinttypes>

namespace zelsim {

namespace {
constexpr size_t kQuarantine = 4096;

std::atomic<KvZelSimDeliveryHook> g_deliveryHook{nullptr};
std::atomic<void*> g_deliveryHookContext{nullptr};

template <typename T, typename Free>
void quarantine(std::deque<T*>& q, T* item, Free free) {
  q.push_back(item);
  while (q.size() > kQuarantine) {
    free(q.front());
    q.pop_front();
  }
}
}  // namespace

void runDeliveryHook(const KvZelCallbackPlainC* h, const char* what) {
  if (const KvZelSimDeliveryHook hook = g_deliveryHook.load(std::memory_order_acquire))
    hook(h, what, g_deliveryHookContext.load(std::memory_order_acquire));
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

void KvZelSim_setDeliveryHook(KvZelSimDeliveryHook hook, void* context) {
  zelsim::g_deliveryHook.store(nullptr, std::memory_order_release);
  zelsim::g_deliveryHookContext.store(context, std::memory_order_release);
  zelsim::g_deliveryHook.store(hook, std::memory_order_release);
}
