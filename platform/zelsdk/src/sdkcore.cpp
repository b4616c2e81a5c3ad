/*
 * Backs the objects lent to callbacks, the last result and the sample log that the manager and the
 * sensor threads share. A delivery gets an object from one of the transient functions; retire()
 * then marks it expired and queues it, so a pointer kept too long still meets allocated memory. A
 * full queue gives up its oldest entry, and after end() a retired object is freed at once. One
 * mutex covers the queues and the last result, and objects are deleted only after it is released.
 */
#include "sdkcore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace zelsim {

namespace {
// Counts for each queue separately: retiring a 4097th packet frees the oldest packet, while the
// queued devices and ports stay.
constexpr size_t kQuarantine = 4096;

std::atomic<KvZelSimDeliveryHook> g_deliveryHook{nullptr};
std::atomic<void*> g_deliveryHookContext{nullptr};

/// Keeps item; gives back the oldest one once more than kQuarantine are kept, or item itself once
/// the manager has ended, for the caller to free after releasing the lock.
template <typename T>
T* quarantine(std::deque<T*>& q, T* item, bool ended) {
  if (ended) return item;
  q.push_back(item);
  if (q.size() <= kQuarantine) return nullptr;
  T* oldest = q.front();
  q.pop_front();
  return oldest;
}
}  // namespace

void runDeliveryHook(const KvZelCallbackPlainC* h, const char* what) {
  if (const KvZelSimDeliveryHook hook = g_deliveryHook.load(std::memory_order_acquire))
    hook(h, what, g_deliveryHookContext.load(std::memory_order_acquire));
}

Core::Core(const SimConfig& c) : config(c), motion(c.motion, c.seed) {
  // Without a path m_log stays -1, which logSample() and the destructor take as "no log".
  if (config.logPath.empty()) return;
  m_log = ::open(config.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  static const char header[] =
      "address,sampleIndex,sampleTimeFine,packetCounter,outputRate,hasOrientation,hasCalibratedData,"
      "qw,qx,qy,qz,accX,accY,accZ,gyrX,gyrY,gyrZ,magX,magY,magZ\n";
  if (m_log < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(m_log, header, sizeof header - 1);
}

Core::~Core() {
  end();
  if (m_log >= 0) ::close(m_log);
}

void Core::end() {
  std::deque<KvZelDevice*> devices;
  std::deque<KvDataPacket*> packets;
  std::deque<KvPortInfo*> ports;
  {
    // Setting the flag and emptying the queues under one lock leaves no gap: a concurrent retire()
    // either queues its object before the swap, or sees m_ended and frees it itself.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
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
  // Must come before queuing: once the device is in the queue, end() or another thread's retire()
  // may free it.
  KvZelSdkAccess::priv(device)->valid.store(false);
  KvZelDevice* expired;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    expired = quarantine(m_retiredDevices, device, m_ended);
  }
  if (expired) KvZelSdkAccess::deleteDevice(expired);
}

KvDataPacket* Core::transientPacket() { return new KvDataPacket(); }

void Core::retire(KvDataPacket* packet) {
  if (!packet) return;
  KvDataPacket_retire(packet);
  KvDataPacket* expired;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    expired = quarantine(m_retiredPackets, packet, m_ended);
  }
  delete expired;
}

KvPortInfo* Core::transientPort(const KvPortInfo& port) { return new KvPortInfo(port); }

void Core::retire(KvPortInfo* port) {
  if (!port) return;
  *port = KvPortInfo();
  // The reset has wiped the address and id, so a handler that kept the pointer finds only this
  // notice.
  KvPortInfo_setPortName(port, kExpiredPortName);
  KvPortInfo* expired;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    expired = quarantine(m_retiredPorts, port, m_ended);
  }
  delete expired;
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
  // The copy is made under the lock, so a later setResult() cannot change the text the caller
  // holds.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_text;
}

void Core::logSample(const KvZelSimSample& s) {
  if (m_log < 0) return;
  char line[1024];  // 13 values of at most 24 characters and the fields before them
  size_t n = 0;
  const auto add = [&](const char* format, auto... values) {
    const int written = std::snprintf(line + n, sizeof line - n, format, values...);
    // snprintf returns the length it wanted, not what fitted. Capping n at 1022 keeps room for the
    // newline: a wanted end of 1100 becomes 1022, and the newline goes to line[1022].
    if (written > 0) n = std::min(sizeof line - 2, n + static_cast<size_t>(written));
  };
  add("%s,%" PRIu64 ",%u,%u,%d,%d,%d", s.address, s.sampleIndex, s.sampleTimeFine,
      static_cast<unsigned>(s.packetCounter), s.outputRate, s.hasOrientation, s.hasCalibratedData);
  // 17 significant digits let a reader recover exactly the same double.
  for (double v : s.q) add(",%.17g", v);
  for (const double* vec : {s.acc, s.gyr, s.mag})
    for (int i = 0; i < 3; ++i) add(",%.17g", vec[i]);
  line[n++] = '\n';
  // One write a line to a file opened for appending: the lines of the sensor threads stay whole
  // without a lock (so none is held across a fork). A line the disk refuses is lost.
  [[maybe_unused]] const ssize_t written = ::write(m_log, line, n);
}

}  // namespace zelsim

void KvZelSim_setDeliveryHook(KvZelSimDeliveryHook hook, void* context) {
  zelsim::g_deliveryHook.store(nullptr, std::memory_order_release);
  // The context is stored before the new hook, so a thread that acquires the new hook also sees
  // its context.
  zelsim::g_deliveryHookContext.store(context, std::memory_order_release);
  zelsim::g_deliveryHook.store(hook, std::memory_order_release);
}
