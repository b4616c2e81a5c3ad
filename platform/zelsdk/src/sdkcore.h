// Inside of the SDK: state shared by the manager, its devices and the sensor threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "motionmodel.h"
#include "simconfig.h"
#include "zelsdk/kvzelconnectionmanager.h"
#include "zelsdk/kvzelsimulator.h"

namespace zelsim {
class Core;
class Sensor;
struct UsbSensor;
}  // namespace zelsim

struct KvZelDevicePrivate {
  std::shared_ptr<zelsim::Sensor> sensor;
  std::atomic<bool> valid{true};
  bool transient = false;
};

struct KvZelUsbDevicePrivate {
  std::shared_ptr<zelsim::UsbSensor> usb;
  std::atomic<bool> valid{true};
};

/// The one place that builds and frees the SDK's objects (their constructors are private).
struct KvZelSdkAccess {
  static KvZelDevice* newDevice(KvZelDevicePrivate* d) { return new KvZelDevice(d); }
  static void deleteDevice(KvZelDevice* device) { delete device; }
  static KvZelDevicePrivate* priv(const KvZelDevice* device) { return device ? device->d : nullptr; }
  static KvZelUsbDevice* newUsbDevice(KvZelUsbDevicePrivate* d) { return new KvZelUsbDevice(d); }
  static void deleteUsbDevice(KvZelUsbDevice* device) { delete device; }
  static KvZelUsbDevicePrivate* priv(const KvZelUsbDevice* device) { return device ? device->d : nullptr; }
  static KvZelConnectionManagerPrivate* priv(const KvZelConnectionManager* m) { return m ? m->d : nullptr; }
};

namespace zelsim {

using HandlerList = std::vector<KvZelCallbackPlainC*>;

/// Registered tables of one owner (manager or device). A table added as held is kept alive by its
/// host for every call it is in, so taking it away never waits for its calls.
class Handlers {
 public:
  void add(KvZelCallbackPlainC* h, bool chain, bool held = false);
  /// False when h was not registered. *held is cleared unless h was registered as held.
  bool remove(KvZelCallbackPlainC* h, bool* held);
  /// True when every table it took away was added as held (and there was one): nothing to wait for.
  bool clear();
  bool contains(KvZelCallbackPlainC* h) const;
  HandlerList snapshot() const;

 private:
  mutable std::mutex m_mutex;
  HandlerList m_list;
  HandlerList m_held;  // those of m_list added as held
};

/// Reads a table entry atomically (handlers may switch their own entries off).
template <typename F>
F entry(F* slot) {
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

struct UsbSensor {
  int index = 0;
  KvPortInfo port;
  std::string productCode;
  Handlers handlers;
  KvZelUsbDevice* device = nullptr;  // while open
};

class Core {
 public:
  explicit Core(const SimConfig& config);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const SimConfig config;
  const MotionModel motion;
  Handlers handlers;

  /// Calls call(table) for every registered table (manager's, then extra's not already among
  /// them) that is still registered when its turn comes: a handler may remove others. An exception
  /// from a handler propagates when rethrow is set (the call came from the host's own thread); on
  /// an SDK thread it is reported and the remaining tables still run.
  /// A thread that is being ended (pthread_exit, e.g. by an interpreter that shuts down while a
  /// handler waits for its lock) unwinds through here untouched.
  template <typename Call>
  void deliver(const Handlers* extra, const char* what, bool rethrow, Call&& call);
  /// Waits until no other thread delivers a callback. Called from inside a callback, it does not
  /// wait for deliveries that wait here themselves (handlers removing each other on two threads).
  void waitUntilIdle();

  /// A device object for one callback; retire it when the call returns.
  KvZelDevice* transientDevice(const std::shared_ptr<Sensor>& sensor);
  void retire(KvZelDevice* device);
  KvDataPacket* transientPacket();
  void retire(KvDataPacket* packet);
  KvPortInfo* transientPort(const KvPortInfo& port);
  void retire(KvPortInfo* port);

  void setResult(KvResultValue result, const std::string& text);
  KvResultValue lastResult() const;
  std::string lastResultText() const;

  void logSample(const KvZelSimSample& s);
  /// Frees the handed-over objects kept for late detection (they refer back to the sensors).
  void releaseRetired();

 private:
  void enter();
  void leave();
  struct Inflight {
    Core& core;
    explicit Inflight(Core& c) : core(c) { core.enter(); }
    ~Inflight() { core.leave(); }
    Inflight(const Inflight&) = delete;
    Inflight& operator=(const Inflight&) = delete;
  };

  mutable std::mutex m_mutex;
  std::condition_variable m_idle;
  int m_inflight = 0;
  int m_parked = 0;  // deliveries whose thread waits in waitUntilIdle
  KvResultValue m_result = KRV_OK;
  std::string m_text;
  // Handed-over objects stay allocated for a while after their call, so a kept pointer is
  // refused (invalid flag, retired packet, expired port) instead of touching freed memory.
  std::deque<KvZelDevice*> m_retiredDevices;
  std::deque<KvDataPacket*> m_retiredPackets;
  std::deque<KvPortInfo*> m_retiredPorts;
  std::mutex m_logMutex;
  FILE* m_log = nullptr;
};

/// An object handed to callbacks, retired when the delivery ends, on every way out.
template <typename T>
class Lent {
 public:
  Lent(Core& core, T* object) : m_core(core), m_object(object) {}
  ~Lent() { m_core.retire(m_object); }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  T* get() const { return m_object; }

 private:
  Core& m_core;
  T* m_object;
};

/// Name written into a port description once its callback has returned.
constexpr const char* kExpiredPortName = "<expired: copy KvPortInfo during the callback>";

/// Depth of deliveries on this thread, per core.
struct DeliveryScope {
  static thread_local const Core* current;
  static thread_local int depth;
};

template <typename Call>
void Core::deliver(const Handlers* extra, const char* what, bool rethrow, Call&& call) {
  HandlerList list = handlers.snapshot();
  for (KvZelCallbackPlainC* h : extra ? extra->snapshot() : HandlerList()) {
    bool seen = false;
    for (KvZelCallbackPlainC* g : list) seen = seen || g == h;
    if (!seen) list.push_back(h);
  }
  std::exception_ptr first;
  {
    Inflight inflight(*this);
    for (KvZelCallbackPlainC* h : list) {
      if (!handlers.contains(h) && !(extra && extra->contains(h))) continue;
      try {
        call(h);
      } catch (const std::exception& e) {
        if (!first) first = std::current_exception();
        setResult(KRV_ERROR, std::string("Exception in callback ") + what + ": " + e.what());
      } catch (...) {
        // A thread's forced unwind is no C++ exception (nothing holds it, and a handler naming
        // its type would bind a null object): swallowing it aborts.
        std::exception_ptr other = std::current_exception();
        if (!other) throw;
        if (!first) first = other;
        setResult(KRV_ERROR, std::string("Exception in callback ") + what);
      }
    }
  }
  if (first && rethrow) std::rethrow_exception(first);
  if (first) std::fprintf(stderr, "ombrixzel sdk: %s\n", lastResultText().c_str());
}

}  // namespace zelsim
