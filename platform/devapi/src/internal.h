// Internals shared by the controller, the devices and the simulated bench.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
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

  // Log file and recording (on the top device).
  std::string logFileName;
  std::unique_ptr<LogWriter> log;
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

}  // namespace detail
}  // namespace kvsim

/// Runs a controller's callbacks in order, one at a time, on a parked thread while any are queued.
class CallbackThread {
 public:
  CallbackThread();
  /// Waits until every job posted has run.
  ~CallbackThread();
  /// Queues a job. Never fails for want of a thread: the jobs then wait for the next post or flush.
  void post(std::function<void()> job);
  /// Waits until every job posted so far has run; jobs that no thread could be had for run on the
  /// calling thread. Returns false at once, without waiting, where the wait could never end: on the
  /// thread running these callbacks, or where it runs another controller's callbacks and the two
  /// would wait for each other (directly or through further controllers).
  bool flush();
  /// True on the thread running this controller's callbacks, inside one of them.
  bool inCallback() const;

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    bool delivering = false;  ///< a thread runs the jobs; set from post until the queue is empty
    std::thread::id deliverer;
  };
  /// Hands the delivery to a parked thread; false when there is none to be had.
  static bool handOver(const std::shared_ptr<Queue>& queue);
  /// Waits until no thread runs the queue's jobs; false where flush returns false.
  static bool awaitIdle(const std::shared_ptr<Queue>& queue);
  static void deliver(const std::shared_ptr<Queue>& queue);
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
  std::mutex handlerMutex;
  std::vector<KvCallbackPlainC*> handlers;
  CallbackThread callbacks;
  std::atomic<bool> destructing{false};
  std::vector<std::unique_ptr<KvDevice>> devices;  ///< every device handle, owned
  std::vector<KvDevice*> mains;
  KvDevice* lastMain = nullptr;
  std::map<int, CustomPort> customPorts;
  std::condition_variable_any customCv;
  int options = 0;
  int lastResult = KRV_OK;

  std::vector<KvCallbackPlainC*> handlerSnapshot();
  bool isHandler(KvCallbackPlainC* handler);
  /// Calls entry `member` of every handler on the callback thread. A handler removed by one called
  /// before it, in the same callback, is not called: once removal returns the host may free it.
  template <typename F>
  void raise(F call) {
    callbacks.post([this, call] {
      for (KvCallbackPlainC* h : handlerSnapshot())
        if (isHandler(h)) call(h);
    });
  }
};
