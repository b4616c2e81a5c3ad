// A host of the plain function interface for tests: its callback table records every event, and
// helpers drive the simulated bench (scan, record, hand-written log files).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fluxgrid/fluxgrid64.h"
#include "karvexdeviceapi/kvsimulation.h"

namespace apitest {

struct Done {
  KvDeviceId id;
  int code;
};
struct Error {
  KvDeviceId id;
  int code;
  std::string text;
};

// Events may arrive on other threads than the test's, so every list is read and written under
// m_mutex. The table's entries capture nothing: each gets its Host back by casting the table
// pointer it is handed, which works because Host derives from the table.
class Host : public KvGorvCallbackPlainC {
 public:
  Host() {
    m_onGorvScanDone = [](KvGorvCallbackPlainC* cb, const KvDeviceIdArray* found) {
      Host* h = static_cast<Host*>(cb);
      std::lock_guard<std::mutex> g(h->m_mutex);
      h->scans.emplace_back(found->begin(), found->end());
      h->m_cv.notify_all();
    };
    m_onGorvProcessingDone = [](KvGorvCallbackPlainC* cb, const KvDeviceId* id, int code) {
      Host* h = static_cast<Host*>(cb);
      std::lock_guard<std::mutex> g(h->m_mutex);
      h->done.push_back({*id, code});
      h->m_cv.notify_all();
    };
    // Wakes nobody, since neither wait looks at errors; a test reads them after a done event. A
    // null text is stored as an empty string.
    m_onGorvError = [](KvGorvCallbackPlainC* cb, const KvDeviceId* id, KvResultValue code, const KvString* text) {
      Host* h = static_cast<Host*>(cb);
      std::lock_guard<std::mutex> g(h->m_mutex);
      h->errors.push_back({*id, code, text ? text->toStdString() : std::string()});
    };
    m_onGorvTransmissionRequest = nullptr;
    m_onGorvDeviceList = nullptr;
  }
  /// Waits until count processing-done callbacks have arrived in all; false after a minute (a hang).
  bool waitForDone(size_t count) {
    // The count runs from the last clear(), not from this call: after two events, waitForDone(2)
    // returns at once.
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return done.size() >= count; });
  }
  // Gives the latest scan and drops all earlier ones, so the next call waits for a new scan. An
  // empty result means either a timeout or a scan that found nothing.
  std::vector<KvDeviceId> waitForScan() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return !scans.empty(); })) return {};
    std::vector<KvDeviceId> ids = scans.back();
    scans.clear();
    return ids;
  }
  // Returns a copy, so the caller can walk it while callbacks go on adding events.
  std::vector<Done> doneEvents() {
    std::lock_guard<std::mutex> g(m_mutex);
    return done;
  }
  std::vector<Error> errorEvents() {
    std::lock_guard<std::mutex> g(m_mutex);
    return errors;
  }
  // Leaves scans alone: a scan not yet fetched still reaches the next waitForScan().
  void clear() {
    std::lock_guard<std::mutex> g(m_mutex);
    done.clear();
    errors.clear();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::vector<KvDeviceId>> scans;
  std::vector<Done> done;
  std::vector<Error> errors;
};

inline kvsim::PortSpec lornPort(const char* name, const KvDeviceId& id, const kvsim::FieldModel& field) {
  kvsim::PortSpec p;
  p.name = name;
  p.device.id = id;
  p.device.filterProfiles = {"General", "vru_general", "vru_general_GORV"};
  p.device.field = field;
  return p;
}

/// A log file written by hand: one Lorn device with the given outputs and samples.
struct LogSampleSpec {
  double field[3];
  // Scalar part first: {1, 0, 0, 0} is no rotation.
  double q[4];
};
/// ucalReply: the raw reply the loaded device gives to a calibration-record request (none when empty).
inline void writeLogFile(const std::string& path, const KvDeviceId& id, const std::vector<uint16_t>& outputs,
                         const std::vector<LogSampleSpec>& samples, const std::vector<uint8_t>& ucalReply = {}) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // A failed assertion leaves only this function; the calling test goes on.
  ASSERT_NE(f, nullptr);
  // Values go out one by one in the machine's byte order, so no struct padding gets into the file.
  auto put = [&](const void* p, size_t n) { std::fwrite(p, 1, n, f); };
  const char magic[8] = {'K', 'V', 'L', 'O', 'G', 0, 0, 1};
  put(magic, 8);
  const uint32_t count = 1;
  put(&count, 4);
  put(&id.m_deviceId, 8);
  put(id.m_productCode, 24);
  put(&id.m_productVariant, 4);
  put(&id.m_hardwareVersion, 2);
  put(&id.m_subDevice, 2);
  const int32_t parent = -1, bus = 1, rate = 100;
  const uint8_t relation = 0;
  put(&parent, 4);
  put(&relation, 1);
  put(&bus, 4);
  put(&rate, 4);
  const uint32_t n = static_cast<uint32_t>(outputs.size());
  put(&n, 4);
  for (uint16_t o : outputs) {
    const uint16_t r = 100;
    put(&o, 2);
    put(&r, 2);
  }
  const uint32_t replySize = static_cast<uint32_t>(ucalReply.size());
  // Written even when zero, as the samples follow directly. With two outputs and no reply they
  // start at byte 81.
  put(&replySize, 4);
  if (!ucalReply.empty()) put(ucalReply.data(), ucalReply.size());
  uint32_t t = 0;
  for (const LogSampleSpec& s : samples) {
    const uint16_t index = 0;
    const uint32_t status = 0;
    // One sample takes 2 + 24 + 32 + 4 + 4 = 66 bytes, the size fluxgrid64_api_test counts with.
    // No sample count is written; the samples run to the end of the file.
    put(&index, 2);
    put(s.field, 24);
    put(s.q, 32);
    put(&status, 4);
    put(&t, 4);
    t += 100;
  }
  std::fclose(f);
}

}  // namespace apitest
