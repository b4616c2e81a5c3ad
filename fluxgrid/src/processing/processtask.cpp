/*
 * Runs one device's recorded samples through the model and stores the outcome in the device's
 * record, or scores packets as they arrive. For a file, run calls process, which calls
 * loadSamples: it opens its own controller, picks the target device and filter profile, loads the
 * file, waits for the last progress report and gathers field and vertical rows. The load callbacks
 * pass m_loaded and m_loadError to the task under m_mutex, while the record is guarded by the
 * mapper's recordsMutex. Live scoring needs no record and keeps its samples in the task between
 * calls.
 */
#include "processtask.h"

#include <cstring>
#include <exception>
#include <string>

#include "../kvgorv_def/devicemessages.h"
#include "fluxgrid/filterprofiles.h"
#include "fluxgrid/gorvlog.h"
#include "fluxgrid/ucalmanager.h"
#include "kvcommon/journaller.h"
#include "kvcommon/kvexception.h"
#include "kvcommon/quaternion.h"

namespace {

const int kMagneticField = 0xC020;
const int kAllOptions = 0xFFFF;
const int kFileOptions = KVO_Calibrate | KVO_Orientation | KVO_RetainBufferedData | KVO_OrientationInBufferedStream;
/// A device that never answers must not stall the task.
const int kMessageTimeoutMs = 10000;
const char* const kFileEndsEarly = "The log file ends early: samples at its end are missing.";

std::string idText(const KvDeviceId& id) {
  KvString text;
  KvDeviceId_toString(&id, &text);
  return text.toStdString();
}

/// Closes and destroys a task's own controller on every way out.
struct OwnController {
  KvControl* control;
  KvCallbackPlainC* handler;
  OwnController(KvCallbackPlainC* table) : control(KvControl_construct()), handler(table) {
    if (!control) throw std::bad_alloc();
    KvControl_setOptions(control, 0, kAllOptions);
    KvControl_addCallbackHandler(control, handler, 1);
  }
  // The handler goes first, so that closing can no longer call back into the task.
  ~OwnController() {
    KvControl_removeCallbackHandler(control, handler, 1);
    KvControl_close(control);
    KvControl_destruct(control);
  }
  OwnController(const OwnController&) = delete;
  OwnController& operator=(const OwnController&) = delete;
};

}  // namespace

// Gives the third row of the rotation matrix of q, which should be a unit quaternion: another
// length scales the result by its square. The identity gives (0, 0, 1); a quarter turn about x,
// with w = x = sqrt 0.5, gives (0, 1, 0).
void verticalFromQuaternion(const KvQuaternion& q, double out[3]) {
  const double w = q.m_w, x = q.m_x, y = q.m_y, z = q.m_z;
  out[0] = 2.0 * (x * z - w * y);
  out[1] = 2.0 * (w * x + y * z);
  out[2] = w * w - x * x - y * y + z * z;
}

// A null record makes a task for live packets, without a file name, and run then returns at once.
// The name is copied under the records' lock because loadInputFile may be replacing it.
ProcessTask::ProcessTask(KvGorv* owner, GorvInfo* record)
    : KvGorv::Task(owner), m_loaded(false), m_loadError(KRV_OK), m_record(record), m_model(createGorvModelRun()) {
  if (!record) return;
  std::lock_guard<std::recursive_mutex> guard(mapper->recordsMutex);
  m_logFileName = record->logFileName;
}

ProcessTask::~ProcessTask() = default;


void ProcessTask::run() {
  if (!m_record) return;
  KvDeviceId id = m_record->deviceId;
  try {
    process(id);
  } catch (const std::exception& e) {
    // Nothing may keep the host from hearing that this device is done.
    setFailed();
    karvex::gorvLog(JLL_ERROR, "ProcessTask::exec", e.what(), &id);
    // An exception from raiseError is dropped, since it would otherwise skip the done call below.
    try {
      mapper->raiseError(id, KRV_ERROR, e.what());
    } catch (...) {
    }
  } catch (...) {
    setFailed();
  }
  int code;
  {
    // Read in a scope of its own, so that this lock is released before the host is called.
    std::lock_guard<std::recursive_mutex> guard(mapper->recordsMutex);
    code = m_record->resultCode;
  }
  mapper->onGorvProcessingDone(&id, code);
}

void ProcessTask::process(const KvDeviceId& id) {
  karvex::Matrix field, vertical;
  // The return value and m_loadError are independent: a file that breaks off may still give enough
  // rows, and a file without an error may give too few.
  const bool loaded = loadSamples(field, vertical);
  int loadError;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    loadError = m_loadError;
  }
  if (loadError != KRV_OK) {
    // What was read is processed all the same; the host decides what a map of it is worth.
    karvex::gorvLog(JLL_ALERT, "ProcessTask::exec", (idText(id) + ": " + kFileEndsEarly).c_str());
    mapper->raiseError(id, loadError, kFileEndsEarly);
  }
  if (!loaded) {
    setFailed();
    karvex::gorvLog(JLL_ALERT, "ProcessTask::exec", (idText(id) + ": Not enough data in file").c_str());
    mapper->raiseError(id, KRV_NODATA, "Not enough data in file");
    return;
  }
  try {
    m_model->process(field, vertical);
    const GorvResults& r = m_model->results();
    // Two tasks may process the same device; the record takes one result at a time.
    std::lock_guard<std::recursive_mutex> guard(mapper->recordsMutex);
    m_record->results = r;
    // The samples are not needed here any more: hand them over instead of copying them.
    KvMatrix_swap(&m_record->fieldSamples, &field);
    KvMatrix_swap(&m_record->verticalSamples, &vertical);
    m_record->hasResults = r.valid ? 1 : 0;
    m_record->resultCode = r.status;
  } catch (const KvException& e) {
    // A KvException ends here with a log line alone; other exceptions go on to run, which also
    // raises an error to the host.
    setFailed();
    karvex::gorvLog(JLL_ALERT, "ProcessTask::exec", e.what(), &id);
  }
}

void ProcessTask::setFailed() {
  std::lock_guard<std::recursive_mutex> guard(mapper->recordsMutex);
  m_record->hasResults = 0;
  m_record->resultCode = 0;
}

void ProcessTask::handleError(KvDevice* /*device*/, int error) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // Keeps the first error, so later ones do not replace it in the report to the host.
  if (m_loadError == KRV_OK) m_loadError = error;
}

void ProcessTask::handleProgress(KvDevice* /*device*/, int current, int total) {
  if (current != total) return;
  // The flag keeps a last report that comes before the task waits (during the load call) from
  // being lost.
  std::lock_guard<std::mutex> guard(m_mutex);
  m_loaded = true;
  m_condition.notify_one();
}

void ProcessTask::waitUntilLoaded() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate makes the wait return at once if the last report already came, and go back to
  // sleep after a spurious wake-up. There is no time limit, so a load that was started must end
  // with a report where current equals total.
  m_condition.wait(lock, [&] { return m_loaded; });
}

bool ProcessTask::loadSamples(karvex::Matrix& field, karvex::Matrix& vertical) {
  OwnController own(this);
  if (!KvControl_openLogFile(own.control, &m_logFileName)) return false;
  const KvDeviceId none;
  KvDevice* main = KvControl_device(own.control, &none);
  if (!main) return false;
  KvDevice* target = chooseFilterProfile(own.control, main);
  if (!target) return false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Reset before the load call, not after: the last report can arrive during that call, and
    // clearing it then would leave the wait below without an end.
    m_loaded = false;
    m_loadError = KRV_OK;
  }
  if (!KvDevice_loadLogFile(main)) return false;
  waitUntilLoaded();

  const int count = KvDevice_getDataPacketCount(target);
  // The samples go straight into the two result matrices, one pass and no staging copies: each
  // fresh page a task touches costs a fault, and faults get dearer the more tasks fault at once.
  const KvSize capacity = static_cast<KvSize>(count > 0 ? count : 0);
  karvex::Matrix rows(capacity, 3), verticals(capacity, 3);
  KvDataPacket packet;
  KvVector b;
  KvSize n = 0;
  KvQuaternion previous{};
  bool smooth = false;
  double factor = 0.0;
  for (int j = 0; j < count; ++j) {
    KvDevice_getDataPacketByIndex(target, &packet, j);
    if (!KvDataPacket_containsCalibratedMagneticField(&packet) || !KvDataPacket_containsOrientation(&packet)) continue;
    KvDataPacket_calibratedMagneticField(&packet, &b);
    if (b.m_size < 3) continue;
    KvQuaternion o;
    KvDataPacket_orientationQuaternion(&packet, &o, KvDataPacket_coordinateSystemOrientation(&packet));
    // Asked once a second sample exists, as smoothing needs a predecessor.
    if (n == 1) smooth = interpolationFactor(target, factor);
    if (smooth && n > 0) {
      // Each orientation moves toward its predecessor, which has already been smoothed.
      karvex::Quaternion s;
      s.setSlerp(o, previous, factor, true);
      o = s;
    }
    previous = o;
    for (KvSize c = 0; c < 3; ++c) rows(n, c) = b.m_data[c];
    verticalFromQuaternion(o, &verticals(n, 0));
    ++n;
  }
  // Fewer than six usable samples count as no data, which process reports to the host.
  if (n < 6) return false;
  // If 40 of 1000 packets lack an orientation, 960 rows are filled and the 40 spare ones must not
  // reach the model.
  if (n < capacity) {
    // Packets without field or orientation were skipped: keep only the rows filled.
    field = karvex::Matrix(KvMatrix(n, 3, rows, 0, 0));
    vertical = karvex::Matrix(KvMatrix(n, 3, verticals, 0, 0));
  } else {
    field = std::move(rows);
    vertical = std::move(verticals);
  }
  return true;
}

// Turns off all options on devices other than the target, main devices included. A child that
// holds the target as a sub-device is left alone, though its other sub-devices are switched off;
// when the target is itself a child, its sub-devices keep their options. Sub-devices are numbered
// from 1.
void ProcessTask::clearOtherDevices(KvControl* control, KvDevice* target) {
  KvDevicePtrArray mains;
  KvControl_mainDevices(control, &mains);
  for (KvDevice* d : mains) {
    if (!d) continue;
    if (d != target) KvDevice_setOptions(d, 0, kAllOptions);
    KvDevicePtrArray children;
    KvDevice_children(d, &children);
    for (KvDevice* g : children) {
      if (!g || g == target) continue;
      const int subs = KvDevice_subDeviceCount(g);
      bool holdsTarget = false;
      for (int k = 1; k <= subs; ++k) {
        KvDevice* sub = KvDevice_subDevice(g, k);
        if (sub == target) {
          holdsTarget = true;
        } else if (sub) {
          KvDevice_setOptions(sub, 0, kAllOptions);
        }
      }
      if (!holdsTarget) KvDevice_setOptions(g, 0, kAllOptions);
    }
  }
}

KvDevice* ProcessTask::chooseFilterProfile(KvControl* control, KvDevice* main) {
  KvDeviceId mainId;
  KvDevice_deviceId(main, &mainId);
  KvDevice* target = nullptr;
  std::string profile;
  // Prefers the device with the record's ID and falls back to the first child; null when there is
  // neither.
  auto childTarget = [&]() -> KvDevice* {
    KvDevice* t = KvDevice_findDevice(main, &m_record->deviceId);
    if (t) return t;
    KvDevicePtrArray children;
    KvDevice_children(main, &children);
    return children.empty() ? nullptr : children[0];
  };
  if (KvDeviceId_isLorn(&mainId) || KvDeviceId_isLorng(&mainId)) {
    target = main;
    clearOtherDevices(control, target);
    // RTK is asked first, so a device that passes both tests gets the RTK profile.
    if (KvDeviceId_isRtk(&mainId)) {
      profile = "GeneralNoBaro_RTK";
    } else if (KvDeviceId_isGnss(&mainId)) {
      profile = "GeneralNoBaro";
    } else {
      const FilterProfilePair pair = lookupFilterProfiles(mainId);
      // Without a profile entry the device is used as it stands, with neither label nor file
      // options set here.
      if (pair.notFound) return target;
      profile = pair.fieldMapping.m_label;
    }
  } else if (KvDeviceId_isBrill(&mainId) || KvDeviceId_isFesk2(&mainId)) {
    target = main;
    clearOtherDevices(control, target);
    profile = "VRU";
  } else if (KvDeviceId_isWirelessMaster(&mainId)) {
    target = childTarget();
    if (!target) return nullptr;
    clearOtherDevices(control, target);
    KvDeviceId targetId;
    KvDevice_deviceId(target, &targetId);
    if (!KvDeviceId_isFesk2(&targetId)) return target;
    profile = "VRU";
  } else if (KvDeviceId_isHarnix(&mainId)) {
    target = childTarget();
    if (!target) return nullptr;
    KvDeviceId targetId;
    KvDevice_deviceId(target, &targetId);
    if (KvDeviceId_isGlove(&targetId)) KvDevice_setOptions(target, KVO_RetainBufferedData, 0);
    clearOtherDevices(control, target);
    profile = "VRU";
  } else {
    return nullptr;
  }
  const KvString label(profile);
  KvDevice_setVriFilterProfile_1(target, &label);
  KvDevice_setOptions(target, kFileOptions, 0);
  return target;
}

// Tells whether to smooth and with what slerp factor; a false return leaves factor untouched.
bool ProcessTask::interpolationFactor(KvDevice* target, double& factor) {
  KvDeviceId id;
  KvDevice_deviceId(target, &id);
  if (!KvDeviceId_isLornKx(&id)) return false;
  const KvMessage request = gorvmsg::make(target, KMID_ReqUcal, {0, 255});
  KvMessage reply;
  if (!KvDevice_sendCustomMessage(target, &request, 1, &reply, kMessageTimeoutMs)) return false;
  UcalManager record;
  const bool haveRecord =
      reply.dataSize() > 0 && record.load(reply.constData(0), static_cast<int>(reply.dataSize()), true);
  const double rate = KvDevice_updateRateForDataIdentifier(target, kMagneticField);
  // At a rate of 100 the default factor is 0.5. A stored interpolation time other than 0 replaces
  // it, so 0.004 gives 0.4.
  factor = rate * 0.005;
  if (haveRecord && record.hasInterpolationTime() && record.interpolationTime() != 0.0)
    factor = record.interpolationTime() * rate;
  return true;
}

// Counts accepted packets, not calls: with interval 50 the model sees the first 50 samples, later
// the first 100, and the calls between return 0. An interval below 1 scores at every accepted
// packet.
int ProcessTask::processLivePacket(const KvDataPacket* packet, int interval) {
  if (!packet || !KvDataPacket_containsCalibratedMagneticField(packet) || !KvDataPacket_containsOrientation(packet))
    return 0;
  KvVector b;
  KvDataPacket_calibratedMagneticField(packet, &b);
  if (b.m_size < 3) return 0;
  KvQuaternion q;
  KvDataPacket_orientationQuaternion(packet, &q, KvDataPacket_coordinateSystemOrientation(packet));
  double v[3];
  verticalFromQuaternion(q, v);
  m_liveField.insert(m_liveField.end(), b.m_data, b.m_data + 3);
  m_liveVertical.insert(m_liveVertical.end(), v, v + 3);
  const size_t rows = m_liveField.size() / 3;
  const size_t every = interval < 1 ? 1 : static_cast<size_t>(interval);
  if (rows % every != 0) return 0;
  // Built only after the inserts, which may move the vectors' storage.
  const KvMatrix field(rows, 3, 3, m_liveField.data(), 0);
  const KvMatrix vertical(rows, 3, 3, m_liveVertical.data(), 0);
  return m_model->processLive(field, vertical);
}
