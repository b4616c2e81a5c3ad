// The mapper's lifetime, its record list, its task queue and the device-API events it handles.
#include "fluxgrid/kvgorv.h"

#include <cstdlib>

#include "fluxgrid/gorvlog.h"
#include "kvcommon/journaller.h"
#include "kvcommon/kvexception.h"
#include "kvcommon/threadpool.h"

namespace {
ThreadPool* (*g_taskPool)() = nullptr;

ThreadPool* taskPool() { return g_taskPool ? g_taskPool() : ThreadPool::instance(); }

// Runs before the libraries' own teardown (shared objects' destructors run after every exit
// handler): OpenBLAS frees its buffers there, under tasks that would still factorise. Removing
// every mapper's key waits for the tasks in flight and queued, and no task is queued after; a wait
// that would close a cycle (exit called from inside a task's callback that others wait for) is
// refused, and the keys go without it.
void endTasksAtExit() {
  if (KvGorv::tasks().clear() == karvex::CallOutcome::Refused) KvGorv::tasks().clearWithoutWaiting();
}
}  // namespace

karvex::CallRegistryBase& KvGorv::tasks() {
  // Never destroyed: pool threads may end a task's call while the process exits.
  static karvex::CallRegistryBase* registry = [] {
    auto* made = new karvex::CallRegistryBase;
    std::atexit(endTasksAtExit);
    return made;
  }();
  return *registry;
}

karvex::CallRegistry<KvGorv>& KvGorv::live() {
  // Never destroyed: pool threads may end a task's call while the process exits.
  static karvex::CallRegistry<KvGorv>* mappers = new karvex::CallRegistry<KvGorv>;
  return *mappers;
}

KvGorv::KvGorv() : control(nullptr), records(16), liveTask(nullptr), retiredRecords(4), closing(false) {
  control = KvControl_construct();
  if (!control) throw KvException(KRV_OUTOFMEMORY, "KvGorv::KvGorv could not create the device controller");
  KvControl_addCallbackHandler(control, this, 1);
  tasks().add(this);
  live().add(this);
}

KvGorv::~KvGorv() {
  // No call is inside the mapper any more and none is reserved: no task is queued or running. The
  // controller was closed by destroy().
  delete liveTask;
  liveTask = nullptr;
  KvControl_removeCallbackHandler(control, this, 1);
  KvControl_destruct(control);
  control = nullptr;
  destroyRecords();
  tasks().remove(this);  // no task is in flight: nothing to wait for
}

bool KvGorv::Task::exec() {
  const Call inside(std::move(m_reservation));
  const Call asTask(std::move(m_taskReservation));
  if (inside) run();
  return true;
}

bool KvGorv::inOwnTask() const { return tasks().inCall(this); }

int KvGorv::destroy(KvGorv* mapper) {
  if (!mapper) return 1;
  // The host hears from the tasks it started before the mapper goes (where the wait is refused,
  // from inside one of them or to break a cycle of waits, the others go on, unheard).
  mapper->waitForProcessingComplete();
  if (!mapper->clearCallbackHandlers(false)) return 0;
  // Closed here, not by the last call out, which may end on a pool thread after this returned:
  // the host's next controller must find the devices stopped and the log files ended.
  mapper->closing.store(true);
  KvControl_close(mapper->control);
  live().retire(mapper, [mapper] { delete mapper; });
  return 1;
}

void KvGorv::setTaskPoolForTesting(ThreadPool* (*pool)()) { g_taskPool = pool; }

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

void KvGorv::loadedIds(KvDeviceId* last, KvDeviceIdArray* all) const {
  std::lock_guard<std::recursive_mutex> guard(recordsMutex);
  if (last) *last = loadedDeviceId;
  if (all) *all = loadedDeviceIds;
}

void KvGorv::destroyRecords() {
  std::lock_guard<std::recursive_mutex> guard(recordsMutex);
  records.deleteAll();
  retiredRecords.deleteAll();
}

bool KvGorv::reset() {
  // Waiting first: a running scan still opens ports in the controller and appends records. A task
  // queued meanwhile is waited for too before the records go.
  for (bool idle = false; !idle;) {
    if (!waitForTasks("KvGorv::reset")) return false;
    std::lock_guard<std::mutex> queueing(tasksMutex);
    idle = !tasks().hasCallsInFlight(this);
    if (idle) destroyRecords();
  }
  delete liveTask;
  liveTask = nullptr;
  closing.store(true);
  KvControl_close(control);
  closing.store(false);
  return true;
}

bool KvGorv::waitForProcessingComplete() { return waitForTasks("KvGorv::waitForProcessingComplete"); }

bool KvGorv::waitForTasks(const char* operation) {
  if (inOwnTask()) {
    karvex::gorvLog(JLL_ERROR, operation,
                    "Called from a callback of the mapper's own task, which cannot wait for its tasks: refused.");
    return false;
  }
  if (tasks().waitForCalls(this) != karvex::CallOutcome::Refused) return true;
  karvex::gorvLog(JLL_ERROR, operation, "Waiting for the mapper's tasks would close a cycle of waits: refused.");
  return false;
}

std::unique_ptr<KvGorv::Task> KvGorv::queueTask(std::unique_ptr<Task> task) {
  std::lock_guard<std::mutex> guard(tasksMutex);
  return queueTaskLocked(std::move(task));
}

std::unique_ptr<KvGorv::Task> KvGorv::queueTaskLocked(std::unique_ptr<Task> task) {
  task->m_reservation = live().reserve(this);
  task->m_taskReservation = tasks().reserve(this);
  ThreadPool* pool = taskPool();
  // The caller may run a task given back: inside its reserved call of the mapper.
  if (!pool || !task->m_taskReservation) return task;
  task->m_reservation.handOn();
  task->m_taskReservation.handOn();
  pool->addTask(task.release(), 0);
  return nullptr;
}

void KvGorv::growTaskPool(uint32_t workers) {
  ThreadPool* pool = taskPool();
  if (!pool) return;
  try {
    pool->growThreadCount(workers);
  } catch (const KvException&) {
    // The pool keeps the workers it could start; the queued tasks still run.
  }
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
  const Call inside(live(), this);
  if (!inside) return;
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
  const Call inside(live(), this);
  if (!inside) return;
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
  const Call inside(live(), this);
  if (inside) onGorvTransmissionRequest(channel, data);
}
