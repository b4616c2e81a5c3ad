// The simulated bench: physical devices, their field, their calibration record and recording.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <random>

#include <pthread.h>

#include "fluxgrid/scramble.h"
#include "fluxgrid/ucal.h"
#include "fluxgrid/ucalmanager.h"
#include "internal.h"
#include "parkedthreads.h"

namespace kvsim {
namespace detail {

namespace {

void beforeFork();
void afterForkInParent();
void afterForkInChild();

}  // namespace

// Never destroyed: a host may close controllers from its static destructors, and the threads of
// deliveries, loads, recordings and the host's own work go on while the process exits. The fork
// rule comes with it, registered after the callback-calls component's own (at load), so that its
// locks are taken first.
std::recursive_mutex& benchMutex() {
  static std::recursive_mutex* m = [] {
    auto* made = new std::recursive_mutex;
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    return made;
  }();
  return *m;
}

Bench& bench() {
  static Bench* b = new Bench;
  return *b;
}

namespace {

// The device API's locks across fork. A thread holds them together only in this order: the bench
// lock, a controller's callback queue, the parked threads' list (then the callback-calls
// component's lock). A fork takes them all in that order first, so no other thread holds one at
// the fork: the parent lets go after it. The child makes them anew, free, and forgets the parent's
// threads: parked ones, and recorders, whose recordings and files are the parent's (in the child
// their masters measure and hold no file). Controllers destructed but still delivering are in no
// list: their queues are the parent's threads' alone.
void beforeFork() {
  benchMutex().lock();
  for (KvControl* c : bench().controls) c->callbacks.beforeFork();
  parkedThreadsBeforeFork();
}

void afterForkInParent() {
  parkedThreadsAfterFork(false);
  for (KvControl* c : bench().controls) c->callbacks.afterFork(false);
  benchMutex().unlock();
}

void forgetParentsRecording(SimDevice* top) {
  if (!top->recorder && !top->log) return;
  (void)top->recorder.release();  // its thread stayed behind: nothing to stop or join
  (void)top->log.release();       // the parent's file: the child writes nothing into it
  top->logOwner = nullptr;
  top->logFileName.clear();
  if (top->state == KDS_Recording || top->state == KDS_FlushingData) top->state = KDS_Measurement;
}

void afterForkInChild() {
  parkedThreadsAfterFork(true);
  for (KvControl* c : bench().controls) c->callbacks.afterFork(true);
  for (auto& [name, d] : bench().devicesByPort) forgetParentsRecording(d.get());
  for (auto& [channel, d] : bench().customDevices) forgetParentsRecording(d.get());
  new (&benchMutex()) std::recursive_mutex;  // held under the id of the parent's thread
}

}  // namespace

std::string idKey(const KvDeviceId& id) {
  KvString s;
  KvDeviceId_toString(&id, &s);
  return s.toStdString() + "#" + std::to_string(id.m_subDevice);
}

namespace {

std::unique_ptr<karvex::UcalRecord> recordOfVersion(int version) {
  switch (version) {
    case 3: return std::make_unique<karvex::Ucal3>();
    case 4: return std::make_unique<karvex::Ucal4>();
    case 5: return std::make_unique<karvex::Ucal5>();
    default: return std::make_unique<karvex::Ucal6>();
  }
}

// A record of the chosen version: seeded bytes everywhere, the version word, the stored field
// map, and (version 6) no interpolation time.
std::vector<uint8_t> initialRecord(const DeviceSetup& setup) {
  std::unique_ptr<karvex::UcalRecord> rec = recordOfVersion(setup.ucalVersion);
  std::vector<uint8_t> bytes(karvex::kUcalImageSize);
  std::mt19937 rng(setup.field.seed * 7919u + static_cast<uint32_t>(setup.id.m_deviceId));
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  std::memcpy(bytes.data() + 28, rec->image() + 28, 2);
  rec->load(bytes.data(), karvex::kUcalImageSize, false);
  KvMatrix3x3 m;
  for (int i = 0; i < 9; ++i) m.m_storage[i] = setup.storedSoftIron[i];
  rec->setMagneticMatrix(m);
  rec->setMagneticOffset(KvVector3(setup.storedHardIron[0], setup.storedHardIron[1], setup.storedHardIron[2]));
  rec->setInterpolationTime(0.0);
  return std::vector<uint8_t>(rec->image(), rec->image() + karvex::kUcalImageSize);
}

void quatToMatrix(const double q[4], double r[9]) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  r[0] = 1 - 2 * (y * y + z * z), r[1] = 2 * (x * y - w * z), r[2] = 2 * (x * z + w * y);
  r[3] = 2 * (x * y + w * z), r[4] = 1 - 2 * (x * x + z * z), r[5] = 2 * (y * z - w * x);
  r[6] = 2 * (x * z - w * y), r[7] = 2 * (y * z + w * x), r[8] = 1 - 2 * (x * x + y * y);
}

}  // namespace

void SimDevice::compensation(double matrix[9], double offset[3]) const {
  if (factoryFieldMap) {
    for (int i = 0; i < 9; ++i) matrix[i] = i % 4 == 0 ? 1.0 : 0.0;
    for (int i = 0; i < 3; ++i) offset[i] = 0.0;
    return;
  }
  UcalManager m;
  std::vector<uint8_t> scrambled(ucal.size());
  karvex::scrambleBytes(ucal.data(), scrambled.data(), static_cast<int>(ucal.size()), 0);
  m.load(scrambled.data(), static_cast<int>(scrambled.size()), true);
  const KvMatrix3x3 d = m.magneticMatrix();
  const KvVector3 o = m.magneticOffset();
  for (int i = 0; i < 9; ++i) matrix[i] = d.m_storage[i];
  for (int i = 0; i < 3; ++i) offset[i] = o.m_storage[i];
}

void SimDevice::outputSample(int index, LogSample& out) const {
  double measured[3];
  measuredSample(setup.field, index, measured, out.quaternion);
  double c[9], o[3];
  compensation(c, o);
  for (int r = 0; r < 3; ++r)
    out.field[r] = c[3 * r] * measured[0] + c[3 * r + 1] * measured[1] + c[3 * r + 2] * measured[2] + o[r];
  out.status = 0x3;
  out.sampleTimeFine = static_cast<uint32_t>(index) * (10000u / static_cast<uint32_t>(std::max(1, setup.sampleRate)));
}

std::shared_ptr<SimDevice> buildDevice(const DeviceSetup& setup, SimDevice* parent) {
  auto d = std::make_shared<SimDevice>();
  d->setup = setup;
  d->setup.children.clear();
  d->id = setup.id;
  d->parent = parent;
  d->outputs = {KvOutputConfiguration(0x2010, 100), KvOutputConfiguration(0xC020, 100)};
  for (const std::string& label : setup.filterProfiles)
    d->available.push_back(KvFilterProfile(static_cast<uint8_t>(setup.filterProfileType), 1, "", label.c_str()));
  d->currentProfile = setup.filterProfiles.empty() ? "" : setup.filterProfiles.front();
  d->ports = setup.portConfiguration;
  d->ucal = initialRecord(setup);
  for (const DeviceSetup& c : setup.children) d->children.push_back(buildDevice(c, d.get()));
  for (int k = 1; k <= setup.subDevices; ++k) {
    DeviceSetup s = setup;
    s.children.clear();
    s.subDevices = 0;
    s.id.m_subDevice = static_cast<uint16_t>(k);
    s.field.seed = setup.field.seed + static_cast<uint32_t>(k);
    auto sub = buildDevice(s, d.get());
    sub->isSubDevice = true;
    d->subDevices.push_back(sub);
  }
  return d;
}

namespace {
SimDevice* findIn(SimDevice* d, const KvDeviceId& id) {
  if (d->id == id && d->id.m_subDevice == id.m_subDevice) return d;
  for (auto& c : d->children)
    if (SimDevice* f = findIn(c.get(), id)) return f;
  for (auto& s : d->subDevices)
    if (SimDevice* f = findIn(s.get(), id)) return f;
  return nullptr;
}
}  // namespace

SimDevice* findSim(const KvDeviceId& id) {
  for (auto& [name, dev] : bench().devicesByPort)
    if (SimDevice* f = findIn(dev.get(), id)) return f;
  for (auto& [ch, dev] : bench().customDevices)
    if (SimDevice* f = findIn(dev.get(), id)) return f;
  return nullptr;
}

void ucalReply(const SimDevice* dev, KvMessage& reply) {
  const int n = std::clamp(dev->setup.ucalLength, 0, karvex::kUcalImageSize);
  std::vector<uint8_t> scrambled(karvex::kUcalImageSize);
  karvex::scrambleBytes(dev->ucal.data(), scrambled.data(), karvex::kUcalImageSize, 0);
  KvMessage_constructSized(&reply, static_cast<KvSize>(n));
  KvMessage_setMessageId(&reply, KMID_UcalData);
  KvMessage_setBusId(&reply, static_cast<uint8_t>(dev->setup.busId));
  KvMessage_setDataBuffer(&reply, scrambled.data(), static_cast<KvSize>(n), 0);
}

namespace {

void ack(const SimDevice* dev, int id, KvMessage& reply) {
  KvMessage_constructSized(&reply, 0);
  KvMessage_setMessageId(&reply, id);
  KvMessage_setBusId(&reply, static_cast<uint8_t>(dev->setup.busId));
}

void error(const SimDevice* dev, KvMessage& reply) {
  KvMessage_constructSized(&reply, 1);
  KvMessage_setMessageId(&reply, KMID_Error);
  KvMessage_setBusId(&reply, static_cast<uint8_t>(dev->setup.busId));
  KvMessage_setDataByte(&reply, 4, 0);  // invalid message
}

// Field-map result: nine floats of D column by column, then o; scrambled as one 48-byte run.
void applyResult(SimDevice* dev, const uint8_t* scrambled) {
  uint8_t plain[48];
  karvex::scrambleBytes(scrambled, plain, 48, 0);
  KvMessage values(0, 48);
  KvMessage_setDataBuffer(&values, plain, 48, 0);
  KvMatrix3x3 d;
  for (int k = 0; k < 9; ++k) d.m_storage[(k % 3) * 3 + k / 3] = KvMessage_getDataFloat(&values, 4 * k);
  KvVector3 o;
  for (int k = 0; k < 3; ++k) o.m_storage[k] = KvMessage_getDataFloat(&values, 36 + 4 * k);
  std::unique_ptr<karvex::UcalRecord> rec = recordOfVersion(dev->ucal[29]);
  rec->load(dev->ucal.data(), karvex::kUcalImageSize, false);
  rec->setMagneticMatrix(d);
  rec->setMagneticOffset(o);
  std::memcpy(dev->ucal.data(), rec->image(), karvex::kUcalImageSize);
  dev->factoryFieldMap = false;
}

}  // namespace

bool answerMessage(SimDevice* dev, const KvMessage& msg, KvMessage& reply) {
  ++dev->messagesReceived;
  if (dev->hasFault(Fault::SilentToMessages) || !KvMessage_isChecksumOk(&msg)) return false;
  const int bus = KvMessage_getBusId(&msg);
  if (bus != dev->setup.busId && bus != 0xFF) return false;
  const KvSize n = KvMessage_dataSize(&msg);
  const uint8_t* data = KvMessage_constData(&msg, 0);
  switch (KvMessage_getMessageId(&msg)) {
    case KMID_ReqUcal:
      if (n != 2) break;
      ucalReply(dev, reply);
      return true;
    case KMID_StoreUcal: {
      if (n == 1 && data[0] == 255) {  // commit: the stored record's field map is used from now on
        dev->factoryFieldMap = false;
        ack(dev, KMID_StoreUcalAck, reply);
        return true;
      }
      if (n != 69 || data[1] > 4 || data[2] > 3) break;
      const int at = 264 * data[1] + 66 * data[2];
      karvex::scrambleBytes(data + 3, dev->ucal.data() + at, 66, at);
      auto drop = dev->faults.find(Fault::DropAck);
      if (drop != dev->faults.end() && drop->second == data[1] * 4 + data[2]) return false;
      ++dev->storeAcks;
      ack(dev, KMID_StoreUcalAck, reply);
      return true;
    }
    case KMID_SetGorvResults:
      if ((n == 1 && data[0] == 0) || (n == 2 && data[0] == 3)) {
        dev->factoryFieldMap = true;
      } else if (n == 49 && data[0] == 2) {
        applyResult(dev, data + 1);
      } else if (n == 50 && data[0] == 4) {
        applyResult(dev, data + 2);
      } else {
        break;
      }
      ack(dev, KMID_SetGorvResultsAck, reply);
      return true;
    default:
      break;
  }
  error(dev, reply);
  return true;
}

Recorder::Recorder(SimDevice* master) : m_master(master) {
  checkThreadStart();
  m_thread = std::thread([this] { run(); });
}

Recorder::~Recorder() {
  stop();
  if (m_thread.joinable()) m_thread.join();
}

void Recorder::stop() { m_stop = true; }

void Recorder::run() {
  kvNameThisThread("KvSim Recorder");
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(benchMutex());
      // Every device of the tree that measures writes its samples, in file order.
      std::vector<SimDevice*> writers;
      std::function<void(SimDevice*)> collect = [&](SimDevice* d) {
        writers.push_back(d);
        for (auto& c : d->children) collect(c.get());
        for (auto& s : d->subDevices) collect(s.get());
      };
      collect(m_master);
      for (int k = 0; k < bench().samplesPer10ms && m_master->log; ++k) {
        for (size_t i = 0; i < writers.size(); ++i) {
          LogSample s;
          writers[i]->outputSample(m_master->nextSample, s);
          s.device = static_cast<uint16_t>(i);
          m_master->log->write(s);
        }
        ++m_master->nextSample;
      }
      if (m_master->log) m_master->log->flush();
      if (m_stop) {
        const int old = m_master->state;
        if (old == KDS_FlushingData) {
          m_master->state = KDS_Measurement;
          announceState(m_master, KDS_Measurement, old);
        }
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace detail

using namespace detail;

void reset() {
  // Recorders are joined without the bench lock (they take it) and before their devices go.
  std::vector<std::unique_ptr<Recorder>> recorders;
  {
    std::lock_guard<std::recursive_mutex> lock(benchMutex());
    for (auto& [n, d] : bench().devicesByPort)
      if (d->recorder) recorders.push_back(std::move(d->recorder));
    for (auto& [n, d] : bench().customDevices)
      if (d->recorder) recorders.push_back(std::move(d->recorder));
  }
  recorders.clear();
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  Bench& b = bench();
  b.ports.clear();
  b.devicesByPort.clear();
  b.customSpecs.clear();
  b.customDevices.clear();
  b.samplesPer10ms = 50;
}

void addPort(const PortSpec& port) {
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  bench().ports.push_back(port);
  bench().devicesByPort[port.name] = buildDevice(port.device, nullptr);
}

void addCustomChannel(int channel, const DeviceSetup& device) {
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  bench().customSpecs[channel] = device;
  bench().customDevices[channel] = buildDevice(device, nullptr);
}

void setFault(const KvDeviceId& id, Fault fault, int param) {
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  if (SimDevice* d = findSim(id)) {
    d->faults[fault] = param;
    if (fault == Fault::RefuseStartRecording) d->top()->startRefusals = 0;
  }
}

void clearFaults() {
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  std::function<void(SimDevice*)> clear = [&](SimDevice* d) {
    d->faults.clear();
    for (auto& c : d->children) clear(c.get());
    for (auto& s : d->subDevices) clear(s.get());
  };
  for (auto& [n, d] : bench().devicesByPort) clear(d.get());
  for (auto& [n, d] : bench().customDevices) clear(d.get());
}

void setRecordingSpeed(int samplesPer10ms) {
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  bench().samplesPer10ms = std::max(1, samplesPer10ms);
}

std::vector<uint8_t> relayToDevice(int channel, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  auto it = bench().customDevices.find(channel);
  if (it == bench().customDevices.end() || it->second->unplugged) return {};
  // The probe asks for the device id: the answer carries the id record as data.
  KvMessage probe;
  KvMessage_load(&probe, bytes.size(), bytes.data());
  if (!KvMessage_isChecksumOk(&probe)) return {};
  KvMessage answer(0x01, sizeof(KvDeviceId));
  KvMessage_setDataBuffer(&answer, reinterpret_cast<const uint8_t*>(&it->second->id), sizeof(KvDeviceId), 0);
  const uint8_t* p = KvMessage_getMessageStart(&answer);
  return std::vector<uint8_t>(p, p + KvMessage_getTotalMessageSize(&answer));
}

void measuredSample(const FieldModel& model, int index, double field[3], double quaternion[4]) {
  std::mt19937_64 rng(model.seed * 1000003ull + static_cast<uint64_t>(index));
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double pi = 3.14159265358979323846;
  if (model.threeD) {  // uniform over all orientations
    const double a = u(rng), b = u(rng), c = u(rng);
    quaternion[0] = std::sqrt(1 - a) * std::sin(2 * pi * b);
    quaternion[1] = std::sqrt(1 - a) * std::cos(2 * pi * b);
    quaternion[2] = std::sqrt(a) * std::sin(2 * pi * c);
    quaternion[3] = std::sqrt(a) * std::cos(2 * pi * c);
    if (quaternion[0] < 0)
      for (int i = 0; i < 4; ++i) quaternion[i] = -quaternion[i];
  } else {
    // A turntable whose spin axis is tilted by tiltDeg: the device turns about its own z axis
    // behind a fixed tilt, so the field samples lie in one plane (two-dimensional data) while
    // the vertical traces a cone that makes the heading observable.
    const double halfTilt = 0.5 * model.tiltDeg * pi / 180.0;
    const double halfHeading = pi * u(rng);
    quaternion[0] = std::cos(halfTilt) * std::cos(halfHeading);
    quaternion[1] = std::sin(halfTilt) * std::cos(halfHeading);
    quaternion[2] = -std::sin(halfTilt) * std::sin(halfHeading);
    quaternion[3] = std::cos(halfTilt) * std::sin(halfHeading);
  }
  // Earth's field in the world frame (x east, y north, z up), rotated into the sensor.
  const double dip = model.dipDeg * pi / 180.0;
  const double world[3] = {0.0, model.fieldNorm * std::cos(dip), -model.fieldNorm * std::sin(dip)};
  double r[9];
  quatToMatrix(quaternion, r);
  double sensor[3];
  for (int i = 0; i < 3; ++i) sensor[i] = r[i] * world[0] + r[3 + i] * world[1] + r[6 + i] * world[2];
  for (int i = 0; i < 3; ++i)
    field[i] = model.softIron[3 * i] * sensor[0] + model.softIron[3 * i + 1] * sensor[1] +
               model.softIron[3 * i + 2] * sensor[2] + model.hardIron[i];
}

DeviceReport report(const KvDeviceId& id) {
  std::lock_guard<std::recursive_mutex> lock(benchMutex());
  DeviceReport r;
  SimDevice* d = findSim(id);
  if (!d) return r;
  r.known = true;
  r.state = d->top()->state;
  r.factoryFieldMap = d->factoryFieldMap;
  d->compensation(r.compensationMatrix, r.compensationOffset);
  r.ucalImage = d->ucal;
  r.storeAcks = d->storeAcks;
  r.messagesReceived = d->messagesReceived;
  return r;
}

KvDeviceId legacyId(uint32_t id) {
  KvDeviceId out;
  out.m_deviceId = id;
  return out;
}

KvDeviceId productId(const char* productCode, uint64_t id, uint16_t subDevice) {
  KvDeviceId out;
  out.m_deviceId = id;
  KvDeviceId_setProductCode(&out, productCode);
  out.m_subDevice = subDevice;
  return out;
}

}  // namespace kvsim
