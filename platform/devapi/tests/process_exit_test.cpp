// A controller left to a static destructor, which runs once exit() has destroyed the main thread's
// thread-locals: its devices report going and the process ends cleanly (a child process, so that a
// crash at its exit is a failure of this test).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "childprocess.h"
#include "logfile.h"

TEST(DeviceApiProcessExit, AControllerDestructedFromAStaticDestructorEndsCleanly) {
  EXPECT_EQ(childprocess::run(KV_DEVAPI_EXIT_CHILD, ""), "exit code 0");
}

TEST(DeviceApiProcessExit, ARecordingRunningThroughExitKeepsEverySampleUpToTheEnd) {
  // The controller stays open as the process ends, so the file gets no end record; but what it
  // holds is every sample from the first on, without a hole, as far as it goes.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("devapi_exit_" + std::to_string(getpid()) + ".kvlog")).string();
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::filesystem::remove(path);
    ASSERT_EQ(childprocess::run(KV_DEVAPI_EXIT_CHILD, path.c_str()), "exit code 0");
    LogFileInfo info;
    ASSERT_EQ(readLogHeader(path, info), KRV_OK);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t records = (bytes.size() - static_cast<size_t>(info.samplesOffset)) / kLogSampleBytes;
    ASSERT_GT(records, 1000u);
    for (size_t i = 0; i < records; ++i) {
      LogSample s;
      decodeSample(bytes.data() + info.samplesOffset + i * kLogSampleBytes, s);
      ASSERT_EQ(s.device, 0) << "record " << i << " of " << records;
      ASSERT_EQ(s.sampleTimeFine, static_cast<uint32_t>(i) * 100u) << "record " << i << " of " << records;
    }
  }
  std::filesystem::remove(path);
}
