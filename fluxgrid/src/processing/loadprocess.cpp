// Loading a log file's device list, queuing processing tasks and scoring live packets.
#include <memory>

#include "fluxgrid/kvgorv.h"
#include "kvcommon/kvexception.h"
#include "kvcommon/threadpool.h"
#include "processtask.h"

namespace {

const int kTypeMask = 0xFFF0;
const int kQuaternionType = 0x2010;
const int kMagneticFieldType = 0xC020;

void listDevice(KvDevice* device, KvDeviceIdArray& out) {
  if (!device) return;
  KvDeviceId id;
  KvDevice_deviceId(device, &id);
  out.push_back(id);
  const int count = KvDevice_subDeviceCount(device);
  for (int k = 1; k <= count; ++k) {
    KvDevice* sub = KvDevice_subDevice(device, k);
    if (!sub) continue;
    KvDevice_deviceId(sub, &id);
    out.push_back(id);
  }
}

bool hasOutput(const KvOutputConfigurationArray& outputs, int type) {
  for (const KvOutputConfiguration& o : outputs)
    if ((o.m_dataIdentifier & kTypeMask) == type) return true;
  return false;
}

}  // namespace

int KvGorv::loadInputFile(const KvString& fileName, const KvDeviceIdArray* wanted, KvDeviceIdArray& loaded) {
  loaded.clear();
  KvControl* c = KvControl_construct();
  if (!c) return KRV_OUTOFMEMORY;
  struct Closer {
    KvControl* c;
    ~Closer() {
      KvControl_close(c);
      KvControl_destruct(c);
    }
  } closer{c};
  KvControl_setOptions(c, 0, 0xFFFF);
  if (!KvControl_openLogFile(c, &fileName)) {
    const int code = KvControl_lastResult(c);
    return code != KRV_OK ? code : KRV_NOFILEOPEN;
  }
  KvControl_setOptions(c, KVO_RetainBufferedData, 0);
  const KvDeviceId none;
  KvDevice* main = KvControl_device(c, &none);
  if (!main) return KRV_NULLPTR;

  KvDeviceId mainId;
  KvDevice_deviceId(main, &mainId);
  KvDeviceIdArray listed;
  if (KvDeviceId_isWirelessMaster(&mainId) || KvDeviceId_isHarnix(&mainId)) {
    KvDevicePtrArray children;
    KvDevice_children(main, &children);
    for (KvDevice* child : children) listDevice(child, listed);
  } else {
    listDevice(main, listed);
  }
  if (wanted && !wanted->empty()) {
    KvDeviceIdArray chosen;
    for (const KvDeviceId& id : *wanted)
      if (listed.find(id) < listed.size()) chosen.push_back(id);
    listed = chosen;
  }
  if (listed.empty()) return KRV_UNSUPPORTED;

  if (KvDeviceId_isLorn(&listed[0]) || KvDeviceId_isLorng(&listed[0])) {
    KvDevice_setOptions(main, KVO_Calibrate | KVO_Orientation, 0);
    KvOutputConfigurationArray outputs;
    KvDevice_processedOutputConfiguration(main, &outputs);
    if (!hasOutput(outputs, kQuaternionType) || !hasOutput(outputs, kMagneticFieldType)) return KRV_UNEXPECTEDMSG;
  }
  {
    // Tasks copy a record's file name under this lock; a reset destroys records under it.
    std::lock_guard<std::recursive_mutex> guard(recordsMutex);
    for (const KvDeviceId& id : listed) {
      if (GorvInfo* record = recordFor(id)) {
        record->logFileName = fileName;
      } else {
        appendRecord(new GorvInfo(fileName, id));
      }
      loadedDeviceId = id;
    }
    loadedDeviceIds = listed;
  }
  loaded = listed;
  return KRV_OK;
}

bool KvGorv::queueProcessing(const KvDeviceId& id) {
  // Found and queued under the tasks' lock: a reset destroys the records only under it, once no
  // task is in flight, so the record outlives the task.
  std::lock_guard<std::mutex> queueing(tasksMutex);
  GorvInfo* record = recordFor(id);
  if (!record) return false;
  if (KvDeviceId_isGlove(&id) && id.m_subDevice == 0) {
    std::lock_guard<std::recursive_mutex> guard(recordsMutex);
    record->resultCode = GorvRecord_GloveMainUnit;
    return true;
  }
  // Without a pool nothing is processed: the host sees 0.
  return !queueTaskLocked(std::make_unique<ProcessTask>(this, record));
}

int KvGorv::startProcessing(const KvDeviceId& id) { return queueProcessing(id) ? 1 : 0; }

int KvGorv::startProcessing(const KvDeviceIdArray& ids) {
  bool all = true;
  for (const KvDeviceId& id : ids)
    if (!queueProcessing(id)) all = false;
  // One worker per device on top of the pool's usual work.
  growTaskPool(static_cast<uint32_t>(ids.size()) + 4);
  return all ? 1 : 0;
}

int KvGorv::processLivePacket(const KvDataPacket* packet, int interval) {
  if (!liveTask) liveTask = new ProcessTask(this, nullptr);
  return static_cast<ProcessTask*>(liveTask)->processLivePacket(packet, interval);
}
