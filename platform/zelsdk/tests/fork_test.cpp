// Children forked while a manager's sensors stream (its threads inside deliveries, retiring lent
// objects, logging samples): each child uses the SDK on its own and must end, never hang.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.h"
#include "zelsdk/kvzelsdk.h"
#include "zelsdk/kvzelsimulator.h"

namespace {

/// Counts without a lock of its own, so that a child never meets a lock of the test's held by a
/// thread that stayed in the parent.
class Counter : public KvZelCallback {
 public:
  std::atomic<int> ads{0}, packets{0};
  static constexpr int kMaxPorts = 16;
  KvPortInfo ports[kMaxPorts];

 protected:
  void onAdvertisementFound(const KvPortInfo* port) override {
    const int i = ads.load();
    if (i < kMaxPorts) {
      ports[i] = *port;
      ads.store(i + 1);  // one detection thread delivers them
    }
  }
  void onLiveDataAvailable(KvZelDevice*, const KvDataPacket*) override { ++packets; }
};

/// Polls done until it holds; false after the deadline, which only catches a hang.
template <typename Done>
bool waitUntil(Done done, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// Scans for n sensors, opens them and starts their measurement; false where any step failed.
bool stream(KvZelConnectionManager& m, Counter& counter, int n) {
  if (!m.enableDeviceDetection() || !waitUntil([&] { return counter.ads.load() >= n; })) return false;
  m.disableDeviceDetection();
  for (int i = 0; i < n; ++i) {
    KvPortInfo port = counter.ports[i];
    if (!m.openPort(port)) return false;
    KvZelDevice* device = m.device(port.deviceId());
    if (!device || !device->startMeasurement(KvPayloadMode_CustomMode4)) return false;
  }
  const int from = counter.packets.load();
  return waitUntil([&] { return counter.packets.load() >= from + 3 * n; });
}

/// What a forked child does; its exit status says how far it got (0: all of it).
enum class ChildUse { NewManager, EndsTheInherited };
int runChild(ChildUse use, KvZelConnectionManager* inherited, const std::string& log) {
  if (use == ChildUse::EndsTheInherited) {
    inherited->close();  // its threads stayed in the parent: nothing to wait for or join
    delete inherited;
    return 0;
  }
  if (KvZelSim_configure(("sensors=2;connect-ms=5;advertise-ms=1;seed=9;log=" + log).c_str()) != KRV_OK) return 2;
  std::unique_ptr<KvZelConnectionManager> m(KvZelConnectionManager::construct());
  if (!m) return 3;
  Counter counter;
  m->addKvZelCallbackHandler(&counter);
  if (!stream(*m, counter, 2)) return 4;
  m->close();
  m->removeKvZelCallbackHandler(&counter);
  return 0;
}

class ForkWhileStreaming : public ::testing::TestWithParam<ChildUse> {
 protected:
  void TearDown() override { KvZelSim_configure(nullptr); }
};

TEST_P(ForkWhileStreaming, EveryChildEnds) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("zelsdk_fork_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_EQ(KvZelSim_configure(("sensors=6;connect-ms=5;advertise-ms=1;log=" + (dir / "parent.csv").string()).c_str()),
            KRV_OK);
  auto* manager = KvZelConnectionManager::construct();
  ASSERT_NE(manager, nullptr);
  Counter counter;
  manager->addKvZelCallbackHandler(&counter);
  ASSERT_TRUE(stream(*manager, counter, 6));

  // Up to four children at once, each forked at whatever moment the sensor threads are at.
  constexpr int kChildren = 120, kAtOnce = 4;
  std::vector<std::pair<pid_t, int>> running;
  std::vector<std::string> failures;
  const auto reap = [&](size_t i) {
    const std::string how = childprocess::wait(running[i].first);
    if (how != "exit code 0") failures.push_back("child " + std::to_string(running[i].second) + ": " + how);
    running.erase(running.begin() + static_cast<long>(i));
  };
  for (int c = 0; c < kChildren; ++c) {
    if (running.size() == kAtOnce) reap(0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      _exit(runChild(GetParam(), manager, (dir / ("child" + std::to_string(c) + ".csv")).string()));
    }
    running.emplace_back(pid, c);
  }
  while (!running.empty()) reap(0);
  EXPECT_EQ(failures, std::vector<std::string>{});

  const int before = counter.packets.load();
  EXPECT_TRUE(waitUntil([&] { return counter.packets.load() > before + 6; })) << "the parent streams on";
  manager->close();
  delete manager;
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Children, ForkWhileStreaming,
                         ::testing::Values(ChildUse::NewManager, ChildUse::EndsTheInherited),
                         [](const ::testing::TestParamInfo<ChildUse>& param) {
                           return param.param == ChildUse::NewManager ? std::string("MakesAManagerAndStreams")
                                                                     : std::string("EndsTheInheritedManager");
                         });

}  // namespace
