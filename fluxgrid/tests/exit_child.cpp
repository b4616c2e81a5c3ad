// A child process for the mapper tests: a host that leaves its mapper, with a scanned device and a
// scan still queued, to a static destructor, which destructs it after exit() has destroyed the main
// thread's thread-locals: the destruct waits for the scan, whose end reaches the host's handler.
// Exits with 0 when that went well; a crash or a sanitizer's report is what the parent test looks for.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fluxgrid/fluxgrid64.h"
#include "karvexdeviceapi/kvsimulation.h"

namespace {

struct Listener : KvGorvCallbackPlainC {
  std::atomic<int> scans{0};
  Listener() {
    m_onGorvScanDone = [](KvGorvCallbackPlainC* self, const KvDeviceIdArray*) {
      ++static_cast<Listener*>(self)->scans;
    };
    m_onGorvProcessingDone = nullptr;
    m_onGorvError = nullptr;
    m_onGorvTransmissionRequest = nullptr;
    m_onGorvDeviceList = nullptr;
  }
};

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::_Exit(3);
}

// Destroyed in the reverse order: the owner first.
Listener g_listener;

struct MapperOwner {
  KvGorv* mapper = nullptr;
  ~MapperOwner() {
    if (!mapper) return;
    if (KvGorv_destruct(mapper) != 1) fail("the mapper was not destructed");
    if (g_listener.scans.load() != 2) fail("the host did not hear of both scans");
    std::fprintf(stderr, "the mapper went at exit\n");
  }
};
MapperOwner g_owner;

}  // namespace

int main() {
  kvsim::PortSpec port;
  port.device.id = kvsim::productId("Lorn-M1-300", 0x02880001);
  kvsim::addPort(port);
  g_owner.mapper = KvGorv_construct();
  if (!g_owner.mapper) return 2;
  KvGorv_addCallbackHandler(g_owner.mapper, &g_listener, 1);
  if (KvGorv_scanGorvDevices(g_owner.mapper) != 1) return 2;
  for (int i = 0; i < 30000 && g_listener.scans.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (g_listener.scans.load() != 1) return 2;
  // Left queued: the destruct at exit waits for it.
  if (KvGorv_scanGorvDevices(g_owner.mapper) != 1) return 2;
  return 0;
}
