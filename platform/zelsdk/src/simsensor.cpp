#include "simsensor.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace zelsim {
namespace {

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Deterministic standard normal value for (seed, sensor, sample, channel).
double gauss(uint64_t seed, int sensor, uint64_t sample, int channel) {
  const uint64_t h = mix(mix(mix(seed) ^ static_cast<uint64_t>(sensor)) ^ sample) ^ static_cast<uint64_t>(channel);
  const double u1 = (static_cast<double>(mix(h) >> 11) + 1.0) / 9007199254740993.0;
  const double u2 = static_cast<double>(mix(h + 1) >> 11) / 9007199254740992.0;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

std::string addressFor(uint64_t seed, int index) {
  const uint64_t r = mix(seed * 131 + static_cast<uint64_t>(index));
  char text[18];
  std::snprintf(text, sizeof(text), "D4:22:CD:%02X:%02X:%02X", static_cast<unsigned>((r >> 16) & 0xFF),
                static_cast<unsigned>((r >> 8) & 0xFF), static_cast<unsigned>(index & 0xFF));
  return text;
}

KvDeviceId idFor(const std::string& address) {
  KvDeviceId id;
  unsigned v[6] = {};
  std::sscanf(address.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  uint64_t n = 0;
  for (unsigned b : v) n = (n << 8) | b;
  id.m_deviceId = n | (1ull << 48);  // above 32 bits: not a legacy id
  std::strncpy(id.m_productCode, "ZEL-BT", sizeof(id.m_productCode) - 1);
  id.m_hardwareVersion = 2;
  return id;
}

std::string tagFor(int index) {
  static const char* const names[] = {"L-Thigh", "L-Calf", "L-Foot", "R-Thigh", "R-Calf", "R-Foot"};
  char tag[24];
  if (index < 6)
    std::snprintf(tag, sizeof(tag), "%s", names[index]);
  else
    std::snprintf(tag, sizeof(tag), "%s-%d", names[index % 6], index / 6 + 1);
  return tag;
}

bool supportedRate(int rate) {
  for (int r : {60, 30, 20, 15, 12, 10, 4, 1})
    if (r == rate) return true;
  return false;
}

bool faultFor(const std::vector<SensorFault>& faults, int sensor, uint64_t produced) {
  for (const auto& f : faults)
    if (f.hits(sensor) && produced % static_cast<uint64_t>(f.every) == 0) return true;
  return false;
}

// The test interface's sample observer, called inside a call through observers() (the rule of
// kvcommon/callbackcalls.h): it changes only while unregistered, once the calls of the one before
// have ended, and no lock is held while it runs. g_observing only spares the sensors the
// registry's lock while no observer is set; the registry alone decides what is called.
struct SampleObserver {
  KvZelSimSampleObserver call = nullptr;
  void* context = nullptr;
};
SampleObserver g_observer;
std::atomic<bool> g_observing{false};
karvex::CallRegistry<SampleObserver>& observers() {
  // Never destroyed: sensor threads may still produce while the process exits.
  static auto* registry = new karvex::CallRegistry<SampleObserver>;
  return *registry;
}

}  // namespace

Sensor::Sensor(std::shared_ptr<Core> c, int i)
    : core(std::move(c)), index(i), address(addressFor(core->config.seed, i)), id(idFor(address)),
      m_tag(tagFor(i)), m_battery(static_cast<int>(40 + mix(core->config.seed ^ (77u + i)) % 61)),
      m_clockOffsetUs(mix(core->config.seed * 7 + static_cast<uint64_t>(i)) % 2000000000ull) {}

Sensor::~Sensor() {
  // The thread may hold the last reference and end up destroying its own sensor.
  if (m_thread.joinable()) m_thread.detach();
}

KvPortInfo Sensor::port() const {
  KvPortInfo p{KvString(address)};
  p.m_deviceId = id;
  return p;
}

std::string Sensor::tag() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_tag;
}
void Sensor::setTag(const std::string& tag) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tag = tag.substr(0, 16);
}
int Sensor::battery() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_battery;
}
bool Sensor::charging() const { return false; }
KvDeviceState Sensor::state() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state;
}
bool Sensor::isConnected() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connected && !m_poweredDown;
}
bool Sensor::isPoweredDown() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_poweredDown;
}
int Sensor::outputRate() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_rate;
}
KvPayloadMode Sensor::payloadMode() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_mode;
}
bool Sensor::isMeasuring() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_measuring;
}
int Sensor::profileIndex() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_profile;
}

void Sensor::setResult(KvResultValue result, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_result = result;
  m_text = text;
}
KvResultValue Sensor::lastResult() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_result;
}
std::string Sensor::lastResultText() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_text;
}

uint64_t Sensor::clockNowUs(Clock::time_point now) const {
  return m_clockOffsetUs +
         static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - m_connectedAt).count());
}

void Sensor::anchor(Clock::time_point now) {
  m_anchorWall = now;
  m_anchorClockUs = clockNowUs(now);
  m_anchorMotion = std::chrono::duration<double>(now - m_connectedAt).count();
  m_k = 0;
}

bool Sensor::setOutputRate(int rate) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_connected || m_poweredDown) {
    m_result = KRV_NOPORTOPEN;
    m_text = "Device is not connected";
    return false;
  }
  if (!supportedRate(rate)) {
    m_result = KRV_INVALIDPARAM;
    m_text = "Unsupported output rate " + std::to_string(rate) + " Hz (use 60, 30, 20, 15, 12, 10, 4 or 1)";
    return false;
  }
  m_rate = rate;
  if (m_measuring) anchor(Clock::now());
  m_result = KRV_OK;
  m_text.clear();
  lock.unlock();
  m_cv.notify_all();
  return true;
}

bool Sensor::setProfileIndex(int i) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_connected || m_poweredDown) {
    m_result = KRV_NOPORTOPEN;
    m_text = "Device is not connected";
    return false;
  }
  m_profile = i;
  m_result = KRV_OK;
  m_text.clear();
  return true;
}

bool Sensor::resetOrientation(KvResetMethod method) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_connected || m_poweredDown) {
    m_result = KRV_NOPORTOPEN;
    m_text = "Device is not connected";
    return false;
  }
  if (method == KRM_DefaultAlignment) {
    m_reset = {1, 0, 0, 0};
  } else if (method == KRM_Heading) {
    const double t = m_measuring ? m_anchorMotion + static_cast<double>(m_k) / m_rate
                                 : std::chrono::duration<double>(Clock::now() - m_connectedAt).count();
    const Quat current = m_reset * core->motion.orientation(index, t);
    m_reset = axisAngle({0, 0, 1}, -yaw(current)) * m_reset;
  } else {
    m_result = KRV_INVALIDPARAM;
    m_text = "Unknown reset method";
    return false;
  }
  m_result = KRV_OK;
  m_text.clear();
  return true;
}

bool Sensor::open() {
  karvex::CallRegistryBase& calls = core->threadCalls;
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_poweredDown) {
    m_result = KRV_NOPORTOPEN;
    m_text = "Device " + address + " has powered down";
    return false;
  }
  if (m_connected) {
    m_result = KRV_OK;
    m_text.clear();
    return true;
  }
  std::shared_ptr<Connection> attempt = m_current;
  const bool starts = !attempt || attempt->setUp;  // no attempt in progress
  if (starts) {
    ++m_openAttempts;
    const auto& c = core->config;
    if (anyHits(c.openFailAlways, index) || (m_openAttempts == 1 && anyHits(c.openFailOnce, index))) {
      m_result = KRV_TIMEOUT;
      m_text = "Connection to " + address + " failed: no response from the device";
      return false;
    }
    attempt = std::make_shared<Connection>();
    calls.add(attempt.get());
    calls.add(attempt->setUpKey());
    karvex::CallRegistryBase::Reservation setUp = calls.reserve(attempt->setUpKey());
    setUp.handOn();  // to the connection's thread; the opener waits for it below
    m_current = attempt;
    m_state = KDS_Initial;
    // m_thread is swapped only under m_mutex, and a handle taken out of it is joined or detached
    // by whoever took it: the mutex is let go of for that join, and other opens and closes run
    // meanwhile, so nothing may be stored into m_thread after it.
    std::thread earlier;
    try {
      earlier = std::exchange(m_thread, std::thread([self = shared_from_this(), attempt, setUp = std::move(setUp)]() mutable {
        self->run(attempt, std::move(setUp));
      }));
    } catch (const std::system_error& e) {
      // Nothing in flight: the set-up's reservation ended with the thread's start.
      calls.remove(attempt.get());
      calls.remove(attempt->setUpKey());
      attempt->setUp = true;
      m_result = attempt->result = KRV_ERROR;
      m_text = attempt->text = "Could not start the connection to " + address + ": " + e.what();
      return false;
    }
    if (earlier.joinable()) {
      // The thread of a connection that has ended: it calls out no more.
      lock.unlock();
      if (earlier.get_id() == std::this_thread::get_id())
        earlier.detach();
      else
        earlier.join();
      lock.lock();
    }
  } else if (calls.inCall(attempt->setUpKey())) {
    m_result = KRV_INVALIDOPERATION;
    m_text = "Device " + address + " cannot be opened from its own callback while it connects";
    return false;
  }
  lock.unlock();
  // The set-up is the one call of its key, reserved when the attempt started: this is a wait of the
  // callback rule, and once it is over the outcome is known.
  const karvex::CallOutcome waited = calls.waitForCalls(attempt->setUpKey());
  lock.lock();
  if (waited == karvex::CallOutcome::Refused) {
    // Nothing is left half done: an attempt started here gives up (its thread connects nothing).
    // Ending its key, this ends its thread too, which it may not wait for: let go of it.
    if (starts && calls.retire(attempt.get(), nullptr) && m_current == attempt) {
      m_current = nullptr;
      if (m_thread.joinable()) m_thread.detach();
    }
    m_result = KRV_INVALIDOPERATION;
    m_text = "Opening " + address + " would wait for its connection, which waits for this call: refused";
    return false;
  }
  m_result = attempt->result;
  m_text = attempt->text;
  return attempt->ok;
}

bool Sensor::close(std::exception_ptr& firstError, bool wait) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    connection = m_current;
  }
  if (!connection) return true;
  // Once its connection has ended, the thread calls out no more: joining it waits for nothing else.
  // Where another ended the connection (a close, its own thread, a refused open), that one ends
  // the thread.
  const karvex::CallOutcome ended = endCalls(core->threadCalls, connection.get(), wait);
  if (ended != karvex::CallOutcome::Done) return ended != karvex::CallOutcome::Refused;
  std::unique_lock<std::mutex> lock(m_mutex);
  const bool wasConnected = m_connected && !m_poweredDown;
  const KvDeviceState old = m_state;
  m_current = nullptr;
  m_measuring = false;
  m_connected = false;
  if (!m_poweredDown) m_state = KDS_Destructing;
  std::thread thread = std::move(m_thread);
  lock.unlock();
  m_cv.notify_all();
  if (thread.joinable()) {
    // Closed from one of its own callbacks, or left to end after a refused wait: it ends on its own.
    if (!wait || thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
  if (!wasConnected) return true;
  try {
    deliverStateChange(KDS_Destructing, old, true);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (!error) throw;  // a thread's forced unwind (see Core::deliver)
    if (!firstError) firstError = error;
  }
  return true;
}

bool Sensor::startMeasurement(KvPayloadMode mode) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_connected || m_poweredDown) {
    m_result = KRV_NOPORTOPEN;
    m_text = "Device is not connected";
    return false;
  }
  if (mode != KvPayloadMode_CustomMode4 && mode != KvPayloadMode_OrientationQuaternion &&
      mode != KvPayloadMode_RateQuantities) {
    m_result = KRV_UNSUPPORTED;
    m_text = "Payload mode " + std::to_string(static_cast<int>(mode)) + " is not supported";
    return false;
  }
  const KvDeviceState old = m_state;
  m_mode = mode;
  if (!m_measuring) {
    m_measuring = true;
    m_measureStart = Clock::now();
    anchor(m_measureStart);
    m_produced = 0;
  }
  m_state = KDS_Measurement;
  m_result = KRV_OK;
  m_text.clear();
  lock.unlock();
  m_cv.notify_all();
  if (old != KDS_Measurement) deliverStateChange(KDS_Measurement, old, true);
  return true;
}

bool Sensor::stopMeasurement() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_connected || m_poweredDown) {
    m_result = KRV_NOPORTOPEN;
    m_text = "Device is not connected";
    return false;
  }
  const bool was = m_measuring;
  const KvDeviceState old = m_state;
  m_measuring = false;
  m_state = KDS_Config;
  m_result = KRV_OK;
  m_text.clear();
  lock.unlock();
  m_cv.notify_all();
  if (was) deliverStateChange(KDS_Config, old, true);
  return true;
}

void Sensor::syncClockTo(const Sensor& root) {
  if (&root == this) return;
  const auto now = Clock::now();
  uint64_t rootNow;
  {
    std::lock_guard<std::mutex> lock(root.m_mutex);
    rootNow = root.clockNowUs(now);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  const uint64_t elapsed =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - m_connectedAt).count());
  m_clockOffsetUs = rootNow - elapsed;
}

void Sensor::deliverStateChange(KvDeviceState newState, KvDeviceState oldState, bool onHostThread) {
  std::shared_ptr<Sensor> self = shared_from_this();
  const Lent<KvZelDevice> dev(*core, core->transientDevice(self));
  core->deliver(&handlers, "onDeviceStateChanged", onHostThread, [&](KvZelCallbackPlainC* h) {
    if (auto f = entry(&h->m_onDeviceStateChanged)) f(h, dev.get(), newState, oldState);
  });
}

void Sensor::deliverBattery() {
  const int level = battery();
  const Lent<KvZelDevice> dev(*core, core->transientDevice(shared_from_this()));
  core->deliver(&handlers, "onBatteryUpdated", false, [&](KvZelCallbackPlainC* h) {
    if (auto f = entry(&h->m_onBatteryUpdated)) f(h, dev.get(), level, 0);
  });
}

void Sensor::endsItself(const std::shared_ptr<Connection>& mine) {
  if (core->threadCalls.remove(mine.get()) != karvex::CallOutcome::Done) return;  // its last call out: no wait
  // This thread ended its own connection, so it ends itself: it lets go of its handle.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_current != mine) return;
  m_current = nullptr;
  if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
}

template <typename Call>
void Sensor::callOut(const Connection& mine, Call&& call) {
  const karvex::CallRegistryBase::Call out(core->threadCalls, &mine);
  if (out) call();
}

void Sensor::run(const std::shared_ptr<Connection>& mine, karvex::CallRegistryBase::Reservation setUp) {
  kvNameThisThread(("zel " + address.substr(9)).c_str());
  karvex::CallRegistryBase& calls = core->threadCalls;
  {
    // The set-up, which openers wait for.
    const karvex::CallRegistryBase::Call settingUp(std::move(setUp));
    {
      // Link set-up takes a while.
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait_for(lock, std::chrono::milliseconds(core->config.connectMs), [&] { return m_current != mine; });
    }
    callOut(*mine, [&] { deliverBattery(); });
    callOut(*mine, [&] { deliverStateChange(KDS_Config, KDS_Initial, false); });
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ended meanwhile: closed, or given up by a refused open.
    mine->ok = m_current == mine && calls.contains(mine.get());
    if (mine->ok) {
      m_connected = true;
      m_state = KDS_Config;
      m_connectedAt = m_lastBattery = Clock::now();
    } else {
      mine->result = KRV_NOPORTOPEN;
      mine->text = "Connection to " + address + " was closed while connecting";
    }
    mine->setUp = true;
  }
  calls.remove(mine->setUpKey());  // its one call has ended: no wait
  if (!mine->ok) {
    endsItself(mine);  // unless a close or a refused open ended it
    return;
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  int powerDownMs = -1;
  for (const auto& f : core->config.powerDown)
    if (f.hits(index)) powerDownMs = f.ms;

  while (m_current == mine) {
    const auto now = Clock::now();
    if (now - m_lastBattery >= std::chrono::seconds(60)) {
      m_lastBattery = now;
      if (m_battery > 1) --m_battery;
      lock.unlock();
      callOut(*mine, [&] { deliverBattery(); });
      lock.lock();
      continue;
    }
    if (!m_measuring) {
      m_cv.wait_for(lock, std::chrono::seconds(1));
      continue;
    }
    if (powerDownMs >= 0 && now - m_measureStart >= std::chrono::milliseconds(powerDownMs)) {
      const KvDeviceState old = m_state;
      m_poweredDown = true;
      m_measuring = false;
      m_state = KDS_Destructing;
      m_result = KRV_NOPORTOPEN;
      m_text = "Device " + address + " has powered down";
      lock.unlock();
      callOut(*mine, [&] { deliverStateChange(KDS_Destructing, old, false); });
      endsItself(mine);
      return;
    }
    const auto period = std::chrono::duration<double>(1.0 / m_rate);
    auto due = m_anchorWall + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(m_k));
    if (now - due > std::chrono::seconds(1)) {
      // The host held us up: the samples due meanwhile are lost, and the packet counter steps over
      // them as the clock does, so the host can count them.
      const auto current = static_cast<uint64_t>(std::chrono::duration<double>(now - m_anchorWall) / period);
      m_counter = static_cast<uint16_t>(m_counter + (current - m_k));
      m_k = current;
      due = m_anchorWall + std::chrono::duration_cast<Clock::duration>(period * static_cast<double>(m_k));
    }
    if (now < due) {
      m_cv.wait_until(lock, due);
      continue;
    }
    const Due d{m_k,
                m_produced,
                m_counter,
                m_rate,
                m_mode,
                m_anchorMotion + static_cast<double>(m_k) / m_rate,
                m_anchorClockUs + static_cast<uint64_t>(std::llround(static_cast<double>(m_k) * 1e6 / m_rate)),
                m_reset};
    ++m_k;
    ++m_produced;
    ++m_counter;
    lock.unlock();
    callOut(*mine, [&] { produce(d); });
    lock.lock();
  }
}

void Sensor::produce(const Due& due) {
  const SimConfig& c = core->config;
  const Truth t = core->motion.sample(index, due.motionTime);
  KvZelSimSample s{};
  s.sensorIndex = index;
  std::snprintf(s.address, sizeof(s.address), "%s", address.c_str());
  s.sampleIndex = due.produced;
  s.motionTime = due.motionTime;
  s.sampleTimeFine = static_cast<uint32_t>(due.clockUs);
  s.packetCounter = due.counter;
  s.outputRate = due.rate;
  const Quat q = normalized(due.reset * t.q);
  const double n = c.noise ? 1.0 : 0.0;
  const Vec3* parts[3] = {&t.acc, &t.gyr, &t.mag};
  const double sigma[3] = {0.02, 0.003, 0.005};
  double* outs[3] = {s.acc, s.gyr, s.mag};
  for (int p = 0; p < 3; ++p) {
    const double v[3] = {parts[p]->x, parts[p]->y, parts[p]->z};
    for (int i = 0; i < 3; ++i) outs[p][i] = v[i] + n * sigma[p] * gauss(c.seed, index, due.produced, 3 * p + i);
  }
  s.q[0] = q.w, s.q[1] = q.x, s.q[2] = q.y, s.q[3] = q.z;
  s.hasOrientation = due.mode != KvPayloadMode_RateQuantities && !faultFor(c.noOrientation, index, due.produced);
  s.hasCalibratedData =
      due.mode != KvPayloadMode_OrientationQuaternion && !faultFor(c.noCalibrated, index, due.produced);

  const Lent<KvDataPacket> lentPacket(*core, core->transientPacket());
  KvDataPacket* packet = lentPacket.get();
  packet->m_deviceId = id;
  packet->m_packetId = static_cast<int64_t>(due.produced);
  packet->m_toa = KvTimeStamp_nowMs();
  KvDataPacket_setSampleTimeFine(packet, s.sampleTimeFine);
  KvDataPacket_setPacketCounter(packet, s.packetCounter);
  if (s.hasOrientation) {
    const KvQuaternion kq(s.q[0], s.q[1], s.q[2], s.q[3]);
    KvDataPacket_setOrientationQuaternion(packet, &kq, KDI_CoordSysEnu);
  }
  if (s.hasCalibratedData) {
    KvCalibratedData cal;
    for (int i = 0; i < 3; ++i) {
      cal.m_acc[i] = s.acc[i];
      cal.m_gyr[i] = s.gyr[i];
      cal.m_mag[i] = s.mag[i];
    }
    KvDataPacket_setCalibratedData(packet, &cal);
  }
  KvDataPacket_setStatus(packet, 0);

  if (g_observing.load(std::memory_order_relaxed))
    observers().forEach([&](const SampleObserver* o) { o->call(&s, o->context); });
  core->logSample(s);
  const Lent<KvZelDevice> dev(*core, core->transientDevice(shared_from_this()));
  core->deliver(&handlers, "onLiveDataAvailable", false, [&](KvZelCallbackPlainC* h) {
    if (auto f = entry(&h->m_onLiveDataAvailable)) f(h, dev.get(), packet);
  });
}

}  // namespace zelsim

int KvZelSim_setSampleObserver(KvZelSimSampleObserver observer, void* context) {
  karvex::CallRegistry<zelsim::SampleObserver>& registry = zelsim::observers();
  if (registry.clear() == karvex::CallOutcome::Refused) return KRV_INVALIDOPERATION;
  zelsim::g_observer = {observer, context};
  zelsim::g_observing.store(observer != nullptr, std::memory_order_relaxed);
  if (observer) registry.add(&zelsim::g_observer);
  return KRV_OK;
}
