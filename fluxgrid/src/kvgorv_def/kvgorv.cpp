// The mapper's lifetime, its record list, its task queue and the device-API events it handles.
#include "fluxgrid/kvgorv.h"

#include "kvcommon/kvexception.h"
#include "kvcommon/threadpool.h"

KvGorv::KvGorv()
    : control(nullptr), records(16), liveTask(nullptr), retiredRecords(4), closing(false) {
  control = KvControl_construct();
  if (!control) throw KvException(KRV_OUTOFMEMORY, "KvGorv::KvGorv could not create the device controller");
  KvControl_addCallbackHandler(control, this, 1);
}

KvGorv::~KvGorv() {
  // Tasks use the controller and the records: they must be done before either goes.
  waitForProcessingComplete();
  delete liveTask;
  liveTask = nullptr;
  closing.store(true);
  KvControl_close(control);
  KvControl_removeCallbackHandler(control, this, 1);
  KvControl_destruct(control);
  control = nullptr;
  destroyRecords();
}

int KvGorv::findRecord(const KvDeviceId& id) const {
  std::lock_guard<std::recursive_mutex> guard(recordsMutex);
  for (size_t i = 0; i < records.count(); ++i) {
    const GorvInfo* r = records.data()[i];
    if (r && r->matches(id)) return static_cast<int>(i);
  }
  return -1;
}

GorvInfo* KvGorv::recordFor(const KvDeviceId& id) const {
  std::lock_guard<std::recursive_mutex> guard(recordsMutex);
  const int i = findRecord(id);
  return i < 0 ? nullptr : records.data()[i];
}

void KvGorv::appendRecord(GorvInfo* record) {
  std::lock_guard<std::recursive_mutex> guard(recordsMutex);
  try {
    records.append(record);
  } catch (...) {
    delete record;
    throw;
  }
}

size_t KvGorv::recordCount() const {
  std::lock_guard<std::recursive_mutex> guard(recordsMutex);
  return records.count();
}

void KvGorv::destroyRecords() {
  std::lock_guard<std::recursive_mutex> guard(recordsMutex);
  records.deleteAll();
  retiredRecords.deleteAll();
}

void KvGorv::reset() {
  // Waiting first: a running scan still opens ports in the controller and appends records.
  waitForProcessingComplete();
  delete liveTask;
  liveTask = nullptr;
  closing.store(true);
  KvControl_close(control);
  closing.store(false);
  destroyRecords();
}

void KvGorv::waitForProcessingComplete() {
  for (;;) {
    int id;
    {
      std::lock_guard<std::mutex> guard(tasksMutex);
      if (pendingTasks.empty()) return;
      id = pendingTasks.front();
      pendingTasks.pop_front();
    }
    if (ThreadPool* pool = ThreadPool::instance()) pool->waitForTask(id);
  }
}

int KvGorv::queueTask(karvex::ThreadPoolTask* task) {
  ThreadPool* pool = ThreadPool::instance();
  if (!pool) {
    delete task;
    return 0;
  }
  // Holding the queue lock while adding keeps a concurrent wait from missing the new id.
  std::lock_guard<std::mutex> guard(tasksMutex);
  const int id = pool->addTask(task, 0);
  pendingTasks.push_back(id);
  return id;
}

void KvGorv::transmissionReceived(int channel, const KvByteArray* data) {
  if (data) KvControl_transmissionReceived(control, channel, data);
}

void KvGorv::raiseError(const KvDeviceId& id, int code, const char* text) {
  const KvString message(text);
  onGorvError(&id, static_cast<KvResultValue>(code), &message);
}

void KvGorv::handleDeviceState(KvDevice* device, int newState, int /*oldState*/) {
  if (newState != KDS_Destructing || !device || closing.load()) return;
  KvDeviceId id;
  KvDevice_deviceId(device, &id);
  bool removed = false;
  {
    std::lock_guard<std::recursive_mutex> guard(recordsMutex);
    const int i = findRecord(id);
    if (i >= 0) {
      GorvInfo* gone = records.data()[i];
      retiredRecords.append(gone);
      // The list has no erase: keep every other record, in order.
      karvex::List<GorvInfo*> kept(records.count());
      for (size_t k = 0; k < records.count(); ++k)
        if (static_cast<int>(k) != i) kept.append(records.data()[k]);
      records = kept;
      removed = true;
    }
  }
  if (removed) onGorvError(&id, KRV_TIMEOUTNODATA, nullptr);
}

void KvGorv::handleDeviceList(const KvDevicePtrArray* devices, intptr_t data) {
  KvDeviceIdArray ids;
  if (devices) {
    for (KvDevice* d : *devices) {
      KvDeviceId id;
      if (d) KvDevice_deviceId(d, &id);
      ids.push_back(id);
    }
  }
  onGorvDeviceList(&ids, data);
}

void KvGorv::handleTransmissionRequest(int channel, const KvByteArray* data) {
  onGorvTransmissionRequest(channel, data);
}
