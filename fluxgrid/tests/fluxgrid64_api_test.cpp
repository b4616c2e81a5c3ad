// The plain function interface driven as a host drives it, over the simulated bench. The model is
// replaced by an oracle that knows each simulated device's distortion, so that every path of the
// service (load, process, getters, write to the device, record again) is checked against exact
// values; the real model's accuracy is checked in fluxgrid64_shared_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "../src/processing/gorvmodelrun.h"
#include "../src/processing/processtask.h"
#include "api_host.h"
#include "fluxgrid/kvgorv.h"
#include "fluxgrid/scramble.h"
#include "karvexdeviceapi/kvsimdisk.h"
#include "service_testutil.h"
#include "kvcommon/kvexception.h"

using apitest::Host;

namespace {

struct Truth {
  double softIron[9];
  double hardIron[3];
};
std::vector<Truth> g_truths;
std::atomic<int> g_modelDelayMs{0};

void inverse3(const double* a, double* out) {
  const double det = a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) +
                     a[2] * (a[3] * a[7] - a[4] * a[6]);
  out[0] = (a[4] * a[8] - a[5] * a[7]) / det;
  out[1] = (a[2] * a[7] - a[1] * a[8]) / det;
  out[2] = (a[1] * a[5] - a[2] * a[4]) / det;
  out[3] = (a[5] * a[6] - a[3] * a[8]) / det;
  out[4] = (a[0] * a[8] - a[2] * a[6]) / det;
  out[5] = (a[2] * a[3] - a[0] * a[5]) / det;
  out[6] = (a[3] * a[7] - a[4] * a[6]) / det;
  out[7] = (a[1] * a[6] - a[0] * a[7]) / det;
  out[8] = (a[0] * a[4] - a[1] * a[3]) / det;
}

/// D = S^-1 and o = -S^-1 h of the device whose hard iron lies nearest the samples' mean.
class OracleRun : public GorvModelRun {
 public:
  void process(const KvMatrix& field, const KvMatrix& /*vertical*/) override {
    if (g_modelDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(g_modelDelayMs.load()));
    double mean[3] = {0, 0, 0};
    for (KvSize i = 0; i < field.rows(); ++i)
      for (int c = 0; c < 3; ++c) mean[c] += field(i, c) / static_cast<double>(field.rows());
    const Truth* best = nullptr;
    double bestDistance = 1e300;
    for (const Truth& t : g_truths) {
      double d = 0;
      for (int c = 0; c < 3; ++c) d += (mean[c] - t.hardIron[c]) * (mean[c] - t.hardIron[c]);
      if (d < bestDistance) bestDistance = d, best = &t;
    }
    ASSERT_NE(best, nullptr);
    double dInv[9];
    inverse3(best->softIron, dInv);
    KvMatrix d(3, 3, 3, static_cast<const double*>(dInv));
    KvVector o(3);
    for (int r = 0; r < 3; ++r)
      o.m_data[r] = -(dInv[3 * r] * best->hardIron[0] + dInv[3 * r + 1] * best->hardIron[1] +
                      dInv[3 * r + 2] * best->hardIron[2]);
    KvMatrix cal(field.rows(), 3);
    KvVector mask(field.rows());
    for (KvSize i = 0; i < field.rows(); ++i) {
      for (int r = 0; r < 3; ++r)
        cal(i, r) = dInv[3 * r] * field(i, 0) + dInv[3 * r + 1] * field(i, 1) + dInv[3 * r + 2] * field(i, 2) +
                    o.m_data[r];
      mask.m_data[i] = (i % 2 == 0) ? 1.0 : 0.0;
    }
    m_results = GorvResults();
    m_results.softIron = d;
    m_results.hardIron = o;
    m_results.calibratedField = cal;
    m_results.selectionMask = mask;
    m_results.magneticResiduals = KvMatrix(4, 3);
    m_results.is3D = 1;
    m_results.valid = 1;
    m_results.status = 3;
  }
  int processLive(const KvMatrix& field, const KvMatrix& /*vertical*/) override {
    return static_cast<int>(field.rows());
  }
  const GorvResults& results() override { return m_results; }

 private:
  GorvResults m_results;
};

template <typename E>
class ThrowingRun : public OracleRun {
 public:
  void process(const KvMatrix&, const KvMatrix&) override { throw E(); }
};
struct ModelKvFailure : KvException {
  ModelKvFailure() : KvException(KRV_ERROR, "QonGorv::process failed") {}
};
struct ModelOtherFailure : std::runtime_error {
  ModelOtherFailure() : std::runtime_error("unexpected failure") {}
};

const KvDeviceId kFirst = kvsim::productId("Lorn-M1-300", 0x02880001);
const KvDeviceId kSecond = kvsim::productId("Lorn-M1-300", 0x02880002);
const KvDeviceId kThird = kvsim::productId("Lorn-M1-300", 0x02880003);

kvsim::FieldModel distortedField(bool threeD, double hx, double hy, double hz, uint32_t seed) {
  kvsim::FieldModel f;
  f.seed = seed;
  f.threeD = threeD;
  f.tiltDeg = 5.0;
  const double s[9] = {1.10, 0.05, -0.02, 0.05, 0.92, 0.03, -0.02, 0.03, 1.04};
  std::copy(s, s + 9, f.softIron);
  f.hardIron[0] = hx;
  f.hardIron[1] = hy;
  f.hardIron[2] = hz;
  return f;
}

struct ApiBench : ::testing::Test {
  void SetUp() override {
    kvsim::reset();
    kvsim::setRecordingSpeed(50);
    g_truths.clear();
    g_modelDelayMs = 0;
    host.clear();
    setGorvModelRunFactoryForTesting([]() -> std::unique_ptr<GorvModelRun> { return std::make_unique<OracleRun>(); });
    h = KvGorv_construct();
    ASSERT_NE(h, nullptr);
    KvGorv_addCallbackHandler(h, &host, 0);
  }
  void TearDown() override {
    KvGorv_destruct(h);
    setGorvModelRunFactoryForTesting(nullptr);
    kvsim::reset();
    for (const std::string& f : files) std::remove(f.c_str());
  }
  std::string tempFile(const std::string& name) {
    // Test processes run side by side: names carry the process and the test.
    const std::string path = ::testing::TempDir() + "fluxgrid64_api_" + std::to_string(getpid()) + "_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + name;
    files.push_back(path);
    return path;
  }
  void addDevice(const char* port, const KvDeviceId& id, const kvsim::FieldModel& field) {
    kvsim::addPort(apitest::lornPort(port, id, field));
    Truth t;
    std::copy(field.softIron, field.softIron + 9, t.softIron);
    std::copy(field.hardIron, field.hardIron + 3, t.hardIron);
    g_truths.push_back(t);
  }
  std::vector<KvDeviceId> scan() {
    EXPECT_EQ(KvGorv_scanGorvDevices(h), 1);
    return host.waitForScan();
  }
  /// Records every id into its own file until each holds at least `samples` samples (however
  /// slowly a loaded machine records); returns the file names.
  KvStringArray record(const KvDeviceIdArray& ids, int samples) {
    KvStringArray names, used;
    for (const KvDeviceId& id : ids) names.push_back(KvString(tempFile("rec" + std::to_string(id.m_deviceId) + ".kvlog")));
    EXPECT_EQ(KvGorv_startLogging_1(h, &ids, &names, &used), 1);
    for (const KvString& name : names) waitForSamples(name, samples);
    EXPECT_EQ(KvGorv_stopLogging_1(h, &ids), 1);
    return names;
  }
  /// Waits until the recording into file holds `samples` more samples than its header (the file
  /// exists once logging has started).
  static void waitForSamples(const KvString& file, int samples) {
    const std::string path = file.toStdString();
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const off_t wanted = st.st_size + static_cast<off_t>(samples) * 66;
    for (int i = 0; i < 60000 && (stat(path.c_str(), &st) != 0 || st.st_size < wanted); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(st.st_size, wanted) << "the recording stalled";
  }
  int load(const KvString& file, KvDeviceIdArray& loaded, const KvDeviceIdArray* wanted = nullptr) {
    KvResultValue code = KRV_ERROR;
    EXPECT_EQ(KvGorv_loadInputFile(h, &code, &file, wanted, &loaded), &code);
    return code;
  }
  KvMatrix softIron(const KvDeviceId& id) {
    KvMatrix m;
    EXPECT_EQ(KvGorv_getSoftIronCompensation(h, &m, &id), &m);
    return m;
  }
  KvVector hardIron(const KvDeviceId& id) {
    KvVector v;
    KvGorv_getHardIronCompensation(h, &v, &id);
    return v;
  }

  Host host;
  KvGorv* h = nullptr;
  std::vector<std::string> files;
};

}  // namespace

TEST_F(ApiBench, RecordLoadProcessWriteAndRecordAgainGivesUnitNorms) {
  for (bool threeD : {true, false}) {
    SCOPED_TRACE(threeD ? "3-D" : "2-D");
    TearDown();
    SetUp();
    addDevice("/dev/ttyKV0", kFirst, distortedField(threeD, 0.3, -0.2, 0.1, 7));
    ASSERT_EQ(scan().size(), 1u);
    KvDeviceIdArray ids;
    ids.push_back(kFirst);
    const KvStringArray files1 = record(ids, 150);  // more than 100 samples

    KvDeviceIdArray loaded;
    ASSERT_EQ(load(files1[0], loaded), KRV_OK);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded[0] == kFirst);
    KvDeviceId last;
    EXPECT_TRUE(*KvGorv_loadedDeviceId(h, &last) == kFirst);

    ASSERT_EQ(KvGorv_startProcessing_1(h, &loaded), 1);
    ASSERT_TRUE(host.waitForDone(1));
    EXPECT_EQ(host.doneEvents()[0].code, 3);
    EXPECT_TRUE(host.errorEvents().empty());
    EXPECT_EQ(KvGorv_isValid(h, &kFirst), 1);

    // The samples are the distorted field the device measured, one vertical per sample.
    KvMatrix field, vertical;
    KvGorv_getMagFieldMeas(h, &field, &kFirst);
    KvGorv_getVerticalMeas(h, &vertical, &kFirst);
    ASSERT_GT(field.rows(), 100u);
    ASSERT_EQ(vertical.rows(), field.rows());
    for (KvSize i = 0; i < vertical.rows(); ++i)
      ASSERT_NEAR(std::hypot(vertical(i, 0), vertical(i, 1), vertical(i, 2)), 1.0, 1e-9);
    KvVector measuredNorms;
    KvGorv_getNormMagFieldMeas(h, &measuredNorms, &kFirst);
    EXPECT_GT(KvGorv_getMaxErrorValNormGeoSelMagFieldMeas(h, &kFirst), 0.05);
    EXPECT_NEAR(KvGorv_getAvgValNormGeoSelMagFieldGorv(h, &kFirst), 1.0, 1e-9);
    EXPECT_LT(KvGorv_getMaxErrorValNormGeoSelMagFieldGorv(h, &kFirst), 1e-9);

    const KvMatrix d = softIron(kFirst);
    const KvVector o = hardIron(kFirst);
    ASSERT_EQ(d.rows(), 3u);
    ASSERT_EQ(o.m_size, 3u);
    ASSERT_EQ(KvGorv_writeResultToWyr(h, &kFirst), 1);
    const kvsim::DeviceReport written = kvsim::report(kFirst);
    EXPECT_FALSE(written.factoryFieldMap);
    for (int r = 0; r < 3; ++r) {
      EXPECT_EQ(written.compensationOffset[r], static_cast<double>(static_cast<float>(o.m_data[r])));
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(written.compensationMatrix[3 * r + c], static_cast<double>(static_cast<float>(d(r, c))));
    }

    // A recording that keeps the written map delivers the compensated field: unit norms.
    const KvString again(tempFile("again.kvlog"));
    ASSERT_EQ(KvGorv_startLogging(h, &kFirst, &again), 1);
    waitForSamples(again, 150);
    ASSERT_EQ(KvGorv_stopLogging(h, &kFirst), 1);
    host.clear();
    ASSERT_EQ(load(again, loaded), KRV_OK);
    setGorvModelRunFactoryForTesting(nullptr);  // the real model, which knows nothing of the map
    ASSERT_EQ(KvGorv_startProcessing(h, &kFirst), 1);
    KvGorv_waitForProcessingComplete(h);
    KvVector norms;
    KvGorv_getNormMagFieldMeas(h, &norms, &kFirst);
    ASSERT_GT(norms.m_size, 50u);
    for (KvSize i = 0; i < norms.m_size; ++i) ASSERT_NEAR(norms.m_data[i], 1.0, 1e-5) << i;
    // Its result is what is left to correct on top of the written map, the identity map here, not
    // the map itself (shown on the 3-D recording, which the model maps from these few samples).
    if (!threeD) continue;
    EXPECT_EQ(KvGorv_isValid(h, &kFirst), 1);
    const KvMatrix correction = softIron(kFirst);
    const KvVector offset = hardIron(kFirst);
    ASSERT_EQ(correction.rows(), 3u);
    ASSERT_EQ(offset.m_size, 3u);
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(offset.m_data[r], 0.0, 1e-6);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(correction(r, c), r == c ? 1.0 : 0.0, 1e-6);
    }
  }
}

TEST_F(ApiBench, SeveralDevicesAtOnceEachGetTheirOwnResult) {
  addDevice("/dev/ttyKV0", kFirst, distortedField(true, 5, 0, 0, 1));
  addDevice("/dev/ttyKV1", kSecond, distortedField(true, 0, 5, 0, 2));
  addDevice("/dev/ttyKV2", kThird, distortedField(false, 0, 0, 5, 3));
  ASSERT_EQ(scan().size(), 3u);
  KvDeviceIdArray ids;
  for (const KvDeviceId& id : {kFirst, kSecond, kThird}) ids.push_back(id);
  const KvStringArray names = record(ids, 60);
  for (KvSize j = 0; j < names.size(); ++j) {
    KvDeviceIdArray loaded;
    ASSERT_EQ(load(names[j], loaded), KRV_OK);
  }
  g_modelDelayMs = 30;
  ASSERT_EQ(KvGorv_startProcessing_1(h, &ids), 1);
  ASSERT_TRUE(host.waitForDone(3));
  KvGorv_waitForProcessingComplete(h);
  for (KvSize j = 0; j < ids.size(); ++j) {
    const KvVector o = hardIron(ids[j]);
    const KvMatrix d = softIron(ids[j]);
    // o = -D h, so D^-1 o recovers the device's own hard iron: -5 along its own axis.
    const Truth& t = g_truths[j];
    for (int r = 0; r < 3; ++r) {
      const double back = t.softIron[3 * r] * o.m_data[0] + t.softIron[3 * r + 1] * o.m_data[1] +
                          t.softIron[3 * r + 2] * o.m_data[2];
      EXPECT_NEAR(back, -t.hardIron[r], 1e-9) << "device " << j;
    }
    EXPECT_EQ(d.rows(), 3u);
  }
  EXPECT_EQ(host.doneEvents().size(), 3u);
}

TEST_F(ApiBench, LoadErrorsAndTheirCodes) {
  addDevice("/dev/ttyKV0", kFirst, distortedField(true, 0, 0, 0, 1));
  ASSERT_EQ(scan().size(), 1u);
  KvDeviceIdArray ids;
  ids.push_back(kFirst);
  const KvStringArray names = record(ids, 10);

  const std::string notALog = tempFile("text.kvlog");
  std::ofstream(notALog) << "not a log file\n";
  const std::string noField = tempFile("nofield.kvlog");
  apitest::writeLogFile(noField, kFirst, {0x2010, 0x1060}, {});
  KvDeviceIdArray absent;
  absent.push_back(kSecond);

  struct Case {
    const char* what;
    std::string file;
    const KvDeviceIdArray* wanted;
    int code;
  } cases[] = {
      {"missing file", tempFile("missing.kvlog"), nullptr, KRV_NOFILEOPEN},
      {"not a log file", notALog, nullptr, KRV_UNEXPECTEDMSG},
      {"no magnetic field output", noField, nullptr, KRV_UNEXPECTEDMSG},
      {"wanted device absent", names[0].toStdString(), &absent, KRV_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KvDeviceIdArray loaded;
    loaded.push_back(kThird);  // the caller's array is emptied on failure
    EXPECT_EQ(load(KvString(c.file), loaded, c.wanted), c.code);
    EXPECT_TRUE(loaded.empty());
  }
  KvResultValue code = KRV_OK;
  KvDeviceIdArray loaded;
  EXPECT_EQ(*KvGorv_loadInputFile(h, &code, nullptr, nullptr, &loaded), KRV_NULLPTR);
  EXPECT_EQ(KvGorv_loadInputFile(h, nullptr, nullptr, nullptr, nullptr), nullptr);

  // The record list only holds the scanned device: no failed load made one.
  KvGorv_reset(h);
  EXPECT_EQ(KvGorv_startProcessing(h, &kFirst), 0);
  ASSERT_EQ(load(KvString(noField), loaded), KRV_UNEXPECTEDMSG);
  EXPECT_EQ(KvGorv_startProcessing(h, &kFirst), 0);
}

TEST_F(ApiBench, FiveSamplesAreTooFewAndSixAreEnough) {
  g_truths.push_back(Truth{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}});
  for (int n : {5, 6}) {
    SCOPED_TRACE(n);
    host.clear();
    std::vector<apitest::LogSampleSpec> samples;
    for (int i = 0; i < n; ++i) samples.push_back({{std::cos(i * 1.0), std::sin(i * 1.0), 0.2}, {1, 0, 0, 0}});
    // A packet without orientation data does not count: a zero quaternion row is still a packet, so
    // the boundary is on the usable rows the file holds.
    const std::string file = tempFile("short" + std::to_string(n) + ".kvlog");
    apitest::writeLogFile(file, kFirst, {0x2010, 0xC020}, samples);
    KvDeviceIdArray loaded;
    ASSERT_EQ(load(KvString(file), loaded), KRV_OK);
    ASSERT_EQ(KvGorv_startProcessing(h, &kFirst), 1);
    ASSERT_TRUE(host.waitForDone(1));
    const std::vector<apitest::Error> errors = host.errorEvents();
    if (n == 5) {
      EXPECT_EQ(host.doneEvents()[0].code, 0);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, KRV_NODATA);
      EXPECT_EQ(errors[0].text, "Not enough data in file");
      EXPECT_EQ(KvGorv_isValid(h, &kFirst), 0);
    } else {
      EXPECT_EQ(host.doneEvents()[0].code, 3);
      EXPECT_TRUE(errors.empty());
      KvMatrix field;
      EXPECT_EQ(KvGorv_getMagFieldMeas(h, &field, &kFirst)->rows(), 6u);
    }
  }
}

TEST_F(ApiBench, OrientationsOfALornKxAreSmoothedTowardTheirSmoothedPredecessor) {
  // A Lorn-K that answers the calibration-record request moves each orientation half-way (rate
  // 100 x 0.005) toward the previous one as already smoothed; the first stays as it is. Without
  // an answer, or on another Lorn, the orientations are used as they are.
  g_truths.push_back(Truth{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}});
  std::vector<apitest::LogSampleSpec> samples;
  for (int i = 0; i < 12; ++i) {
    // Unit quaternions turning about a tilted axis, with a sign flip on every third one, so the
    // shortest-path choice matters.
    const double half = 0.35 * i, sign = i % 3 == 2 ? -1.0 : 1.0;
    const double axis[3] = {0.6, 0.0, 0.8};
    samples.push_back({{std::cos(i * 1.0), std::sin(i * 1.0), 0.2},
                       {sign * std::cos(half), sign * axis[0] * std::sin(half), sign * axis[1] * std::sin(half),
                        sign * axis[2] * std::sin(half)}});
  }
  auto vertical = [](const double* q, double* v) {
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    v[0] = 2.0 * (x * z - w * y);
    v[1] = 2.0 * (w * x + y * z);
    v[2] = w * w - x * x - y * y + z * z;
  };
  auto slerpHalf = [](const double* a, const double* b, double* out) {
    // Half-way along the shorter arc from a to b.
    double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    const double s = d < 0 ? -1.0 : 1.0;
    d *= s;
    const double theta = std::acos(std::min(1.0, d));
    const double k = std::sin(0.5 * theta) / std::sin(theta);
    for (int c = 0; c < 4; ++c) out[c] = k * a[c] + s * k * b[c];
  };
  std::vector<std::array<double, 4>> smoothed;
  for (const auto& sample : samples) {
    std::array<double, 4> q{sample.q[0], sample.q[1], sample.q[2], sample.q[3]};
    if (!smoothed.empty()) slerpHalf(sample.q, smoothed.back().data(), q.data());
    smoothed.push_back(q);
  }
  const KvDeviceId kx = kvsim::productId("Lorn-K1-300", 0x02880011);
  struct Case {
    const char* what;
    KvDeviceId id;
    std::vector<uint8_t> reply;
    bool smoothedExpected;
  } cases[] = {
      {"Lorn-K with a calibration record", kx, {1, 2, 3, 4}, true},
      {"Lorn-K without one", kx, {}, false},
      {"Lorn-M with one", kFirst, {1, 2, 3, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.clear();
    const std::string file = tempFile("smooth.kvlog");
    apitest::writeLogFile(file, c.id, {0x2010, 0xC020}, samples, c.reply);
    KvDeviceIdArray loaded;
    ASSERT_EQ(load(KvString(file), loaded), KRV_OK);
    ASSERT_EQ(KvGorv_startProcessing(h, &c.id), 1);
    KvGorv_waitForProcessingComplete(h);
    KvMatrix got;
    ASSERT_EQ(KvGorv_getVerticalMeas(h, &got, &c.id)->rows(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      double want[3];
      vertical(c.smoothedExpected ? smoothed[i].data() : samples[i].q, want);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got(i, k), want[k], 1e-12) << "row " << i;
    }
    KvGorv_reset(h);
  }
}

TEST_F(ApiBench, AFileOfWholeThousandsOfSamplesIsReadCompletely) {
  // The loader reports progress every 1000 samples; none but the last report may claim the end.
  g_truths.push_back(Truth{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}});
  std::vector<apitest::LogSampleSpec> samples;
  for (int i = 0; i < 3000; ++i) samples.push_back({{std::cos(i * 0.01), std::sin(i * 0.01), 0.2}, {1, 0, 0, 0}});
  const std::string file = tempFile("thousands.kvlog");
  apitest::writeLogFile(file, kFirst, {0x2010, 0xC020}, samples);
  for (int run = 0; run < 5; ++run) {
    KvDeviceIdArray loaded;
    ASSERT_EQ(load(KvString(file), loaded), KRV_OK);
    ASSERT_EQ(KvGorv_startProcessing(h, &kFirst), 1);
    KvGorv_waitForProcessingComplete(h);
    KvMatrix field;
    ASSERT_EQ(KvGorv_getMagFieldMeas(h, &field, &kFirst)->rows(), 3000u) << run;
  }
}

TEST_F(ApiBench, EveryTaskEndsWithItsDoneCallbackWhateverTheModelThrows) {
  struct Case {
    const char* what;
    GorvModelRunFactory factory;
    size_t errors;
  } cases[] = {
      {"KvException", []() -> std::unique_ptr<GorvModelRun> { return std::make_unique<ThrowingRun<ModelKvFailure>>(); }, 0},
      {"other exception",
       []() -> std::unique_ptr<GorvModelRun> { return std::make_unique<ThrowingRun<ModelOtherFailure>>(); }, 1},
      {"out of memory", []() -> std::unique_ptr<GorvModelRun> { return std::make_unique<ThrowingRun<std::bad_alloc>>(); }, 1},
  };
  std::vector<apitest::LogSampleSpec> samples;
  for (int i = 0; i < 20; ++i) samples.push_back({{std::cos(i * 1.0), std::sin(i * 1.0), 0.2}, {1, 0, 0, 0}});
  const std::string file = tempFile("throw.kvlog");
  apitest::writeLogFile(file, kFirst, {0x2010, 0xC020}, samples);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.clear();
    setGorvModelRunFactoryForTesting(c.factory);
    KvDeviceIdArray loaded;
    ASSERT_EQ(load(KvString(file), loaded), KRV_OK);
    ASSERT_EQ(KvGorv_startProcessing(h, &kFirst), 1);
    ASSERT_TRUE(host.waitForDone(1));
    EXPECT_EQ(host.doneEvents()[0].code, 0);
    EXPECT_EQ(host.errorEvents().size(), c.errors);
    EXPECT_EQ(KvGorv_isValid(h, &kFirst), 0);
    KvString text;
    EXPECT_EQ(KvGorv_writeResultToString(h, &text, &kFirst)->toStdString(), "No results (yet)");
    EXPECT_EQ(KvGorv_writeResultToFile(h, &kFirst, &text), 0);
  }
}

TEST_F(ApiBench, DestructionWithTasksStillRunningWaitsForThemAndEveryDeviceIsReported) {
  std::vector<apitest::LogSampleSpec> samples;
  for (int i = 0; i < 50; ++i) samples.push_back({{std::cos(i * 0.3), std::sin(i * 0.3), 0.2}, {1, 0, 0, 0}});
  const std::string file = tempFile("many.kvlog");
  apitest::writeLogFile(file, kFirst, {0x2010, 0xC020}, samples);
  g_truths.push_back(Truth{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}});
  g_modelDelayMs = 40;
  KvDeviceIdArray loaded;
  ASSERT_EQ(load(KvString(file), loaded), KRV_OK);
  KvDeviceIdArray many;
  for (int i = 0; i < 6; ++i) many.push_back(kFirst);
  ASSERT_EQ(KvGorv_startProcessing_1(h, &many), 1);
  KvGorv_destruct(h);
  h = nullptr;
  EXPECT_EQ(host.doneEvents().size(), 6u);
}

TEST_F(ApiBench, LiveScoresAtEveryIntervalAndAnIntervalBelowOneCountsAsOne) {
  KvDataPacket withBoth, fieldOnly;
  const KvVector b(3, std::vector<double>{0.2, 0.3, 0.9}.data());
  const KvQuaternion q(1, 0, 0, 0);
  KvDataPacket_setCalibratedMagneticField(&withBoth, &b);
  KvDataPacket_setOrientationQuaternion(&withBoth, &q, KDI_CoordSysEnu);
  KvDataPacket_setCalibratedMagneticField(&fieldOnly, &b);
  std::vector<int> scores;
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(KvGorv_processLivePacket(h, &fieldOnly, 10), 0);
    scores.push_back(KvGorv_processLivePacket(h, &withBoth, 10));
  }
  // The oracle's score is the number of live rows, so only rows 10 and 20 are scored.
  for (int i = 1; i <= 20; ++i) EXPECT_EQ(scores[static_cast<size_t>(i - 1)], i % 10 == 0 ? i : 0) << i;
  EXPECT_EQ(KvGorv_processLivePacket(h, &withBoth, 0), 21);
  EXPECT_EQ(KvGorv_processLivePacket(h, &withBoth, -5), 22);
  EXPECT_EQ(KvGorv_processLivePacket(h, nullptr, 1), 0);
  KvGorv_reset(h);  // a reset starts the live rows afresh
  EXPECT_EQ(KvGorv_processLivePacket(h, &withBoth, 1), 1);
}

TEST_F(ApiBench, ResultFileHoldsTheFramedScrambledMessageAndTheTextShowsDAndO) {
  g_truths.push_back(Truth{{2, 0, 0, 0, 4, 0, 0, 0, 0.5}, {0.5, -1, 2}});
  std::vector<apitest::LogSampleSpec> samples;
  for (int i = 0; i < 12; ++i) samples.push_back({{std::cos(i * 1.0), std::sin(i * 1.0), 0.2}, {1, 0, 0, 0}});
  const std::string file = tempFile("result.kvlog");
  apitest::writeLogFile(file, kFirst, {0x2010, 0xC020}, samples);
  KvDeviceIdArray loaded;
  ASSERT_EQ(load(KvString(file), loaded), KRV_OK);
  KvString text;
  EXPECT_EQ(KvGorv_writeResultToString(h, &text, &kFirst)->toStdString(), "No results (yet)");
  ASSERT_EQ(KvGorv_startProcessing(h, &kFirst), 1);
  KvGorv_waitForProcessingComplete(h);

  // D = diag(0.5, 0.25, 2), o = (-0.25, 0.25, -4).
  KvGorv_writeResultToString(h, &text, &kFirst);
  EXPECT_EQ(text.toStdString(), "GORV results for device Lorn-M1-300 0000000002880001\n"
                                "D: M<3,3>(0.5, 0, 0\n\t0, 0.25, 0\n\t0, 0, 2)\n"
                                "o: V<3>(-0.25, 0.25, -4)\n");
  const KvDeviceId unknown = kSecond;
  EXPECT_EQ(KvGorv_writeResultToString(h, &text, &unknown)->toStdString(), "Unknown device");

  const std::string out = tempFile("result.bin");
  const KvString outName(out);
  ASSERT_EQ(KvGorv_writeResultToFile(h, &kFirst, &outName), 1);
  std::ifstream in(out, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 54u);
  EXPECT_EQ(bytes[0], 0xFA);
  EXPECT_EQ(bytes[1], 0);  // a record from a file has no device, so no bus id
  EXPECT_EQ(bytes[2], 0xDE);
  EXPECT_EQ(bytes[3], 49);
  EXPECT_EQ(bytes[4], 2);
  uint8_t plain[48];
  karvex::scrambleBytes(&bytes[5], plain, 48, 0);
  const float expected[12] = {0.5f, 0, 0, 0, 0.25f, 0, 0, 0, 2.0f, -0.25f, 0.25f, -4.0f};
  for (int k = 0; k < 12; ++k) {
    const uint32_t bits = (uint32_t(plain[4 * k]) << 24) | (uint32_t(plain[4 * k + 1]) << 16) |
                          (uint32_t(plain[4 * k + 2]) << 8) | plain[4 * k + 3];
    float value;
    std::memcpy(&value, &bits, 4);
    EXPECT_EQ(value, expected[k]) << k;
  }
  unsigned sum = 0;
  for (size_t i = 1; i < bytes.size(); ++i) sum += bytes[i];
  EXPECT_EQ(sum % 256, 0u);

  // Array form: lengths must agree; an unwritable path fails that pair.
  KvDeviceIdArray ids;
  KvStringArray paths;
  EXPECT_EQ(KvGorv_writeResultToFile_1(h, &ids, &paths), 1);
  ids.push_back(kFirst);
  EXPECT_EQ(KvGorv_writeResultToFile_1(h, &ids, &paths), 0);
  paths.push_back(KvString("/nonexistent-folder/result.bin"));
  EXPECT_EQ(KvGorv_writeResultToFile_1(h, &ids, &paths), 0);
  // A record from a file has no device to write to.
  EXPECT_EQ(KvGorv_writeResultToWyr(h, &kFirst), 0);
}

TEST(ResultMessage, GloveSegmentCarriesItsChannel) {
  const KvDeviceId glove = kvsim::productId("Glove-L", 0x0A000001, 7);
  ASSERT_TRUE(KvDeviceId_isGlove(&glove));
  GorvInfo record(KvString("x"), glove);
  record.hasResults = 1;
  KvMatrix d(3, 3);
  record.results.softIron = d;
  record.results.hardIron = KvVector(3);
  const KvMessage m = KvGorv::buildResultMessage(record);
  EXPECT_EQ(KvMessage_getTotalMessageSize(&m), 55u);
  EXPECT_EQ(KvMessage_getDataByte(&m, 0), 4);
  EXPECT_EQ(KvMessage_getDataByte(&m, 1), 9);
}

namespace {

// A host whose handlers call back into the mapper: `onDone` and `onError` run after the event is
// noted. Events read "done <low id> <code>" and "error <low id> <code>".
class CallingHost : public KvGorvCallbackPlainC {
 public:
  std::function<void(const KvDeviceId&)> onDone = [](const KvDeviceId&) {};
  std::function<void(const KvDeviceId&, int)> onError = [](const KvDeviceId&, int) {};

  CallingHost() {
    m_onGorvScanDone = nullptr;
    m_onGorvProcessingDone = [](KvGorvCallbackPlainC* cb, const KvDeviceId* id, int code) {
      CallingHost* h = static_cast<CallingHost*>(cb);
      h->note("done", *id, code);
      h->onDone(*id);
      h->returned(true);
    };
    m_onGorvError = [](KvGorvCallbackPlainC* cb, const KvDeviceId* id, KvResultValue code, const KvString*) {
      CallingHost* h = static_cast<CallingHost*>(cb);
      h->note("error", *id, code);
      h->onError(*id, code);
      h->returned(false);
    };
    m_onGorvTransmissionRequest = nullptr;
    m_onGorvDeviceList = nullptr;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_events;
  }
  /// Waits until n handlers have returned; false after a minute (a hang).
  bool waitForReturns(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_returns >= n; });
  }
  /// Waits until a processing-done handler has returned; false after a minute (a hang).
  bool waitForDoneReturned() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(60), [&] { return m_doneReturned; });
  }

 private:
  void note(const char* what, const KvDeviceId& id, int code) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_events.push_back(std::string(what) + " " + std::to_string(id.m_deviceId & 0xFF) + " " + std::to_string(code));
  }
  void returned(bool done) {
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_returns;
    m_doneReturned = m_doneReturned || done;
    m_cv.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_events;
  int m_returns = 0;
  bool m_doneReturned = false;
};

/// Kept to the end of the process: a mapper destroyed from inside is freed after the test has
/// moved on, and must by then call no handler.
CallingHost* keptHost() {
  static std::vector<std::unique_ptr<CallingHost>> hosts;
  hosts.push_back(std::make_unique<CallingHost>());
  return hosts.back().get();
}

}  // namespace

TEST_F(ApiBench, CallsFromAProcessingCallbackIntoTheMapperNeitherHangNorFreeWhatIsInUse) {
  enum Call { Wait, Reset, Scan, Destruct };
  std::vector<apitest::LogSampleSpec> samples;
  for (int i = 0; i < 50; ++i) samples.push_back({{std::cos(i * 0.3), std::sin(i * 0.3), 0.2}, {1, 0, 0, 0}});
  for (Call call : {Wait, Reset, Scan, Destruct}) {
    SCOPED_TRACE(call);
    TearDown();
    SetUp();
    const std::string good = tempFile("good.kvlog"), tooShort = tempFile("short.kvlog");
    apitest::writeLogFile(good, kFirst, {0x2010, 0xC020}, samples);
    apitest::writeLogFile(tooShort, kSecond, {0x2010, 0xC020},
                          std::vector<apitest::LogSampleSpec>(samples.begin(), samples.begin() + 5));
    g_truths.push_back(Truth{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0}});
    g_modelDelayMs = 30;  // both tasks run at once, and both callbacks call in
    CallingHost* calling = keptHost();
    KvGorv_addCallbackHandler(h, calling, 0);
    std::atomic<int> results{0};
    calling->onDone = [&](const KvDeviceId&) {
      switch (call) {
        case Wait: results += KvGorv_waitForProcessingComplete(h); break;
        case Reset: results += KvGorv_reset(h); break;
        case Scan: results += KvGorv_scanGorvDevices(h); break;
        case Destruct: KvGorv_destruct(h); break;
      }
    };
    KvDeviceIdArray loaded, ids;
    ASSERT_EQ(load(KvString(good), loaded), KRV_OK);
    ASSERT_EQ(load(KvString(tooShort), loaded), KRV_OK);
    ids.push_back(kFirst);
    ids.push_back(kSecond);
    servicetest::runWithTimeout([&] {
      ASSERT_EQ(KvGorv_startProcessing_1(h, &ids), 1);
      if (call == Destruct) {
        // The first done callback destroys the mapper: nothing reaches a host after it.
        ASSERT_TRUE(calling->waitForDoneReturned());
        KvGorv::tasks().waitForCalls(h);  // the other task too has ended
        const std::vector<std::string> events = calling->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().substr(0, 4), "done");
        EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e[0] == 'd'; }), 1);
        h = nullptr;  // freed once its last task has ended
        return;
      }
      ASSERT_TRUE(calling->waitForReturns(3));
      KvGorv_waitForProcessingComplete(h);
      // Every task reported, the failing one its error first.
      std::vector<std::string> events = calling->events();
      std::sort(events.begin(), events.end());
      EXPECT_EQ(events, (std::vector<std::string>{"done 1 3", "done 2 0", "error 2 272"}));
      const std::vector<std::string> inOrder = calling->events();
      EXPECT_LT(std::find(inOrder.begin(), inOrder.end(), "error 2 272") - inOrder.begin(),
                std::find(inOrder.begin(), inOrder.end(), "done 2 0") - inOrder.begin());
      // Each would have waited for the task it was called from: refused (0), and the records stay
      // as they were.
      EXPECT_EQ(KvGorv_isValid(h, &kFirst), 1);
      EXPECT_EQ(results.load(), 0);
      KvGorv_destruct(h);  // the host's own destruct afterwards returns
      h = nullptr;
    });
  }
}

TEST_F(ApiBench, ADestructOrRescanFromAnErrorCallbackOnTheHostsOrTheDeviceApisThread) {
  enum Case { DestructInStartLogging, DestructOnDeviceLoss, RescanOnDeviceLoss };
  for (Case c : {DestructInStartLogging, DestructOnDeviceLoss, RescanOnDeviceLoss}) {
    SCOPED_TRACE(c);
    TearDown();
    SetUp();
    addDevice("/dev/ttyKV0", kFirst, distortedField(true, 0, 0, 0, 1));
    addDevice("/dev/ttyKV1", kSecond, distortedField(true, 0, 0, 0, 2));
    ASSERT_EQ(scan().size(), 2u);
    CallingHost* calling = keptHost();
    KvGorv_addCallbackHandler(h, calling, 0);
    int rescanned = -1;
    calling->onError = [&](const KvDeviceId&, int) {
      if (c != RescanOnDeviceLoss) {
        KvGorv_destruct(h);
        return;
      }
      rescanned = KvGorv_scanGorvDevices(h);
      // The scan runs while this callback holds back the reports of the devices the rescan closed.
      EXPECT_EQ(host.waitForScan().size(), 1u);
    };
    servicetest::runWithTimeout([&] {
      if (c == DestructInStartLogging) {
        kvsim::setFault(kFirst, kvsim::Fault::FailCreateLogFile, KRV_NOFILEOPEN);
        const KvString name(tempFile("never.kvlog"));
        EXPECT_EQ(KvGorv_startLogging(h, &kFirst, &name), 0);  // the mapper is freed as it returns
        h = nullptr;
        EXPECT_EQ(calling->events(), (std::vector<std::string>{"error 1 287"}));
        return;
      }
      kvsim::unplug(kFirst);
      ASSERT_TRUE(calling->waitForReturns(1));
      if (c == DestructOnDeviceLoss) {
        h = nullptr;
        return;
      }
      EXPECT_EQ(rescanned, 1);
      // The rescan's closed devices report after the callback: the device opened again keeps its
      // new record, and only the lost device was an error. Removing a handler that is not
      // registered returns once the controller's callbacks queued before have been delivered.
      KvCallbackPlainC none{};
      EXPECT_EQ(KvControl_removeCallbackHandler(h->control, &none, 1), 1);
      EXPECT_EQ(calling->events(), (std::vector<std::string>{"error 1 259"}));
      KvDeviceId master;
      EXPECT_TRUE(*KvGorv_master(h, &master, &kSecond) == kSecond);
    });
  }
}

// A recording still running when its mapper is destroyed, reset or scans again ends with the
// mapper's controller: its file loads whole, and the device records again for the next mapper or
// scan.
TEST_F(ApiBench, LoggingEndedByDestructResetOrANewScanLeavesAWholeFileAndTheDeviceReady) {
  enum End { Destruct, Reset, Rescan };
  for (End end : {Destruct, Reset, Rescan}) {
    SCOPED_TRACE(end);
    TearDown();
    SetUp();
    addDevice("/dev/ttyKV0", kFirst, distortedField(true, 0.3, -0.2, 0.1, 7));
    ASSERT_EQ(scan().size(), 1u);
    const KvString first(tempFile("ended.kvlog"));
    ASSERT_EQ(KvGorv_startLogging(h, &kFirst, &first), 1);
    waitForSamples(first, 150);
    if (end == Destruct) {
      KvGorv_destruct(h);
      h = KvGorv_construct();
      ASSERT_NE(h, nullptr);
      KvGorv_addCallbackHandler(h, &host, 0);
    } else if (end == Reset) {
      KvGorv_reset(h);
    }
    ASSERT_EQ(scan().size(), 1u);  // a scan resets the mapper first

    const KvString second(tempFile("again.kvlog"));
    EXPECT_EQ(KvGorv_startLogging(h, &kFirst, &second), 1);
    waitForSamples(second, 10);
    EXPECT_EQ(KvGorv_stopLogging(h, &kFirst), 1);
    for (const apitest::Error& e : host.errorEvents()) ADD_FAILURE() << e.code << " " << e.text;

    // Processing the first file hears of no missing end, and finds every sample it waited for.
    host.clear();
    KvDeviceIdArray loaded;
    ASSERT_EQ(load(first, loaded), KRV_OK);
    ASSERT_EQ(KvGorv_startProcessing(h, &kFirst), 1);
    ASSERT_TRUE(host.waitForDone(1));
    for (const apitest::Error& e : host.errorEvents()) ADD_FAILURE() << e.code << " " << e.text;
    KvMatrix field;
    EXPECT_GE(KvGorv_getMagFieldMeas(h, &field, &kFirst)->rows(), 150u);
  }
}

// A device-API host hands the device on to the next mapper: one that tidied up (its controller
// closed, which returns the master to configuration), and one still open with the master measuring
// (the mapper takes it to configuration itself). Where that is refused, or the host still holds
// its log file, the start fails at once with the device API's reason and leaves the host's file
// alone; once the fault is gone or the host has closed its file, the next start records.
TEST_F(ApiBench, ADeviceHandedOnByADeviceApiHostRecordsForTheNextMapper) {
  enum Flow { RecordedAndClosedItsFile, OnlyMeasured, CreatedItsFile, MeasuresIntoItsFile, RecordsIntoItsFile,
              RecordedIntoItsFile };
  enum End { Destruct, CloseThenDestruct, LeftOpen };
  const struct Case {
    const char* what;
    Flow flow;
    End end;
    bool refuseConfiguration;
    int refusedWith;  // the start's error code; 0: it records
    const char* because;
  } cases[] = {
      {"recorded, closed its file, destructed", RecordedAndClosedItsFile, Destruct, false, 0, ""},
      {"recorded, closed its file, closed, destructed", RecordedAndClosedItsFile, CloseThenDestruct, false, 0, ""},
      {"only measured, destructed", OnlyMeasured, Destruct, false, 0, ""},
      {"recorded, closed its file, left open", RecordedAndClosedItsFile, LeftOpen, false, 0, ""},
      {"only measured, left open", OnlyMeasured, LeftOpen, false, 0, ""},
      {"only measured, left open, configuration refused", OnlyMeasured, LeftOpen, true, KRV_GOTOCONFIGFAILED,
       "Failed to configure device."},
      {"created its file, left open", CreatedItsFile, LeftOpen, false, KRV_INVALIDOPERATION,
       "Failed to configure device."},
      {"measures with its file, left open", MeasuresIntoItsFile, LeftOpen, false, KRV_INVALIDOPERATION,
       "Failed to configure device."},
      {"records into its file, left open", RecordsIntoItsFile, LeftOpen, false, KRV_INVALIDOPERATION,
       "Failed to configure device."},
      {"recorded into its file, stopped, left open", RecordedIntoItsFile, LeftOpen, false, KRV_INVALIDOPERATION,
       "Failed to configure device."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    addDevice("/dev/ttyKV0", kFirst, distortedField(true, 0.3, -0.2, 0.1, 7));
    KvControl* c = KvControl_construct();
    ASSERT_NE(c, nullptr);
    KvPortInfo port;
    KvPortInfo_setPortName(&port, "/dev/ttyKV0");
    ASSERT_EQ(KvControl_openPort_1(c, &port, 0, 0), 1);
    KvDevice* d = KvControl_device(c, nullptr);
    ASSERT_NE(d, nullptr);
    const KvString hostFile(tempFile("host.kvlog"));
    const bool holdsFile = k.flow != RecordedAndClosedItsFile && k.flow != OnlyMeasured;
    // The host's steps in the header's order, as far as its flow goes.
    const bool recorded = k.flow == RecordedAndClosedItsFile || k.flow == RecordedIntoItsFile;
    if (k.flow != OnlyMeasured) {
      ASSERT_EQ(KvDevice_createLogFile(d, &hostFile), KRV_OK);
    }
    if (k.flow != CreatedItsFile) {
      ASSERT_EQ(KvDevice_gotoMeasurement(d), 1);
    }
    if (recorded || k.flow == RecordsIntoItsFile) {
      ASSERT_EQ(KvDevice_startRecording(d), 1);
    }
    if (recorded) {
      ASSERT_EQ(KvDevice_stopRecording(d), 1);
      // Its last batch is written before the device measures again (a hang deadline only).
      for (int i = 0; i < 60000 && KvDevice_deviceState(d) != KDS_Measurement; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(KvDevice_deviceState(d), KDS_Measurement);
    }
    if (k.flow == RecordedAndClosedItsFile) {
      ASSERT_EQ(KvDevice_closeLogFile(d), 1);
    }
    const bool hostRecords = k.flow == RecordsIntoItsFile;
    if (k.end == CloseThenDestruct) {
      EXPECT_EQ(KvControl_close(c), 1);
    }
    if (k.end != LeftOpen) {
      EXPECT_EQ(KvControl_destruct(c), 1);
    }
    if (k.refuseConfiguration) kvsim::setFault(kFirst, kvsim::Fault::RefuseGotoConfig);
    // What configuring for a recording changes first: outputs, filter profile, alignment.
    auto settingsOf = [](KvDevice* device) {
      KvOutputConfigurationArray outputs;
      KvFilterProfile profile;
      KvQuaternion q;
      std::string s = std::to_string(KvDevice_outputConfiguration(device, &outputs)->size()) + " " +
                      KvDevice_onboardFilterProfile(device, &profile)->m_label;
      for (int frame = 0; frame < 2; ++frame) {
        KvDevice_alignmentRotationQuaternion(device, &q, frame);
        s += " " + std::to_string(q.m_w) + "/" + std::to_string(q.m_x);
      }
      return s;
    };
    const std::string hostSettings = holdsFile ? settingsOf(d) : "";  // d is gone once destructed
    const int hostState = kvsim::report(kFirst).state;

    ASSERT_EQ(scan().size(), 1u);
    const KvString name(tempFile("mapper.kvlog"));
    if (k.refusedWith) {
      EXPECT_EQ(KvGorv_startLogging(h, &kFirst, &name), 0);
      const std::vector<apitest::Error> errors = host.errorEvents();
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].code, k.refusedWith);
      EXPECT_EQ(errors[0].text, k.because);
      if (holdsFile) {
        // The array form fails as well, and stops and puts back only what is the mapper's.
        KvDeviceIdArray ids;
        ids.push_back(kFirst);
        KvStringArray names;
        names.push_back(name);
        EXPECT_EQ(KvGorv_startLogging_1(h, &ids, &names, nullptr), 0);
      }
      host.clear();
      kvsim::clearFaults();
      // The host's file and recording are as they were, and its own to end.
      EXPECT_EQ(KvDevice_isRecording(d), hostRecords ? 1 : 0);
      if (holdsFile) {
        EXPECT_EQ(kvsim::report(kFirst).state, hostState);
        EXPECT_EQ(settingsOf(d), hostSettings);
        KvString current;
        EXPECT_EQ(KvDevice_logFileName(d, &current)->toStdString(), hostFile.toStdString());
        if (hostRecords) {
          EXPECT_EQ(KvDevice_stopRecording(d), 1);
        }
        EXPECT_EQ(KvDevice_closeLogFile(d), 1);
      }
    }
    EXPECT_EQ(KvGorv_startLogging(h, &kFirst, &name), 1);
    EXPECT_EQ(kvsim::report(kFirst).state, KDS_Recording);
    EXPECT_EQ(KvGorv_stopLogging(h, &kFirst), 1);
    for (const apitest::Error& e : host.errorEvents()) ADD_FAILURE() << e.code << " " << e.text;
    if (k.end == LeftOpen) {
      EXPECT_EQ(KvControl_destruct(c), 1);
    }
  }
}

// The host destructs the mapper from its processing-done handler while the mapper records: the
// task's own call of the mapper outlives the destruct, yet the recording has stopped by the time
// the destruct returns, and the next mapper records at once.
TEST_F(ApiBench, ADestructWithProcessingRunningStopsTheRecordingBeforeItReturns) {
  addDevice("/dev/ttyKV0", kFirst, distortedField(true, 0.3, -0.2, 0.1, 7));
  ASSERT_EQ(scan().size(), 1u);
  const KvString input(tempFile("input.kvlog"));
  ASSERT_EQ(KvGorv_startLogging(h, &kFirst, &input), 1);
  waitForSamples(input, 150);
  ASSERT_EQ(KvGorv_stopLogging(h, &kFirst), 1);
  KvDeviceIdArray loaded;
  ASSERT_EQ(load(input, loaded), KRV_OK);
  const KvString recorded(tempFile("recorded.kvlog"));
  ASSERT_EQ(KvGorv_startLogging(h, &kFirst, &recorded), 1);
  waitForSamples(recorded, 10);

  CallingHost* calling = keptHost();
  KvGorv_addCallbackHandler(h, calling, 0);
  std::atomic<int> stateAfterDestruct{-1};
  calling->onDone = [&](const KvDeviceId&) {
    EXPECT_EQ(KvGorv_destruct(h), 1);
    stateAfterDestruct = kvsim::report(kFirst).state;
  };
  ASSERT_EQ(KvGorv_startProcessing(h, &kFirst), 1);
  ASSERT_TRUE(calling->waitForDoneReturned());
  EXPECT_NE(stateAfterDestruct.load(), KDS_Recording) << "the device still records after the destruct";

  h = KvGorv_construct();
  ASSERT_NE(h, nullptr);
  KvGorv_addCallbackHandler(h, &host, 0);
  host.clear();
  ASSERT_EQ(scan().size(), 1u);
  const KvString next(tempFile("next.kvlog"));
  EXPECT_EQ(KvGorv_startLogging(h, &kFirst, &next), 1);
  EXPECT_EQ(KvGorv_stopLogging(h, &kFirst), 1);
  for (const apitest::Error& e : host.errorEvents()) ADD_FAILURE() << e.code << " " << e.text;
}

namespace {
/// The size of a file being recorded once it has reached `limit` (the disk is then full), or its
/// size after 30 s: the recorder gives no sign of a full disk before the file is closed.
off_t sizeOnceFull(const std::string& path, off_t limit) {
  struct stat written = {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((stat(path.c_str(), &written) != 0 || written.st_size < limit) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return written.st_size;
}
}  // namespace

TEST_F(ApiBench, ARecordingThatCannotBeWrittenFailsToStartOrToStop) {
  addDevice("/dev/ttyKV0", kFirst, distortedField(true, 0, 0, 0, 1));
  ASSERT_EQ(scan().size(), 1u);
  const KvString full("/dev/full");
  EXPECT_EQ(KvGorv_startLogging(h, &kFirst, &full), 0);
  ASSERT_EQ(host.errorEvents().size(), 1u);
  EXPECT_EQ(host.errorEvents()[0].code, KRV_ERROR);
  EXPECT_EQ(host.errorEvents()[0].text, "Failed to create a log file.");
  EXPECT_EQ(KvGorv_stopLogging(h, &kFirst), 1);  // puts the configuration back; no file to close

  const std::string path = tempFile("cutshort.kvlog");
  const KvString name(path);
  const off_t bytes = 16384;
  kvsim::FileSizeLimit limit(bytes);
  ASSERT_EQ(KvGorv_startLogging(h, &kFirst, &name), 1);
  ASSERT_EQ(sizeOnceFull(path, bytes), bytes);
  EXPECT_EQ(KvGorv_stopLogging(h, &kFirst), 0);
  EXPECT_EQ(kvsim::report(kFirst).state, KDS_Config);  // put back all the same
  ASSERT_EQ(host.errorEvents().size(), 2u);
  EXPECT_EQ(host.errorEvents()[1].code, KRV_ERROR);
  EXPECT_EQ(host.errorEvents()[1].text, "The log file could not be written completely.");

  // The file cut by the full disk loads, and its processing says that it ends early before the
  // device is done; what it holds is processed all the same.
  CallingHost* calling = keptHost();
  KvGorv_addCallbackHandler(h, calling, 0);
  KvDeviceIdArray loaded;
  ASSERT_EQ(load(name, loaded), KRV_OK);
  ASSERT_EQ(KvGorv_startProcessing(h, &kFirst), 1);
  ASSERT_TRUE(calling->waitForDoneReturned());  // the last handler called
  EXPECT_EQ(calling->events(), (std::vector<std::string>{"error 1 263", "done 1 3"}));
  ASSERT_EQ(host.errorEvents().size(), 3u);
  EXPECT_EQ(host.errorEvents()[2].text, "The log file ends early: samples at its end are missing.");
  KvMatrix field;
  EXPECT_GT(KvGorv_getMagFieldMeas(h, &field, &kFirst)->rows(), 100u);
}

TEST_F(ApiBench, StoppingARecordingThatFailsSaysWhyAsStartingDoes) {
  enum Case { FileCutShort, AlignmentRefused, RecordWithoutDevice };
  for (Case c : {FileCutShort, AlignmentRefused, RecordWithoutDevice}) {
    SCOPED_TRACE(c);
    TearDown();
    SetUp();
    addDevice("/dev/ttyKV0", kFirst, distortedField(true, 0, 0, 0, 1));
    ASSERT_EQ(scan().size(), 1u);
    const std::string path = tempFile("stopped.kvlog");
    const KvString name(path);
    KvDeviceId id = kFirst;
    std::unique_ptr<kvsim::FileSizeLimit> limit;
    if (c == FileCutShort) limit = std::make_unique<kvsim::FileSizeLimit>(4096);
    if (c == RecordWithoutDevice) {
      id = kSecond;  // known from a file only
      apitest::writeLogFile(path, kSecond, {0x2010, 0xC020}, {});
      KvDeviceIdArray loaded;
      ASSERT_EQ(load(name, loaded), KRV_OK);
    } else {
      ASSERT_EQ(KvGorv_startLogging(h, &kFirst, &name), 1);
    }
    if (c == FileCutShort) {
      ASSERT_EQ(sizeOnceFull(path, 4096), 4096);
    }
    if (c == AlignmentRefused) kvsim::setFault(kFirst, kvsim::Fault::RefuseAlignment);
    EXPECT_EQ(KvGorv_stopLogging(h, &id), 0);
    limit.reset();
    const std::vector<apitest::Error> errors = host.errorEvents();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].id == id);
    const struct {
      int code;
      const char* text;
    } expected[] = {{KRV_ERROR, "The log file could not be written completely."},
                    {KRV_ERROR, "Failed to restore the alignment."},
                    {KRV_NULLPTR, "The device of this record is not connected."}};
    EXPECT_EQ(errors[0].code, expected[c].code);
    EXPECT_EQ(errors[0].text, expected[c].text);
  }
  // An id the mapper has no record of fails without a callback, as at the start.
  host.clear();
  EXPECT_EQ(KvGorv_stopLogging(h, &kThird), 0);
  EXPECT_TRUE(host.errorEvents().empty());
}
