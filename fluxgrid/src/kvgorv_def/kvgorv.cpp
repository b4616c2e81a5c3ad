// The mapper's lifetime, its record list, its task queue and the device-API events it handles.
#include "fluxgrid/kvgorv.h"

#include "fluxgrid/gorvlog.h"
#include "kvcommon/journaller.h"
#include "kvcommon/kvexception.h"
#include "kvcommon/threadpool.h"

namespace {
/// The calling thread's scopes, innermost first.
thread_local KvGorv::Scope* t_scopes = nullptr;
}  // namespace

KvGorv::KvGorv()
    : control(nullptr), records(16), liveTask(nullptr), retiredRecords(4), closing(false), uses(0),
      destroyRequested(false), destroying(false) {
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

KvGorv::Scope::Scope(KvGorv* mapper, bool task) : m_mapper(mapper), m_task(task), m_outer(t_scopes) {
  if (!task) {
    std::lock_guard<std::mutex> guard(mapper->tasksMutex);
    ++mapper->uses;
  }
  t_scopes = this;
}

KvGorv::Scope::~Scope() {
  t_scopes = m_outer;
  m_mapper->release();
}

bool KvGorv::inOwnTask() const {
  for (const Scope* s = t_scopes; s; s = s->m_outer)
    if (s->m_mapper == this && s->m_task) return true;
  return false;
}

bool KvGorv::inOwnScope() const {
  for (const Scope* s = t_scopes; s; s = s->m_outer)
    if (s->m_mapper == this) return true;
  return false;
}

void KvGorv::release() {
  {
    std::lock_guard<std::mutex> guard(tasksMutex);
    if (--uses > 0 || !destroyRequested || destroying) return;
    destroying = true;
    // Every task has ended its work: nothing is left to wait for, and this thread may be a task's.
    pendingTasks.clear();
  }
  delete this;
}

void KvGorv::destroy(KvGorv* mapper) {
  if (!mapper) return;
  {
    std::lock_guard<std::mutex> guard(mapper->tasksMutex);
    if (mapper->destroyRequested || mapper->destroying) return;
    if (mapper->inOwnScope()) {
      // A host handler called by the mapper: the frames below it still use the mapper, and a task
      // cannot wait for itself. The host may free its handlers once this returns.
      mapper->destroyRequested = true;
      mapper->mute();
      return;
    }
    mapper->destroying = true;
  }
  delete mapper;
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

bool KvGorv::reset() {
  // Waiting first: a running scan still opens ports in the controller and appends records.
  if (!waitForProcessingComplete()) return false;
  delete liveTask;
  liveTask = nullptr;
  closing.store(true);
  KvControl_close(control);
  closing.store(false);
  destroyRecords();
  return true;
}

bool KvGorv::waitForProcessingComplete() {
  if (inOwnTask()) {
    karvex::gorvLog(JLL_ERROR, "KvGorv::waitForProcessingComplete",
                    "Called from a callback of the mapper's own task, which cannot wait for its tasks: refused.");
    return false;
  }
  for (;;) {
    int id;
    {
      std::lock_guard<std::mutex> guard(tasksMutex);
      if (pendingTasks.empty()) return true;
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
  ++uses;  // until the task's scope ends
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
  Scope scope(this, false);
  KvDeviceId id;
  KvDevice_deviceId(device, &id);
  bool removed = false;
  {
    std::lock_guard<std::recursive_mutex> guard(recordsMutex);
    // The record of this very handle: the report of a handle closed by a reset made from inside a
    // callback comes after that callback, and must not take the record of the same device opened
    // again since.
    int i = -1;
    for (size_t k = 0; k < records.count() && i < 0; ++k)
      if (records.data()[k] && records.data()[k]->device == device) i = static_cast<int>(k);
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
  Scope scope(this, false);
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
  Scope scope(this, false);
  onGorvTransmissionRequest(channel, data);
}
