// Internals shared by the controller, the devices and the simulated bench.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "karvexdeviceapi/kvdeviceapi.h"
#include "kvcommon/callbackcalls.h"
#include "karvexdeviceapi/kvsimulation.h"
#include "logfile.h"

namespace kvsim {
namespace detail {

/// Every simulated device's state and every device handle is guarded by this one lock.
std::recursive_mutex& benchMutex();

/// The interface's rule for null pointer arguments (kvdeviceapi.h), for every function that
/// succeeds or fails: false, with KRV_NULLPTR as the handle's last result, when one is null. It is
/// asked before anything else, so a refused call changes nothing.
inline bool given(int& lastResult, std::initializer_list<const void*> arguments) {
  for (const void* p : arguments) {
    if (!p) {
      lastResult = KRV_NULLPTR;
      return false;
    }
  }
  return true;
}

class Recorder;

/// One physical simulated device.
struct SimDevice {
  DeviceSetup setup;  // children are built into `children`
  KvDeviceId id;
  SimDevice* parent = nullptr;
  std::vector<std::shared_ptr<SimDevice>> children;
  std::vector<std::shared_ptr<SimDevice>> subDevices;
  bool isSubDevice = false;

  // State (kept on the top device of the tree).
  int state = KDS_Config;
  bool unplugged = false;

  // Settings store.
  bool stringMode = false;
  int stringType = 0, stringPeriod = 0, stringSkip = 0;
  std::vector<KvOutputConfiguration> outputs;
  std::vector<KvSyncSetting> sync;
  std::vector<KvFilterProfile> available;
  std::string currentProfile;
  std::vector<int> ports;
  KvQuaternion alignment[2];

  // Calibration record (descrambled) and field map.
  std::vector<uint8_t> ucal;
  bool factoryFieldMap = false;
  int storeAcks = 0;
  int messagesReceived = 0;

  // Faults.
  std::map<Fault, int> faults;
  int startRefusals = 0;

  // Log file and recording (on the top device). The file belongs to the controller that created
  // it, and the way out of configuration to the controller that took it: closing that controller,
  // or the device's port in it, ends its file and returns the device to configuration
  // (releaseMasters). Entering configuration clears outOfConfigBy.
  std::string logFileName;
  std::unique_ptr<LogWriter> log;
  KvControl* logOwner = nullptr;
  KvControl* outOfConfigBy = nullptr;
  std::unique_ptr<Recorder> recorder;
  int nextSample = 0;

  SimDevice* top() { return parent ? parent->top() : this; }
  bool hasFault(Fault f) const { return faults.count(f) != 0; }
  /// Field-map compensation now in use.
  void compensation(double matrix[9], double offset[3]) const;
  /// Fills one output sample of index i.
  void outputSample(int index, LogSample& out) const;
};

/// Writes samples of a recording master's tree on its own thread.
class Recorder {
 public:
  explicit Recorder(SimDevice* master);
  ~Recorder();
  void stop();  ///< finishes the current batch; the master then returns to measurement

 private:
  void run();
  SimDevice* m_master;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct Bench {
  std::vector<PortSpec> ports;
  std::map<std::string, std::shared_ptr<SimDevice>> devicesByPort;
  std::map<int, DeviceSetup> customSpecs;
  std::map<int, std::shared_ptr<SimDevice>> customDevices;
  std::map<std::string, std::vector<std::pair<Fault, int>>> pendingFaults;
  int samplesPer10ms = 50;
  std::set<KvControl*> controls;
};
Bench& bench();

std::shared_ptr<SimDevice> buildDevice(const DeviceSetup& setup, SimDevice* parent);
std::string idKey(const KvDeviceId& id);
/// Finds a simulated device by id anywhere on the bench.
SimDevice* findSim(const KvDeviceId& id);
/// Answers a message as the device would; false when no answer comes.
bool answerMessage(SimDevice* dev, const KvMessage& msg, KvMessage& reply);
/// Scrambled calibration-record reply of a device.
void ucalReply(const SimDevice* dev, KvMessage& reply);
/// Announces a state change of a device tree to every controller holding it.
void announceState(SimDevice* top, int newState, int oldState);
/// Returns to configuration the masters of c's main devices that `which` accepts and that c took
/// out of configuration or created the log file of, as the next controller expects to find them:
/// c's file ends first (the recording stops after its batch in progress, then the end record and
/// the close). Called without the bench lock.
void releaseMasters(KvControl* c, const std::function<bool(const KvDevice*)>& which);

}  // namespace detail
}  // namespace kvsim

/// Runs a controller's callbacks in order, one at a time, on a parked thread while any are queued.
/// A delivery is a call of its controller through deliveries() (kvcommon/callbackcalls.h), reserved
/// when it is handed to a parked thread: flushing waits for it by that component's rule, and the
/// controller, once retired, goes when the last delivery of it has ended.
class CallbackThread {
 public:
  explicit CallbackThread(KvControl* owner);
  /// Queues a job. Never fails for want of a thread: the jobs then wait for the next post or flush.
  void post(std::function<void()> job);
  enum class Flush {
    Done,    ///< every job posted before has run
    Inside,  ///< called from one of these callbacks: the jobs behind it wait for it (none waited for)
    Refused  ///< waiting would have closed a cycle of waits (nothing waited for)
  };
  /// Waits until every job posted so far has run; jobs that no thread could be had for run on the
  /// calling thread (a callback run there may free the controller: touch nothing of it after).
  Flush flush();
  /// True on the thread running this controller's callbacks, inside one of them.
  bool inCallback() const;
  /// Frees the controller (dispose) once no delivery of it runs or is handed over any more: at
  /// once, or as the last one ends.
  void retire(std::function<void()> dispose);
  /// Fork (the bench's rule, bench.cpp): the queue's lock is taken before a fork and let go after
  /// it, in the child made anew.
  void beforeFork();
  void afterFork(bool child);

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    /// A thread runs the jobs, from post until the queue is empty. While it is set, a delivery of
    /// the controller is reserved or in progress.
    bool delivering = false;
  };
  /// Sets delivering and hands the delivery to a parked thread, or delivers on this thread when
  /// there is none (here: only where flushing asks for it). The queue's lock is held on entry.
  void startDelivery(std::unique_lock<std::mutex>& lock, bool hereWithoutThread);
  static void deliver(const std::shared_ptr<Queue>& queue);
  KvControl* m_owner;
  std::shared_ptr<Queue> m_queue;  // shared with the delivering thread, which may outlast a wait
};

/// A load of a log file running on a parked thread; closing the controller waits for its end.
struct LoadJob {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  void finish();
  void wait();
};

struct KvDevice {
  KvControl* control = nullptr;
  std::shared_ptr<kvsim::detail::SimDevice> sim;  ///< null for devices of a log file
  KvDevice* parent = nullptr;
  KvDevice* top = nullptr;
  std::vector<KvDevice*> children;
  std::vector<KvDevice*> subDevices;
  KvDeviceId id;
  int busId = 1;
  int lastResult = KRV_OK;
  int options = 0;
  bool gone = false;
  std::string portName;

  // Log-file devices.
  std::shared_ptr<LogFileInfo> file;
  int fileIndex = -1;
  // Filled once by the loader, then only read. Readers look at them only after the flag
  // is set, so reading packets takes no lock and readers of different controllers never meet.
  std::vector<LogSample> samples;
  std::atomic<bool> samplesLoaded{false};
  std::string vriProfile;
  std::shared_ptr<LoadJob> load;  ///< set on the main device once a load is started
};

struct CustomPort {
  bool open = false;
  bool answered = false;
  std::vector<uint8_t> answer;
  KvPortInfo info;
};

struct KvControl {
  /// Registered handler tables; calls, removal and its waits follow kvcommon/callbackcalls.h.
  karvex::CallRegistry<KvCallbackPlainC> handlers;
  CallbackThread callbacks{this};
  std::atomic<bool> destructing{false};
  std::vector<std::unique_ptr<KvDevice>> devices;  ///< every device handle, owned
  std::vector<KvDevice*> mains;
  KvDevice* lastMain = nullptr;
  std::map<int, CustomPort> customPorts;
  std::condition_variable_any customCv;
  int options = 0;
  int lastResult = KRV_OK;

  /// Calls entry `member` of every handler on the callback thread. A handler removed by one called
  /// before it, in the same callback, is not called: once removal returns the host may free it.
  template <typename F>
  void raise(F call) {
    callbacks.post([this, call] {
      handlers.forEach([&](KvCallbackPlainC* h) {
        // A handler's exception ends its own call only: the device API passes nothing on, and the
        // callbacks behind still arrive. A thread's forced unwind is no exception: it goes on.
        try {
          call(h);
        } catch (...) {
          if (!std::current_exception()) throw;
        }
      });
    });
  }
};
