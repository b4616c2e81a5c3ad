// Children forked while the parent's controllers deliver callbacks on parked threads, its recorder
// writes under the bench lock and controllers come and go: each child finds the device API's locks
// free and uses the library on threads of its own (the parent's stayed behind), on the devices the
// parent records and measures.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.h"
#include "karvexdeviceapi/kvdeviceapi.h"
#include "karvexdeviceapi/kvsimulation.h"


namespace {

const char* const kPorts[] = {"/dev/ttyKV0", "/dev/ttyKV1"};

class StateCount : public KvCallback {
 public:
  std::atomic<int> reports{0};
  void handleDeviceState(KvDevice*, int, int) override { ++reports; }
};

KvDevice* openOn(KvControl* c, const char* port) {
  KvPortInfo info;
  KvPortInfo_setPortName(&info, port);
  return KvControl_openPort_1(c, &info, 0, 0) ? KvControl_device(c, nullptr) : nullptr;
}

/// A child's use of the library: a controller of its own on both devices, each taken to
/// configuration and back to measurement, a recording of its own, and the controller destructed,
/// which waits for its reports. 0 when every step went as it should.
int useTheLibrary(const std::string& file) {
  KvControl* c = KvControl_construct();
  StateCount events;
  KvControl_addCallbackHandler(c, &events, 1);
  for (const char* port : kPorts) {
    KvDevice* d = openOn(c, port);
    if (!d || !KvDevice_gotoConfig(d) || !KvDevice_gotoMeasurement(d)) return 3;
  }
  KvDevice* recorded = KvControl_device(c, nullptr);
  const KvString name(file);
  if (KvDevice_createLogFile(recorded, &name) != KRV_OK || !KvDevice_startRecording(recorded) ||
      !KvDevice_stopRecording(recorded) || !KvDevice_closeLogFile(recorded))
    return 4;
  if (KvControl_destruct(c) != 1) return 5;
  return events.reports.load() >= 2 ? 0 : 6;  // at least each device's way back to measurement
}

}  // namespace

TEST(ForkedChildren, UseTheDeviceApiWhileTheParentsThreadsHoldItsLocks) {
  kvsim::reset();
  kvsim::setRecordingSpeed(2);
  for (const char* port : kPorts) {
    kvsim::PortSpec added;
    added.name = port;
    added.device.id = kvsim::productId("Lorn-K3-200", port == kPorts[0] ? 0x02880001u : 0x02880002u);
    kvsim::addPort(added);
  }
  const std::string dir = ::testing::TempDir() + "devapi_fork_" + std::to_string(getpid());
  const std::string parentFile = dir + "_parent.kvlog";
  // The parent records on the first device, measures and configures the second again and again
  // (its reports go out on parked threads), and makes and ends controllers beside.
  KvControl* recording = KvControl_construct();
  KvDevice* recorded = openOn(recording, kPorts[0]);
  ASSERT_NE(recorded, nullptr);
  const KvString parentName(parentFile);
  ASSERT_EQ(KvDevice_createLogFile(recorded, &parentName), KRV_OK);
  ASSERT_TRUE(KvDevice_gotoMeasurement(recorded));
  ASSERT_TRUE(KvDevice_startRecording(recorded));
  std::atomic<bool> stop{false};
  // The parent's handlers live here: a child's threads may be given the stacks of the parent's
  // other threads (glibc reuses them), and the child's state changes reach the parent's
  // controllers' handlers too.
  StateCount measuring, churning;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    KvControl* c = KvControl_construct();
    KvControl_addCallbackHandler(c, &measuring, 1);
    KvDevice* d = openOn(c, kPorts[1]);
    while (!stop && d) {
      KvDevice_gotoMeasurement(d);
      KvDevice_gotoConfig(d);
    }
    KvControl_destruct(c);
  });
  threads.emplace_back([&] {
    while (!stop) {
      KvControl* c = KvControl_construct();
      KvControl_addCallbackHandler(c, &churning, 1);
      openOn(c, kPorts[1]);
      KvControl_destruct(c);
    }
  });
  for (int child = 0; child < 60; ++child) {
    const std::string childFile = dir + "_child" + std::to_string(child) + ".kvlog";
    // Only the forking thread runs in the child.
    const std::string ended = childprocess::inChild([&] { return useTheLibrary(childFile); });
    if (ended != "exit code 0") {
      ADD_FAILURE() << "child " << child << ": " << ended;
      break;
    }
    std::remove(childFile.c_str());
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(KvDevice_isRecording(recorded)) << "a child stopped the parent's recording";
  EXPECT_EQ(KvControl_destruct(recording), 1);
  kvsim::reset();
  std::remove(parentFile.c_str());
}
