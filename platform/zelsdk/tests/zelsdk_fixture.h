// Shared helpers of the SDK tests: a recording handler and waiting with a time limit.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelsdk/kvzelsdk.h"
#include "zelsdk/kvzelsimulator.h"

struct LivePacket {
  std::string address;
  KvDataPacket packet;
};

struct StateChange {
  std::string address;
  KvDeviceState newState, oldState;
};

/// Records every event; hooks let a test act inside a callback.
class Recorder : public KvZelCallback {
 public:
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<KvPortInfo> ads;
  std::vector<LivePacket> packets;
  std::vector<StateChange> states;
  std::vector<std::pair<int, std::string>> errors;
  std::vector<std::pair<std::string, std::thread::id>> batteries;
  std::function<void(KvZelDevice*, const KvDataPacket*)> onLive;
  std::function<void(const KvPortInfo*)> onAd;
  std::function<void(KvZelDevice*, KvDeviceState)> onState;
  std::function<void(KvZelDevice*)> onBattery;

  /// Hooks change while SDK threads call them: always set them through here.
  template <typename F, typename G>
  void set(F& hook, G value) {
    std::lock_guard<std::mutex> lock(hookMutex);
    hook = value;
  }

  /// Waits until pred (called under the lock) holds; false after the time limit, which only
  /// catches a hang.
  bool waitFor(const std::function<bool()>& pred, int ms = 30000) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    ads.clear();
    packets.clear();
    states.clear();
    errors.clear();
    batteries.clear();
  }
  /// Under the lock (in a waitFor predicate, or holding mutex).
  size_t packetsOf(const std::string& address) {
    size_t n = 0;
    for (const auto& p : packets) n += p.address == address;
    return n;
  }

 protected:
  template <typename F>
  F hook(const F& h) {
    std::lock_guard<std::mutex> lock(hookMutex);
    return h;
  }
  std::mutex hookMutex;

  void onAdvertisementFound(const KvPortInfo* portInfo) override {
    if (auto f = hook(onAd)) f(portInfo);
    std::lock_guard<std::mutex> lock(mutex);
    ads.push_back(*portInfo);
    cv.notify_all();
  }
  void onBatteryUpdated(KvZelDevice* device, int, int) override {
    if (auto f = hook(onBattery)) f(device);
    std::lock_guard<std::mutex> lock(mutex);
    batteries.emplace_back(device->bluetoothAddress().toStdString(), std::this_thread::get_id());
    cv.notify_all();
  }
  void onLiveDataAvailable(KvZelDevice* device, const KvDataPacket* packet) override {
    if (auto f = hook(onLive)) f(device, packet);
    LivePacket p{device->portInfo().bluetoothAddress().toStdString(), KvDataPacket(*packet)};
    std::lock_guard<std::mutex> lock(mutex);
    packets.push_back(std::move(p));
    cv.notify_all();
  }
  void onError(KvResultValue result, const KvString* text) override {
    std::lock_guard<std::mutex> lock(mutex);
    errors.emplace_back(result, text->toStdString());
    cv.notify_all();
  }
  void onDeviceStateChanged(KvZelDevice* device, KvDeviceState newState, KvDeviceState oldState) override {
    if (auto f = hook(onState)) f(device, newState);
    std::lock_guard<std::mutex> lock(mutex);
    states.push_back({device->bluetoothAddress().toStdString(), newState, oldState});
    cv.notify_all();
  }
};

/// A manager over the given settings with a recorder registered.
class SdkTest : public ::testing::Test {
 protected:
  void start(const char* settings) {
    ASSERT_EQ(KvZelSim_configure(settings), KRV_OK);
    manager.reset(KvZelConnectionManager::construct());
    ASSERT_NE(manager, nullptr) << KvZelConnectionManager::lastConstructionError().toStdString();
    manager->addKvZelCallbackHandler(&recorder);
  }
  /// The advertised port of the first sensor.
  KvPortInfo firstPort() {
    EXPECT_TRUE(manager->enableDeviceDetection());
    EXPECT_TRUE(recorder.waitFor([&] { return !recorder.ads.empty(); }));
    manager->disableDeviceDetection();
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.ads.empty() ? KvPortInfo() : recorder.ads.front();
  }
  /// Scans until n sensors advertised, then connects them all.
  std::vector<KvZelDevice*> connect(size_t n) { return connect(*manager, recorder, n); }
  /// The same for another manager, whose advertisements reach `heard`.
  static std::vector<KvZelDevice*> connect(KvZelConnectionManager& m, Recorder& heard, size_t n) {
    std::vector<KvZelDevice*> devices;
    EXPECT_TRUE(m.enableDeviceDetection());
    EXPECT_TRUE(heard.waitFor([&] { return heard.ads.size() >= n; }));
    m.disableDeviceDetection();
    std::vector<KvPortInfo> ports;
    {
      std::lock_guard<std::mutex> lock(heard.mutex);
      ports.assign(heard.ads.begin(), heard.ads.begin() + static_cast<long>(std::min(n, heard.ads.size())));
    }
    for (KvPortInfo& port : ports) {
      EXPECT_TRUE(m.openPort(port)) << m.lastResultText().toStdString();
      KvZelDevice* d = m.device(port.deviceId());
      EXPECT_NE(d, nullptr);
      if (d) devices.push_back(d);
    }
    return devices;
  }
  void TearDown() override {
    if (manager) {
      manager->close();
      manager->removeKvZelCallbackHandler(&recorder);
      manager.reset();
    }
    KvZelSim_configure(nullptr);
  }

  Recorder recorder;
  std::unique_ptr<KvZelConnectionManager> manager;
};
