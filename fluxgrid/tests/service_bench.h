// The simulated bench and a host for the mapper tests: a KvGorv whose callbacks are recorded, and
// readers of a device's settings to compare before and after.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fluxgrid/kvgorv.h"
#include "karvexdeviceapi/kvsimulation.h"

namespace servicetest {

struct HostError {
  KvDeviceId id;
  int code;
  std::string text;
};

// The mapper may call back from another thread, so scans and errors are guarded by m_mutex and
// each change to them wakes the waiting test.
class Host : public KvGorvCallback {
 public:
  void onGorvScanDone(const KvDeviceIdArray* found) override {
    std::lock_guard<std::mutex> g(m_mutex);
    scans.emplace_back(found->begin(), found->end());
    m_cv.notify_all();
  }
  void onGorvError(const KvDeviceId* id, KvResultValue code, const KvString* text) override {
    std::lock_guard<std::mutex> g(m_mutex);
    errors.push_back({*id, code, text->toStdString()});
    m_cv.notify_all();
  }
  // Plays the radio link: the data goes to the simulated device and its answer, if there is one,
  // straight back into the mapper on the same channel. No lock is held, so a callback made from
  // within transmissionReceived can still take m_mutex.
  void onGorvTransmissionRequest(int channel, const KvByteArray* data) override {
    const std::vector<uint8_t> answer = kvsim::relayToDevice(channel, std::vector<uint8_t>(data->begin(), data->end()));
    if (relay && !answer.empty()) {
      KvByteArray bytes(answer.size(), answer.data());
      relay->transmissionReceived(channel, &bytes);
    }
  }
  /// The ids of the next scan result; fails the test after a minute (a hang).
  std::vector<KvDeviceId> waitForScan() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Results are handed out in order of arrival, and one that came before this call is returned
    // at once. With one stored result and m_taken 0 the first call returns scans[0]; the next
    // waits for a second. Call it once for each scan started, or a later test step gets an old
    // result.
    const size_t before = m_taken;
    if (!m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return scans.size() > before; })) {
      ADD_FAILURE() << "no scan result";
      return {};
    }
    return scans[m_taken++];
  }
  // Swapping leaves the list empty, so the next call returns only errors reported since.
  std::vector<HostError> takeErrors() {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<HostError> out;
    out.swap(errors);
    return out;
  }
  // pred runs with m_mutex held: it may read scans and errors directly, but must not call
  // takeErrors or waitForScan, which lock the same mutex.
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(60), pred);
  }

  // Borrowed from the fixture, which owns the mapper.
  KvGorv* relay = nullptr;
  std::vector<std::vector<KvDeviceId>> scans;
  std::vector<HostError> errors;
  std::mutex m_mutex;

 private:
  std::condition_variable m_cv;
  size_t m_taken = 0;
};

inline kvsim::PortSpec lornPort(const char* name, const KvDeviceId& id) {
  kvsim::PortSpec p;
  p.name = name;
  p.device.id = id;
  // vru_general_GORV is the profile a recording selects, and "General" is the one giveOwnSettings
  // selects, so both must be on offer.
  p.device.filterProfiles = {"General", "vru_general", "vru_general_GORV"};
  return p;
}

struct MapperBench : ::testing::Test {
  void SetUp() override {
    // The simulator is cleared before the mapper exists, so no port of an earlier test can be
    // found.
    kvsim::reset();
    kvsim::setRecordingSpeed(5);
    mapper.reset(new KvGorv());
    host.relay = mapper.get();
    mapper->addCallbackHandler(&host, false);
  }
  void TearDown() override {
    // The mapper goes first, while the simulated devices it may still use are there.
    mapper.reset();
    kvsim::reset();
  }
  std::vector<KvDeviceId> scan() {
    mapper->scanGorvDevices();
    return host.waitForScan();
  }
  KvDevice* device(const KvDeviceId& id) { return KvControl_device(mapper->control, &id); }
  // Each path is remembered for the destructor, which runs after TearDown has destroyed the
  // mapper, so no log is still being written when it is removed.
  std::string tempFile(const std::string& name) {
    // CTest runs tests of one program in parallel: the process id keeps their files apart.
    const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-" + name;
    files.push_back(path);
    return path;
  }
  ~MapperBench() override {
    for (const std::string& f : files) std::remove(f.c_str());
  }

  Host host;
  std::unique_ptr<KvGorv, KvGorv::Destroy> mapper;
  std::vector<std::string> files;
};

/// Everything a recording changes, as comparable text.
inline std::string settingsOf(KvDevice* d) {
  // The order of list entries counts in the comparison. An output appears as " 2010@50",
  // identifier in hex and then the rate. The field map is not included; tests read it from
  // kvsim::report.
  std::string s;
  char buf[128];
  KvOutputConfigurationArray outputs;
  KvDevice_outputConfiguration(d, &outputs);
  s += "outputs";
  for (const KvOutputConfiguration& o : outputs) {
    std::snprintf(buf, sizeof buf, " %04X@%d", o.m_dataIdentifier, o.m_frequency);
    s += buf;
  }
  KvSyncSettingArray sync;
  KvDevice_syncSettings(d, &sync);
  s += "; sync";
  for (const KvSyncSetting& x : sync) {
    std::snprintf(buf, sizeof buf, " %d/%d/%d/%u/%u", x.m_line, x.m_function, x.m_polarity, x.m_pulseWidth,
                  x.m_clockPeriod);
    s += buf;
  }
  KvFilterProfile profile;
  KvDevice_onboardFilterProfile(d, &profile);
  s += std::string("; filter ") + profile.m_label;
  KvIntArray ports;
  KvDevice_portConfiguration(d, &ports);
  s += "; ports";
  for (int w : ports) {
    std::snprintf(buf, sizeof buf, " %08X", w);
    s += buf;
  }
  for (int frame = 0; frame < 2; ++frame) {
    KvQuaternion q;
    KvDevice_alignmentRotationQuaternion(d, &q, frame);
    // %g prints six significant digits, so rounding below that does not count as a changed
    // alignment.
    std::snprintf(buf, sizeof buf, "; align%d %g %g %g %g", frame, q.m_w, q.m_x, q.m_y, q.m_z);
    s += buf;
  }
  std::snprintf(buf, sizeof buf, "; string %d/%d", KvDevice_isInStringOutputMode(d), KvDevice_stringSamplePeriod(d));
  s += buf;
  return s;
}

/// Settings unlike anything a recording sets, so that a missing restore shows.
inline void giveOwnSettings(KvDevice* d) {
  KvOutputConfigurationArray outputs;
  // A recording also uses 2010, but at 100, so a restore that brought back the identifier without
  // the rate would be noticed.
  outputs.push_back(KvOutputConfiguration(0x2010, 50));
  KvDevice_setOutputConfiguration(d, &outputs);
  KvSyncSettingArray sync;
  sync.push_back(KvSyncSetting(KVL_In1, KVF_ClockBiasEstimation, KVP_FallingEdge, 700));
  KvDevice_setSyncSettings(d, &sync);
  const KvString general("General");
  KvDevice_setOnboardFilterProfile_1(d, &general);
  // Both are unit quaternions, neither is the identity that a recording sets, and they differ, so
  // exchanged frames show too.
  const KvQuaternion a(0.5, 0.5, 0.5, 0.5), b(0, 1, 0, 0);
  KvDevice_setAlignmentRotationQuaternion(d, 0, &a);
  KvDevice_setAlignmentRotationQuaternion(d, 1, &b);
}

}  // namespace servicetest
