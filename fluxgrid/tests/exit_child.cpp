// A child process for the mapper tests. Without an argument: a host that leaves its mapper, with a
// scanned device and a scan still queued, to a static destructor, which destructs it after exit()
// has destroyed the main thread's thread-locals: the destruct waits for the scan, whose end reaches
// the host's handler. With a log file's path: a host whose handlers start the next processing run
// of the file's device as each one ends returns from main and leaves the mapper to the process's
// end, so tasks run all through the exit, while the libraries' statics and the math libraries'
// buffers go.
// Exits with 0 when that went well; a crash or a sanitizer's report is what the parent test looks for.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "fluxgrid/fluxgrid64.h"
#include "karvexdeviceapi/kvsimulation.h"

namespace {

struct Listener : KvGorvCallbackPlainC {
  std::atomic<int> scans{0};
  Listener() {
    m_onGorvScanDone = [](KvGorvCallbackPlainC* self, const KvDeviceIdArray*) {
      std::atomic<int>& scans = static_cast<Listener*>(self)->scans;
      ++scans;
      scans.notify_all();
    };
    m_onGorvProcessingDone = nullptr;
    m_onGorvError = nullptr;
    m_onGorvTransmissionRequest = nullptr;
    m_onGorvDeviceList = nullptr;
  }
};

/// Waits until count reaches at least value; its writers notify.
void waitUntil(std::atomic<int>& count, int value) {
  for (int seen = count.load(); seen < value; seen = count.load()) count.wait(seen);
}

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::_Exit(3);
}

// Destroyed in the reverse order: the owner first.
Listener g_listener;

const KvDeviceId kDevice = kvsim::productId("Lorn-M1-300", 0x02880001);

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

// Each processing run that ends starts the next, so that tasks run all through the process's exit.
struct Reprocessing : KvGorvCallbackPlainC {
  KvGorv* mapper = nullptr;
  std::atomic<int> runs{0};
  void next() {
    ++runs;
    runs.notify_all();
    KvGorv_startProcessing(mapper, &kDevice);
  }
  Reprocessing() {
    m_onGorvScanDone = nullptr;
    // A run that finds too few samples ends with an error instead.
    m_onGorvProcessingDone = [](KvGorvCallbackPlainC* self, const KvDeviceId*, int) {
      static_cast<Reprocessing*>(self)->next();
    };
    m_onGorvError = [](KvGorvCallbackPlainC* self, const KvDeviceId*, KvResultValue, const KvString*) {
      static_cast<Reprocessing*>(self)->next();
    };
    m_onGorvTransmissionRequest = nullptr;
    m_onGorvDeviceList = nullptr;
  }
};

int processAtExit(const char* logFile) {
  // Never destroyed, nor is the mapper: the host leaves both to the process's end.
  auto* host = new Reprocessing;
  host->mapper = KvGorv_construct();
  if (!host->mapper) return 2;
  KvResultValue code = KRV_ERROR;
  const KvString file(logFile);
  KvDeviceIdArray loaded;
  KvGorv_loadInputFile(host->mapper, &code, &file, nullptr, &loaded);
  if (code != KRV_OK) return 2;
  KvGorv_addCallbackHandler(host->mapper, host, 1);
  for (int i = 0; i < 20; ++i)
    if (KvGorv_startProcessing(host->mapper, &kDevice) != 1) return 2;
  waitUntil(host->runs, 20);  // the parent's deadline catches a hang
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] != 0) return processAtExit(argv[1]);
  kvsim::PortSpec port;
  port.device.id = kDevice;
  kvsim::addPort(port);
  g_owner.mapper = KvGorv_construct();
  if (!g_owner.mapper) return 2;
  KvGorv_addCallbackHandler(g_owner.mapper, &g_listener, 1);
  if (KvGorv_scanGorvDevices(g_owner.mapper) != 1) return 2;
  waitUntil(g_listener.scans, 1);
  if (g_listener.scans.load() != 1) return 2;
  // Left queued: the destruct at exit waits for it.
  if (KvGorv_scanGorvDevices(g_owner.mapper) != 1) return 2;
  return 0;
}
