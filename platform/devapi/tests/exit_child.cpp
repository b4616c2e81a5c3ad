// A child process for the device-API tests: a host that closes and opens its device again, then
// leaves its controller, with the device measuring, to a static destructor, which destructs it
// after exit() has destroyed the main thread's thread-locals; the device reports going to the
// host's handler each time. Exits with 0 when that went well; a crash or a sanitizer's report is
// what the parent test looks for.
#include <atomic>
#include <cstdio>
#include <cstdlib>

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

}  // namespace

int main() {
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
