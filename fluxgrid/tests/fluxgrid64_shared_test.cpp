// The shared library fluxgrid64 as a host uses it: library-wide functions, the guards of the
// interface, and the full road (record, load, process, write, record again) with the real model.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "api_host.h"

TEST(Fluxgrid64, VersionAndLibraryPath) {
  for (int form = 0; form < 2; ++form) {
    KvVersion v;
    if (form == 0) {
      EXPECT_EQ(KvGorv_version(&v), &v);
    } else {
      gorvDllVersion(&v);
    }
    EXPECT_EQ(v.m_major, 2022);
    EXPECT_EQ(v.m_minor, 1);
    EXPECT_EQ(v.m_revision, 0);
    EXPECT_EQ(v.m_build, 345);
    EXPECT_EQ(v.m_reposVersion, 124107);
    EXPECT_EQ(v.m_extra.toStdString(), "built on 2023-06-13");
  }
  KvString path;
  gorvDllPath(&path);
  const std::string p = path.toStdString();
  ASSERT_GE(p.size(), 17u);
  EXPECT_EQ(p.front(), '/');
  EXPECT_EQ(p.substr(p.size() - 17), "/libfluxgrid64.so");
  gorvDllPath(nullptr);
  gorvDllVersion(nullptr);
  gorvSetDebugLogger(nullptr);
  KvGorv_destruct(nullptr);
}

TEST(Fluxgrid64, UnknownDevicesAndNullArgumentsGiveEmptyResults) {
  KvGorv* h = KvGorv_construct();
  ASSERT_NE(h, nullptr);
  const KvDeviceId unknown = kvsim::productId("Lorn-M1-300", 0x02880042);
  KvMatrix m(2, 2);
  KvVector v(4);
  KvVersion version(1, 2, 3);
  KvDeviceId id = unknown;
  KvString text;
  EXPECT_EQ(KvGorv_getSoftIronCompensation(h, &m, &unknown), &m);
  EXPECT_EQ(m.rows() * m.cols(), 0u);
  EXPECT_EQ(KvGorv_getHardIronCompensation(h, &v, &unknown), &v);
  EXPECT_EQ(v.m_size, 0u);
  EXPECT_EQ(KvGorv_getVersion(h, &version, &unknown)->m_major, 0);
  EXPECT_EQ(KvGorv_master(h, &id, &unknown)->m_deviceId, 0u);
  EXPECT_EQ(KvGorv_writeResultToString(h, &text, &unknown)->toStdString(), "Unknown device");
  EXPECT_TRUE(std::isnan(KvGorv_getAvgValNormGeoSelMagFieldGorv(h, &unknown)));
  EXPECT_EQ(KvGorv_getStdDevNormGeoSelMagFieldGorv(h, &unknown), 0.0);
  EXPECT_EQ(KvGorv_isValid(h, &unknown), 0);
  EXPECT_EQ(KvGorv_startProcessing(h, &unknown), 0);
  EXPECT_EQ(KvGorv_writeResultToWyr(h, &unknown), 0);
  // Null handles and arguments are refused, never followed.
  EXPECT_EQ(KvGorv_startProcessing(nullptr, &unknown), 0);
  EXPECT_EQ(KvGorv_startProcessing(h, nullptr), 0);
  EXPECT_EQ(KvGorv_getSoftIronCompensation(nullptr, &m, nullptr), &m);
  EXPECT_EQ(KvGorv_getSoftIronCompensation(h, nullptr, &unknown), nullptr);
  EXPECT_EQ(KvGorv_processLivePacket(h, nullptr, 1), 0);
  for (int chain : {0, 1}) {
    EXPECT_EQ(KvGorv_removeCallbackHandler(h, nullptr, chain), 0);
    EXPECT_EQ(KvGorv_removeCallbackHandler(nullptr, nullptr, chain), 0);
  }
  KvGorv_getHistResidualsModelBins(nullptr, &v);
  EXPECT_EQ(v.m_size, 1601u);
  KvGorv_getNormalizedHistResidualBins(nullptr, &v);
  EXPECT_EQ(v.m_size, 81u);
  KvGorv_reset(h);
  KvGorv_waitForProcessingComplete(h);
  KvGorv_waitForProcessingComplete(h);
  KvGorv_destruct(h);
}

namespace {

const KvDeviceId kLorn = kvsim::productId("Lorn-M1-300", 0x02880001);

kvsim::FieldModel distorted(bool threeD) {
  kvsim::FieldModel f;
  f.seed = 11;
  f.threeD = threeD;
  f.tiltDeg = 8.0;
  const double s[9] = {1.10, 0.05, -0.02, 0.05, 0.92, 0.03, -0.02, 0.03, 1.04};
  std::copy(s, s + 9, f.softIron);
  f.hardIron[0] = 0.3;
  f.hardIron[1] = -0.2;
  f.hardIron[2] = 0.1;
  return f;
}

/// Records until the log file holds at least `samples` samples: a fixed sleep gives a loaded
/// machine's recorder too few steps for a valid map.
void recordSamples(KvGorv* h, const KvString& name, const std::string& file, std::uintmax_t samples) {
  constexpr std::uintmax_t kSampleBytes = 66;  // one record of the simulator's log format
  ASSERT_EQ(KvGorv_startLogging(h, &kLorn, &name), 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code error;
  while (std::filesystem::file_size(file, error) < samples * kSampleBytes &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(KvGorv_stopLogging(h, &kLorn), 1);
  ASSERT_GE(std::filesystem::file_size(file), samples * kSampleBytes);
}

}  // namespace

TEST(Fluxgrid64, RealModelFindsTheDistortionAndTheWrittenMapGivesUnitNorms) {
  for (bool threeD : {true, false}) {
    SCOPED_TRACE(threeD ? "3-D" : "2-D");
    kvsim::reset();
    kvsim::setRecordingSpeed(200);
    kvsim::addPort(apitest::lornPort("/dev/ttyKV0", kLorn, distorted(threeD)));
    apitest::Host host;
    KvGorv* h = KvGorv_construct();
    KvGorv_addCallbackHandler(h, &host, 0);
    ASSERT_EQ(KvGorv_scanGorvDevices(h), 1);
    ASSERT_EQ(host.waitForScan().size(), 1u);
    const std::string file = ::testing::TempDir() + "fluxgrid64_shared_real_" + std::to_string(getpid()) + ".kvlog";
    const KvString name(file);
    ASSERT_NO_FATAL_FAILURE(recordSamples(h, name, file, 3000));
    KvResultValue code;
    KvDeviceIdArray loaded;
    ASSERT_EQ(*KvGorv_loadInputFile(h, &code, &name, nullptr, &loaded), KRV_OK);
    ASSERT_EQ(KvGorv_startProcessing(h, &kLorn), 1);
    KvGorv_waitForProcessingComplete(h);
    EXPECT_EQ(KvGorv_isValid(h, &kLorn), 1);
    EXPECT_EQ(KvGorv_isMap3D(h, &kLorn), threeD ? 1 : 0);
    KvMatrix d;
    KvVector o;
    KvGorv_getSoftIronCompensation(h, &d, &kLorn);
    KvGorv_getHardIronCompensation(h, &o, &kLorn);
    ASSERT_EQ(d.rows(), 3u);
    ASSERT_EQ(o.m_size, 3u);
    // D S = I and D h + o = 0 for the simulated distortion S, h.
    const kvsim::FieldModel f = distorted(threeD);
    double ds[3][3];
    for (int r = 0; r < 3; ++r) {
      double offset = o.m_data[r];
      for (int c = 0; c < 3; ++c) {
        ds[r][c] = 0;
        for (int k = 0; k < 3; ++k) ds[r][c] += d(r, k) * f.softIron[3 * k + c];
        if (threeD) {
          EXPECT_NEAR(ds[r][c], r == c ? 1.0 : 0.0, 1e-3) << r << "," << c;
        }
        offset += d(r, c) * f.hardIron[c];
      }
      // A flat recording determines the map only within its plane: the 2-D check is the
      // compensated norm of a new recording below.
      if (threeD) {
        EXPECT_NEAR(offset, 0.0, 1e-3) << r;
      }
    }
    for (int r = 0; r < 3 && threeD; ++r)
      for (int c = 0; c < 3; ++c) {
        double g = 0;
        for (int k = 0; k < 3; ++k) g += ds[k][r] * ds[k][c];
        EXPECT_NEAR(g, r == c ? 1.0 : 0.0, 1e-3) << r << "," << c;
      }
    ASSERT_EQ(KvGorv_writeResultToWyr(h, &kLorn), 1);
    const kvsim::DeviceReport written = kvsim::report(kLorn);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(written.compensationMatrix[3 * r + c], static_cast<double>(static_cast<float>(d(r, c))));
    ASSERT_NO_FATAL_FAILURE(recordSamples(h, name, file, 2000));
    ASSERT_EQ(*KvGorv_loadInputFile(h, &code, &name, nullptr, &loaded), KRV_OK);
    ASSERT_EQ(KvGorv_startProcessing(h, &kLorn), 1);
    KvGorv_waitForProcessingComplete(h);
    KvVector norms;
    KvGorv_getNormMagFieldMeas(h, &norms, &kLorn);
    ASSERT_GT(norms.m_size, 50u);
    for (KvSize i = 0; i < norms.m_size; ++i) ASSERT_NEAR(norms.m_data[i], 1.0, 1e-3) << i;
    KvGorv_destruct(h);
    std::remove(file.c_str());
  }
  kvsim::reset();
}
