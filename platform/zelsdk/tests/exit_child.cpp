// A child process for the SDK tests: a host that keeps its manager in a global, opens a sensor,
// starts measurement and returns from main, so that the manager closes the sensor (and reports it
// going) from a static destructor, after exit() has destroyed the main thread's thread-locals.
// Exits with 0 when that went well; a crash or a sanitizer's report is what the parent test looks for.
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "zelsdk/kvzelsdk.h"
#include "zelsdk/kvzelsimulator.h"

namespace {

class Listener : public KvZelCallback {
 public:
  std::mutex mutex;
  std::vector<KvPortInfo> ads;
  std::atomic<int> packets{0}, gone{0};

 protected:
  void onAdvertisementFound(const KvPortInfo* port) override {
    std::lock_guard<std::mutex> lock(mutex);
    ads.push_back(*port);
  }
  void onLiveDataAvailable(KvZelDevice*, const KvDataPacket*) override { ++packets; }
  void onDeviceStateChanged(KvZelDevice*, KvDeviceState newState, KvDeviceState) override {
    if (newState == KDS_Destructing) ++gone;
  }
};

// Destroyed in the reverse order: the manager first.
Listener g_listener;

struct ChecksAtExit {
  bool armed = false;
  ~ChecksAtExit() {
    if (!armed) return;
    if (g_listener.gone.load() != 1) {
      std::fprintf(stderr, "the sensor reported going %d times\n", g_listener.gone.load());
      std::fflush(stderr);
      _Exit(3);
    }
    std::fprintf(stderr, "the manager closed its sensor at exit\n");
  }
};
ChecksAtExit g_checksAtExit;
std::unique_ptr<KvZelConnectionManager> g_manager;

/// Waits (up to a deadline that only catches a hang) until done holds.
template <typename Done>
bool waitUntil(Done done) {
  for (int i = 0; i < 30000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

}  // namespace

int main() {
  if (KvZelSim_configure("sensors=1;connect-ms=20;advertise-ms=2") != KRV_OK) return 2;
  g_manager.reset(KvZelConnectionManager::construct());
  if (!g_manager) return 2;
  g_manager->addKvZelCallbackHandler(&g_listener);
  if (!g_manager->enableDeviceDetection()) return 2;
  if (!waitUntil([] {
        std::lock_guard<std::mutex> lock(g_listener.mutex);
        return !g_listener.ads.empty();
      }))
    return 2;
  g_manager->disableDeviceDetection();
  KvPortInfo port = g_listener.ads.front();
  if (!g_manager->openPort(port)) return 2;
  KvZelDevice* device = g_manager->device(port.deviceId());
  if (!device || !device->startMeasurement(KvPayloadMode_CustomMode4)) return 2;
  if (!waitUntil([] { return g_listener.packets.load() > 5; })) return 2;
  g_checksAtExit.armed = true;
  return 0;
}
