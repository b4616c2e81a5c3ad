// A child process for the device-API tests: a host that closes and opens its device again, then
// leaves its controller, with the device measuring, to a static destructor, which destructs it
// after exit() has destroyed the main thread's thread-locals; the device reports going to the
// host's handler each time. With a log file's path: a host that records into that file and returns
// from main with the recording running and its controller open, so the recorder writes on while
// exit() runs. Exits with 0 when that went well; a crash or a sanitizer's report is what the parent
// test looks for.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "karvexdeviceapi/kvdeviceapi.h"
#include "karvexdeviceapi/kvsimulation.h"

namespace {

class Listener : public KvCallback {
 public:
  std::atomic<int> gone{0};
  void handleDeviceState(KvDevice*, int newState, int) override {
    if (newState == KDS_Destructing) ++gone;
  }
};

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::_Exit(3);
}

// Destroyed in the reverse order: the owner first.
Listener g_listener;

struct ControllerOwner {
  KvControl* control = nullptr;
  ~ControllerOwner() {
    if (!control) return;
    if (KvControl_destruct(control) != 1) fail("the controller was not destructed");
    if (g_listener.gone.load() != 2) fail("the device did not report going at each close");
    std::fprintf(stderr, "the controller went at exit\n");
  }
};
ControllerOwner g_owner;

// The controller is never destroyed: the process ends with the recorder writing.
int recordThroughExit(const char* path) {
  kvsim::PortSpec port;
  port.device.id = kvsim::productId("Lorn-M1-300", 0x02880001);
  kvsim::addPort(port);
  kvsim::setRecordingSpeed(400);  // long batches: exit() meets the recorder inside one
  KvControl* control = KvControl_construct();
  KvPortInfo info;
  KvPortInfo_setPortName(&info, port.name.c_str());
  if (!control || !KvControl_openPort_1(control, &info, 0, 0)) return 2;
  KvDevice* device = KvControl_device(control, nullptr);
  const KvString name(path);
  if (KvDevice_createLogFile(device, &name) != KRV_OK || !KvDevice_gotoMeasurement(device) || !KvDevice_startRecording(device))
    return 2;
  struct stat st {};
  for (int i = 0; i < 30000 && (stat(path, &st) != 0 || st.st_size < 200000); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return st.st_size >= 200000 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] != 0) return recordThroughExit(argv[1]);
  kvsim::PortSpec port;
  port.device.id = kvsim::productId("Lorn-K3-200", 0x02880001);
  kvsim::addPort(port);
  g_owner.control = KvControl_construct();
  if (!g_owner.control) return 2;
  KvControl_addCallbackHandler(g_owner.control, &g_listener, 1);
  KvPortInfo info;
  KvPortInfo_setPortName(&info, port.name.c_str());
  // The close waits on this thread for the report of the device going.
  if (!KvControl_openPort_1(g_owner.control, &info, 0, 0) || KvControl_close(g_owner.control) != 1) return 2;
  if (!KvControl_openPort_1(g_owner.control, &info, 0, 0)) return 2;
  KvDevice* device = KvControl_device(g_owner.control, nullptr);
  if (!device || !KvDevice_gotoMeasurement(device)) return 2;
  return 0;
}
