// Inside of the SDK: state shared by the manager, its devices and the sensor threads.
#pragma once

#include <atomic>
#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "forkrule.h"
#include "kvcommon/callbackcalls.h"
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

/// The tables registered with one owner (manager, Bluetooth or USB device). Calls, removal and its
/// waits follow the rule of karvex::CallRegistry (kvcommon/callbackcalls.h); a table added as held
/// carries the host's release, which the registry runs once the registration has ended and no call
/// through it is in flight.
using HandlerRegistry = karvex::CallRegistry<KvZelCallbackPlainC>;

/// The result code of a change of registrations: KRV_INVALIDOPERATION where it was refused
/// because waiting would have closed a cycle of waits.
inline int resultOf(karvex::CallOutcome outcome) {
  switch (outcome) {
    case karvex::CallOutcome::Done: return KRV_OK;
    case karvex::CallOutcome::NotRegistered: return KRV_NOTFOUND;
    case karvex::CallOutcome::Refused: break;
  }
  return KRV_INVALIDOPERATION;
}

/// Adds a table; chain zero replaces the others (a change that may be refused, as a removal). A
/// release makes the registration held (the registry runs it once, whatever happens).
inline int addHandler(HandlerRegistry& registry, KvZelCallbackPlainC* h, int chain,
                      HandlerRegistry::Release release = nullptr) {
  if (chain) {
    registry.add(h, std::move(release));
    return KRV_OK;
  }
  const karvex::CallOutcome outcome = registry.replace(h, std::move(release));
  return outcome == karvex::CallOutcome::Refused ? KRV_INVALIDOPERATION : KRV_OK;
}

/// The held form of an add (kvzelconnectionmanager.h): registryOf() names the owner's registry,
/// null for a null owner, or throws for one that is no longer valid. The release runs exactly
/// once on every way out, here when nothing was registered.
template <typename RegistryOf>
int addHeldHandler(RegistryOf&& registryOf, KvZelCallbackPlainC* h, int chain, KvZelHandlerRelease release,
                   void* context) {
  if (!release) return KRV_NULLPTR;
  HandlerRegistry::Release giveBack = [release, context] { release(context); };
  HandlerRegistry* registry = nullptr;
  try {
    registry = h ? registryOf() : nullptr;
  } catch (...) {
    giveBack();
    throw;
  }
  if (!registry) {
    giveBack();
    return KRV_NULLPTR;
  }
  return addHandler(*registry, h, chain, std::move(giveBack));
}

/// Ends the key of an SDK thread's calls out (Core::threadCalls) so that no call of it begins any
/// more: with wait by removing it, which waits for the calls in flight on other threads by the
/// callback rule (also where another thread took the key away first), without wait by retiring it
/// (the calls in flight end on their own). Done when this ended the key: whoever ends the key ends
/// the thread (joins it, or detaches it where it may not wait). NotRegistered when another did;
/// Refused, with nothing changed, where the wait would close a cycle of waits.
inline karvex::CallOutcome endCalls(karvex::CallRegistryBase& calls, const void* key, bool wait) {
  if (wait) return calls.remove(key);
  return calls.retire(key, nullptr) ? karvex::CallOutcome::Done : karvex::CallOutcome::NotRegistered;
}

/// The test interface's delivery hook (KvZelSim_setDeliveryHook), when one is set.
void runDeliveryHook(const KvZelCallbackPlainC* h, const char* what);

/// Reads a table entry atomically (handlers may switch their own entries off).
template <typename F>
F entry(F* slot) {
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

struct UsbSensor {
  int index = 0;
  KvPortInfo port;
  std::string productCode;
  HandlerRegistry handlers;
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
  HandlerRegistry handlers;
  /// The calls out of the SDK's own threads (kvcommon/callbackcalls.h, a library's own threads):
  /// each call a sensor's thread makes to the host (deliveries, the sample observer) is a call of
  /// its connection here, each delivery of the detection thread a call of its detection, and a
  /// connection's set-up is the one call of a key of its own, which openers wait for. A key is
  /// registered while its thread may call out; whoever ends it (endCalls: closing the port,
  /// disabling detection, the thread itself, a refused open) ends the thread, which then calls out
  /// no more.
  karvex::CallRegistryBase threadCalls;

  /// Calls call(table) for every registered table, the manager's, then extra's, each once and
  /// each inside a call through its registry that begins only while it is registered there: a
  /// handler may add or remove others. An exception from a handler propagates when rethrow is set
  /// (the call came from the host's own thread); on an SDK thread it is reported and the remaining
  /// tables still run. A thread that is being ended (pthread_exit, e.g. by an interpreter that
  /// shuts down while a handler waits for its lock) unwinds through here untouched.
  template <typename Call>
  void deliver(HandlerRegistry* extra, const char* what, bool rethrow, Call&& call);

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

  /// Appends the sample's line to the log file, when there is one; from any sensor thread. Each
  /// line is one write to a file opened for appending, so lines stay whole without a lock.
  void logSample(const KvZelSimSample& s);
  /// The manager's end: frees the handed-over objects kept for late detection, and from now on each
  /// one as it is retired. A lent device refers back to its sensor, which holds this core: one kept
  /// here from a sensor thread that outlives the manager would keep both alive for ever.
  void end();

 private:
  /// Guards the last result, the retired objects and m_ended; nothing is called or freed under it.
  mutable std::mutex m_mutex;
  KvResultValue m_result = KRV_OK;
  std::string m_text;
  // Handed-over objects stay allocated for a while after their call, so a kept pointer is
  // refused (invalid flag, retired packet, expired port) instead of touching freed memory.
  std::deque<KvZelDevice*> m_retiredDevices;
  std::deque<KvDataPacket*> m_retiredPackets;
  std::deque<KvPortInfo*> m_retiredPorts;
  bool m_ended = false;
  int m_log = -1;
  ForkGuard m_forkGuard{m_mutex};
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

template <typename Call>
void Core::deliver(HandlerRegistry* extra, const char* what, bool rethrow, Call&& call) {
  std::exception_ptr first;
  HandlerList called;  // a table registered with both owners hears the event once
  const auto invoke = [&](KvZelCallbackPlainC* h) {
    called.push_back(h);
    try {
      runDeliveryHook(h, what);
      call(h);
    } catch (const std::exception& e) {
      if (!first) first = std::current_exception();
      setResult(KRV_ERROR, std::string("Exception in callback ") + what + ": " + e.what());
    } catch (...) {
      // A thread's forced unwind is no C++ exception (nothing holds it, and a handler naming its
      // type would bind a null object): swallowing it aborts.
      std::exception_ptr other = std::current_exception();
      if (!other) throw;
      if (!first) first = other;
      setResult(KRV_ERROR, std::string("Exception in callback ") + what);
    }
  };
  handlers.forEach(invoke);
  if (extra)
    extra->forEach([&](KvZelCallbackPlainC* h) {
      if (std::find(called.begin(), called.end(), h) == called.end()) invoke(h);
    });
  if (first && rethrow) std::rethrow_exception(first);
  if (first) std::fprintf(stderr, "ombrixzel sdk: %s\n", lastResultText().c_str());
}

}  // namespace zelsim
