// Controller, scanner, callback delivery and the bench events that reach controllers.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <unordered_map>

#include "internal.h"
#include "parkedthreads.h"

using namespace kvsim;
using namespace kvsim::detail;

namespace {
void devicePtrInit(void* item) { *static_cast<KvDevice**>(item) = nullptr; }
}  // namespace

const KvArrayDescriptor g_kvDevicePtrArrayDescriptor = {sizeof(KvDevice*), devicePtrInit, nullptr, nullptr,
                                                        nullptr, "KvDevicePtrArray"};

namespace {
// Deliveries of every controller: a controller is a key from construction until it is retired, and
// each delivery of its callbacks a call of it. Never destroyed: parked threads may end a delivery
// while the process exits.
karvex::CallRegistryBase& deliveries() {
  static karvex::CallRegistryBase* registry = new karvex::CallRegistryBase;
  return *registry;
}

void setLastResult(KvControl* c, int result) {
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  c->lastResult = result;
}
}  // namespace

CallbackThread::CallbackThread(KvControl* owner) : m_owner(owner), m_queue(std::make_shared<Queue>()) {
  deliveries().add(owner);
}

void CallbackThread::post(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(m_queue->mutex);
  m_queue->jobs.push_back(std::move(job));
  if (!m_queue->delivering) startDelivery(lock, false);
}

void CallbackThread::startDelivery(std::unique_lock<std::mutex>& lock, bool hereWithoutThread) {
  const std::shared_ptr<Queue> queue = m_queue;
  // Reserved under the queue's lock, so that a flush that sees delivering set finds a delivery to
  // wait for.
  auto reserved = std::make_shared<karvex::CallRegistryBase::Reservation>(deliveries().reserve(m_owner));
  if (!*reserved) return;  // retired: nothing is delivered any more
  reserved->handOn();  // to the delivery's thread, or entered below where there is none
  queue->delivering = true;
  lock.unlock();
  try {
    runOnParkedThread([queue, reserved] {
      const karvex::CallRegistryBase::Call delivery(std::move(*reserved));
      nameParkedThread("KvDevApi Callbacks");
      deliver(queue);
    });
    return;
  } catch (...) {
  }
  if (hereWithoutThread) {
    const karvex::CallRegistryBase::Call delivery(std::move(*reserved));
    deliver(queue);
    return;
  }
  // No thread for the delivery: the callbacks stay queued for the next post or flush.
  lock.lock();
  queue->delivering = false;
  lock.unlock();
  reserved.reset();  // only now: a flush waiting for it then finds delivering cleared
}

CallbackThread::Flush CallbackThread::flush() {
  // Neither the controller nor this object may be used once a callback run here could have freed
  // them: only the queue and the key are.
  const std::shared_ptr<Queue> queue = m_queue;
  KvControl* const owner = m_owner;
  for (;;) {
    if (deliveries().inCall(owner)) return Flush::Inside;
    const karvex::CallOutcome waited = deliveries().waitForCalls(owner);
    if (waited == karvex::CallOutcome::Refused) return Flush::Refused;
    if (waited == karvex::CallOutcome::NotRegistered) return Flush::Done;  // freed by a callback run here
    std::unique_lock<std::mutex> lock(queue->mutex);
    if (queue->delivering) continue;  // posted again meanwhile: that delivery is reserved
    if (queue->jobs.empty()) return Flush::Done;
    // Callbacks left by a post that found no thread: another try, else they run here.
    startDelivery(lock, true);
  }
}

bool CallbackThread::inCallback() const { return deliveries().inCall(m_owner); }

void CallbackThread::beforeFork() { m_queue->mutex.lock(); }

void CallbackThread::afterFork(bool child) {
  if (child)
    new (&m_queue->mutex) std::mutex;  // held under the id of the parent's thread: made anew, free
  else
    m_queue->mutex.unlock();
}

void CallbackThread::retire(std::function<void()> dispose) { deliveries().retire(m_owner, std::move(dispose)); }

void CallbackThread::deliver(const std::shared_ptr<Queue>& queue) {
  std::unique_lock<std::mutex> lock(queue->mutex);
  // Ends the delivery on every way out: a thread ended inside a callback unwinds through here.
  struct End {
    std::unique_lock<std::mutex>& lock;
    Queue& queue;
    ~End() {
      if (!lock.owns_lock()) lock.lock();
      queue.delivering = false;
    }
  } end{lock, *queue};
  while (!queue->jobs.empty()) {
    std::function<void()> job = std::move(queue->jobs.front());
    queue->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the callback captured goes before a flush can return
    lock.lock();
  }
}

namespace kvsim {
namespace detail {

bool inTree(SimDevice* d, SimDevice* top) {
  for (; d; d = d->parent)
    if (d == top) return true;
  return false;
}

void announceState(SimDevice* top, int newState, int oldState) {
  for (KvControl* c : bench().controls) {
    for (auto& dev : c->devices) {
      if (!dev->sim || dev->gone || dev->sim.get() != top) continue;
      KvDevice* handle = dev.get();
      c->raise([handle, newState, oldState](KvCallbackPlainC* h) {
        if (h->m_onDeviceStateChanged) h->m_onDeviceStateChanged(h, handle, newState, oldState);
      });
    }
  }
}

struct Retired {
  KvDevice* handle;
  int oldState;
};

// Devices going away: every handle of the tree stops working (under the bench lock), and reports
// KDS_Destructing once (reportRetired). Nothing reports on a handle once it is gone, so the reports
// may follow after the lock is released.
std::vector<Retired> retire(KvControl* c, const std::function<bool(KvDevice*)>& which) {
  std::vector<Retired> retired;
  for (auto& dev : c->devices) {
    if (dev->gone || !which(dev.get())) continue;
    dev->gone = true;
    retired.push_back({dev.get(), dev->sim ? dev->sim->top()->state : KDS_Config});
  }
  return retired;
}

void reportRetired(KvControl* c, const std::vector<Retired>& retired) {
  for (const Retired& r : retired) {
    KvDevice* handle = r.handle;
    const int old = r.oldState;
    c->raise([handle, old](KvCallbackPlainC* h) {
      if (h->m_onDeviceStateChanged) h->m_onDeviceStateChanged(h, handle, KDS_Destructing, old);
    });
  }
}

void retireHandles(KvControl* c, const std::function<bool(KvDevice*)>& which) { reportRetired(c, retire(c, which)); }

}  // namespace detail

void unplug(const KvDeviceId& id) {
  std::unique_ptr<Recorder> stopped;
  {
    std::lock_guard<std::recursive_mutex> lock(benchMutex());
    SimDevice* d = findSim(id);
    if (!d) return;
    std::function<void(SimDevice*)> mark = [&](SimDevice* x) {
      x->unplugged = true;
      for (auto& c : x->children) mark(c.get());
      for (auto& s : x->subDevices) mark(s.get());
    };
    mark(d);
    if (!d->parent) {
      stopped = std::move(d->recorder);
      if (d->log) d->log->close();
    }
    for (KvControl* c : bench().controls)
      retireHandles(c, [d](KvDevice* h) { return h->sim && inTree(h->sim.get(), d); });
  }
}

}  // namespace kvsim

namespace {

KvDevice* addHandle(KvControl* c, const std::shared_ptr<SimDevice>& sim, KvDevice* parent, KvDevice* top,
                    const std::string& port) {
  auto h = std::make_unique<KvDevice>();
  KvDevice* d = h.get();
  d->control = c;
  d->sim = sim;
  d->parent = parent;
  d->top = top ? top : d;
  d->id = sim->id;
  d->busId = sim->setup.busId;
  d->options = c->options;
  d->portName = port;
  c->devices.push_back(std::move(h));
  for (auto& child : sim->children) d->children.push_back(addHandle(c, child, d, d->top, port));
  for (auto& sub : sim->subDevices) d->subDevices.push_back(addHandle(c, sub, d, d->top, port));
  return d;
}

void openMain(KvControl* c, const std::shared_ptr<SimDevice>& sim, const std::string& port) {
  KvDevice* main = addHandle(c, sim, nullptr, nullptr, port);
  c->mains.push_back(main);
  c->lastMain = main;
  if (!main->children.empty()) {
    auto list = std::make_shared<KvDevicePtrArray>();
    for (KvDevice* child : main->children) list->push_back(child);
    c->raise([list](KvCallbackPlainC* h) {
      if (h->m_onDeviceListChanged) h->m_onDeviceListChanged(h, list.get(), 0);
    });
  }
}

KvDevice* openedOn(KvControl* c, const std::string& port) {
  for (KvDevice* m : c->mains)
    if (!m->gone && m->portName == port) return m;
  return nullptr;
}

void addFileDevices(KvControl* c, const std::shared_ptr<LogFileInfo>& info) {
  std::vector<KvDevice*> made;
  for (size_t i = 0; i < info->devices.size(); ++i) {
    const LogDeviceEntry& e = info->devices[i];
    auto h = std::make_unique<KvDevice>();
    KvDevice* d = h.get();
    d->control = c;
    d->id = e.id;
    d->busId = e.busId;
    d->file = info;
    d->fileIndex = static_cast<int>(i);
    d->options = c->options;
    d->portName = info->path;
    if (e.parent >= 0) {
      d->parent = made[static_cast<size_t>(e.parent)];
      d->top = d->parent->top;
      (e.relation == 2 ? d->parent->subDevices : d->parent->children).push_back(d);
    } else {
      d->top = d;
      c->mains.push_back(d);
      c->lastMain = d;
    }
    made.push_back(d);
    c->devices.push_back(std::move(h));
  }
}

}  // namespace

KvControl* KvControl_construct(void) {
  KvControl* c = new (std::nothrow) KvControl();
  if (!c) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  bench().controls.insert(c);
  return c;
}

int KvControl_destruct(KvControl* c) {
  // A second call comes from a callback run on this thread while the first flushes: the first
  // frees the controller.
  if (!c) return 0;
  if (c->destructing.exchange(true)) return 1;
  KvControl_close(c);
  // The callbacks still queued reach no handler: the host may free its handlers once this returns.
  if (c->handlers.clear() == karvex::CallOutcome::Refused) {
    setLastResult(c, KRV_INVALIDOPERATION);
    c->destructing.store(false);
    return 0;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(benchMutex());
    bench().controls.erase(c);
  }
  // Freed here, or by the delivery of its callbacks still running (this thread's own, or one that
  // a refused flush did not wait for) as it ends.
  c->callbacks.retire([c] { delete c; });
  return 1;
}

int KvControl_close(KvControl* c) {
  if (!c) return 0;
  std::vector<std::shared_ptr<LoadJob>> loads;
  {
    std::lock_guard<std::recursive_mutex> lock(benchMutex());
    for (auto& d : c->devices)
      if (d->load) loads.push_back(d->load);
  }
  for (auto& load : loads) load->wait();
  releaseMasters(c, [](const KvDevice*) { return true; });
  auto closing = std::make_shared<std::vector<std::unique_ptr<KvDevice>>>();
  std::vector<Retired> retired;
  {
    std::lock_guard<std::recursive_mutex> lock(benchMutex());
    retired = retire(c, [](KvDevice*) { return true; });
    closing->swap(c->devices);
    c->mains.clear();
    c->lastMain = nullptr;
    c->customPorts.clear();
    c->lastResult = KRV_OK;
  }
  reportRetired(c, retired);  // outside the bench lock: waking the delivery thread holds up no other controller
  // Handles stay valid until every callback that names them has run: they go with a job queued
  // after those callbacks. From inside a callback of this controller the flush below returns at
  // once, and the job runs when the callbacks before it have.
  if (!closing->empty()) c->callbacks.post([closing] {});
  if (c->callbacks.flush() != CallbackThread::Flush::Refused) return 1;  // c may be gone: touch nothing
  setLastResult(c, KRV_INVALIDOPERATION);
  return 0;
}

void KvControl_setOptions(KvControl* c, int enable, int disable) {
  if (!c) return;
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  c->options = (c->options & ~disable) | enable;
}

int KvControl_options(const KvControl* c) {
  if (!c) return 0;
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  return c->options;
}

void KvControl_addCallbackHandler(KvControl* c, KvCallbackPlainC* handler, int) {
  if (c && handler) c->handlers.add(handler);
}

int KvControl_removeCallbackHandler(KvControl* c, KvCallbackPlainC* handler, int) {
  if (!c) return 0;
  {
    std::lock_guard<std::recursive_mutex> lock(benchMutex());
    if (!given(c->lastResult, {handler})) return 0;
  }
  if (c->handlers.remove(handler) == karvex::CallOutcome::Refused) {
    setLastResult(c, KRV_INVALIDOPERATION);
    return 0;
  }
  setLastResult(c, KRV_OK);
  // The handler is called no more. The callbacks queued before still arrive before this returns,
  // on this thread when no other can be had; a callback run here may free the controller.
  c->callbacks.flush();
  return 1;
}

int KvControl_openPort_1(KvControl* c, const KvPortInfo* port, int, int) {
  if (!c) return 0;
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  if (!given(c->lastResult, {port})) return 0;
  const std::string name(port->m_portName);
  auto it = bench().devicesByPort.find(name);
  if (it == bench().devicesByPort.end() || it->second->unplugged) {
    c->lastResult = KRV_NOPORTOPEN;
    return 0;
  }
  if (!openedOn(c, name)) openMain(c, it->second, name);
  c->lastResult = KRV_OK;
  return 1;
}

int KvControl_openCustomPort(KvControl* c, int channel, int timeoutMs, int) {
  if (!c) return 0;
  if (c->callbacks.inCallback()) {
    // The probe's transmission request would be delivered only after this callback returns.
    setLastResult(c, KRV_INVALIDOPERATION);
    return 0;
  }
  std::unique_lock<std::recursive_mutex> lock(benchMutex());
  CustomPort& port = c->customPorts[channel];
  if (port.open) return 1;
  port.answered = false;
  port.answer.clear();
  // Ask the device behind the channel who it is; the host relays the bytes both ways.
  KvMessage probe(0x00, 0);
  auto bytes = std::make_shared<KvByteArray>(KvMessage_getTotalMessageSize(&probe), KvMessage_getMessageStart(&probe));
  c->raise([channel, bytes](KvCallbackPlainC* h) {
    if (h->m_onTransmissionRequest) h->m_onTransmissionRequest(h, channel, bytes.get());
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
  c->customCv.wait_until(lock, deadline, [&] { return c->customPorts[channel].answered; });
  CustomPort& p = c->customPorts[channel];
  auto dev = bench().customDevices.find(channel);
  KvMessage answer;
  if (p.answered) KvMessage_load(&answer, p.answer.size(), p.answer.data());
  if (!p.answered || !KvMessage_isChecksumOk(&answer) || KvMessage_dataSize(&answer) != sizeof(KvDeviceId) ||
      dev == bench().customDevices.end() || dev->second->unplugged) {
    c->lastResult = KRV_TIMEOUT;
    return 0;
  }
  p.open = true;
  std::memcpy(&p.info.m_deviceId, KvMessage_constData(&answer, 0), sizeof(KvDeviceId));
  std::snprintf(p.info.m_portName, sizeof p.info.m_portName, "custom%d", channel);
  openMain(c, dev->second, p.info.m_portName);
  c->lastResult = KRV_OK;
  return 1;
}

KvPortInfo* KvControl_customPortInfo(const KvControl* c, KvPortInfo* out, int channel) {
  if (!out) return nullptr;
  *out = KvPortInfo();
  if (!c) return out;
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  auto it = c->customPorts.find(channel);
  if (it != c->customPorts.end() && it->second.open) *out = it->second.info;
  return out;
}

void KvControl_closeCustomPort(KvControl* c, int channel) {
  if (!c) return;
  std::string name;
  {
    std::lock_guard<std::recursive_mutex> lock(benchMutex());
    auto it = c->customPorts.find(channel);
    if (it == c->customPorts.end()) return;
    name = it->second.info.m_portName;
  }
  releaseMasters(c, [&](const KvDevice* d) { return d->portName == name; });
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  auto it = c->customPorts.find(channel);
  if (it == c->customPorts.end()) return;
  c->customPorts.erase(it);
  retireHandles(c, [&](KvDevice* d) { return d->portName == name; });
  c->mains.erase(std::remove_if(c->mains.begin(), c->mains.end(), [&](KvDevice* d) { return d->portName == name; }),
                 c->mains.end());
  if (c->lastMain && c->lastMain->portName == name) c->lastMain = c->mains.empty() ? nullptr : c->mains.back();
}

void KvControl_transmissionReceived(KvControl* c, int channel, const KvByteArray* data) {
  if (!c || !data) return;
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  CustomPort& p = c->customPorts[channel];
  p.answer.assign(data->data(), data->data() + data->size());
  p.answered = true;
  c->customCv.notify_all();
}

int KvControl_openLogFile(KvControl* c, const KvString* fileName) {
  if (!c) return 0;
  {
    std::lock_guard<std::recursive_mutex> lock(benchMutex());
    if (!given(c->lastResult, {fileName})) return 0;
  }
  auto info = std::make_shared<LogFileInfo>();
  const int r = readLogHeader(fileName->toStdString(), *info);
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  c->lastResult = r;
  if (r != KRV_OK) return 0;
  addFileDevices(c, info);
  return 1;
}

KvDevice* KvControl_device(const KvControl* c, const KvDeviceId* id) {
  if (!c) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  if (!id || KvDeviceId_isEmpty(id)) return c->lastMain && !c->lastMain->gone ? c->lastMain : nullptr;
  for (auto& d : c->devices)
    if (!d->gone && d->id == *id && d->id.m_subDevice == id->m_subDevice) return d.get();
  return nullptr;
}

KvDevicePtrArray* KvControl_mainDevices(const KvControl* c, KvDevicePtrArray* out) {
  if (!out) return nullptr;
  out->clear();
  if (!c) return out;
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  for (KvDevice* m : c->mains)
    if (!m->gone) out->push_back(m);
  return out;
}

int KvControl_lastResult(const KvControl* c) {
  if (!c) return KRV_NULLPTR;
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  return c->lastResult;
}

KvPortInfoArray* KvScanner_scanPorts(KvPortInfoArray* out, int baudrate, int, int, int) {
  if (!out) return nullptr;
  out->clear();
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  for (const PortSpec& p : bench().ports) {
    auto dev = bench().devicesByPort.find(p.name);
    if (dev == bench().devicesByPort.end() || dev->second->unplugged) continue;
    if (baudrate != 0 && baudrate != p.baudrate) continue;
    KvPortInfo info;
    KvPortInfo_setPortName(&info, p.name.c_str());
    info.m_baudrate = p.baudrate;
    if (p.identified) info.m_deviceId = p.device.id;
    out->push_back(info);
  }
  return out;
}

int KvScanner_scanPort(KvPortInfo* port, int baudrate, int, int) {
  if (!port) return 0;
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  for (const PortSpec& p : bench().ports) {
    if (p.name != port->m_portName) continue;
    auto dev = bench().devicesByPort.find(p.name);
    if (dev == bench().devicesByPort.end() || dev->second->unplugged) return 0;
    if (baudrate != 0 && baudrate != p.baudrate) return 0;
    port->m_baudrate = p.baudrate;
    port->m_deviceId = p.identified ? p.device.id : KvDeviceId();
    return 1;
  }
  return 0;
}
