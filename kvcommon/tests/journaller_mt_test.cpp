#include "kvcommon/journaller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) out.push_back(line);
  return out;
}

// Lines written to the debugger output while the fixture lives.
class CapturedDebugOutput {
 public:
  CapturedDebugOutput() {
    Journaller::setDebugSink([this](const std::string& line) {
      std::lock_guard<std::mutex> g(m_mutex);
      m_text += line;
    });
  }
  ~CapturedDebugOutput() { Journaller::setDebugSink(nullptr); }
  std::string text() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_text;
  }

 private:
  std::mutex m_mutex;
  std::string m_text;
};

class JournallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "journaller-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  KvString path(const char* name) { return KvString((dir / name).string()); }

  fs::path dir;
  CapturedDebugOutput debug;
};

std::string logName(int m) {
  char name[32];
  std::snprintf(name, sizeof(name), "m%d.log", m);
  return name;
}

const std::regex kLine(R"(^ *\d{1,10}\.\d{3} <[0-9A-F]{4,}> (\S+ )?\[(TRACE|DEBUG|ALERT|ERROR|FATAL|WRITE)\] .*$)");

}  // namespace

TEST(JournallerFormat, TimeStampIsSecondsAndMillisecondsRightAligned) {
  EXPECT_EQ(Journaller::timeStampText(1700000000123LL), "1700000000.123 ");
  EXPECT_EQ(Journaller::timeStampText(5), "         0.005 ");
  EXPECT_EQ(std::string(Journaller::levelTag(JLL_FATAL)), "[FATAL] ");
  EXPECT_EQ(std::string(Journaller::levelTag(9)), "");
}

TEST_F(JournallerTest, LineCarriesTimeThreadTagLevelAndText) {
  Journaller j(path("a.log"), true, JLL_TRACE);
  j.setDebugLevel(JLL_WRITE + 1, false);
  j.setFlushLevel(JLL_TRACE);
  j.log(JLL_ALERT, "first");
  j.setTag("probe ");
  j.log(JLL_TRACE, "second");
  const auto got = lines(readFile(dir / "a.log"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::regex_match(got[0], std::regex(R"(^ *\d{10}\.\d{3} <[0-9A-F]{4,}> \[ALERT\] first$)"))) << got[0];
  EXPECT_TRUE(std::regex_match(got[1], std::regex(R"(^ *\d{10}\.\d{3} <[0-9A-F]{4,}> probe \[TRACE\] second$)")))
      << got[1];
  EXPECT_EQ(j.logFileName().toStdString(), (dir / "a.log").string());
}

TEST_F(JournallerTest, TextEndingInLineBreakLeavesAnEmptyLine) {
  {
    Journaller j(path("a.log"), true, JLL_TRACE);
    j.log(JLL_DEBUG, "ends\n");
  }
  const auto got = lines(readFile(dir / "a.log"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("[DEBUG] ends"), std::string::npos);
  EXPECT_EQ(got[1], "");
}

TEST_F(JournallerTest, FileAndDebuggerThresholdsAreIndependent) {
  Journaller j(path("a.log"), true, JLL_ALERT);
  j.setDebugLevel(JLL_FATAL, false);
  EXPECT_FALSE(j.wouldLog(JLL_DEBUG));
  j.log(JLL_DEBUG, "nowhere");
  j.log(JLL_ALERT, "file only");
  j.log(JLL_FATAL, "both");
  const std::string file = readFile(dir / "a.log");
  EXPECT_EQ(file.find("nowhere"), std::string::npos);
  EXPECT_NE(file.find("[ALERT] file only\n"), std::string::npos);
  EXPECT_NE(file.find("[FATAL] both\n"), std::string::npos);
  EXPECT_EQ(lines(debug.text()).size(), 1u);
  EXPECT_NE(debug.text().find("[FATAL] both\n"), std::string::npos);
  j.setDebugLevel(JLL_FATAL, true);
  EXPECT_NE(readFile(dir / "a.log").find("[WRITE] Journaller::setDebugLevel Debugger output log level set to [FATAL] \n"),
            std::string::npos);
}

TEST_F(JournallerTest, LinesFromManyThreadsNeverInterleave) {
  const int threads = 8, perThread = 300;
  {
    // Below the flush level: lines reach the file when the journaller closes it.
    Journaller j(path("a.log"), true, JLL_TRACE);
    j.setDebugLevel(JLL_WRITE + 1, false);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i)
          j.log(JLL_DEBUG, "worker " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40, 'a' + t));
      });
    for (auto& w : workers) w.join();
  }
  const auto got = lines(readFile(dir / "a.log"));
  ASSERT_EQ(got.size(), static_cast<size_t>(threads * perThread));
  std::vector<int> next(threads, 0);
  const std::regex body(R"(.*\[DEBUG\] worker (\d) line (\d+) ([a-h]+)$)");
  for (const auto& line : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, body)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << line;  // each thread's lines in its order
    EXPECT_EQ(m[3].str(), std::string(40, 'a' + t)) << line;
  }
}

TEST_F(JournallerTest, MovingCopiesTheLogAndDeletesTheOldFile) {
  Journaller j(path("old.log"), true, JLL_DEBUG);
  j.setDebugLevel(JLL_WRITE + 1, false);
  j.log(JLL_ALERT, "before the move");
  j.moveLogFile(path("sub-new.log"), true, true);
  j.log(JLL_ALERT, "after the move");
  EXPECT_FALSE(fs::exists(dir / "old.log"));
  const std::string moved = readFile(dir / "sub-new.log");
  const size_t before = moved.find("[ALERT] before the move");
  const size_t switching = moved.find("[WRITE] Journaller::moveLogFile Switching to file " + (dir / "sub-new.log").string());
  const size_t after = moved.find("[ALERT] after the move");
  ASSERT_NE(before, std::string::npos);
  ASSERT_NE(switching, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  EXPECT_LT(before, switching);
  EXPECT_LT(switching, after);
  // Moving to the file it already uses, even by a relative spelling, changes nothing.
  j.moveLogFile(path("sub-new.log"), true, true);
  EXPECT_EQ(readFile(dir / "sub-new.log").find("[ALERT] before the move"), before);
}

TEST_F(JournallerTest, MoveToAnUnwritablePlaceKeepsTheOldFile) {
  Journaller j(path("a.log"), true, JLL_ALERT);
  j.moveLogFile(path("missing-folder/b.log"), true, true);
  EXPECT_EQ(j.logFileName().toStdString(), (dir / "a.log").string());
  const std::string text = readFile(dir / "a.log");
  EXPECT_NE(text.find("[ERROR] Journaller::moveLogFile Could not switch to new log location " +
                      (dir / "missing-folder/b.log").string() + "\n"),
            std::string::npos);
}

TEST_F(JournallerTest, MoveWithoutAnOldLogWritesTheHeader) {
  Journaller j(path("missing-folder/a.log"), true, JLL_ALERT);
  j.setDebugLevel(JLL_WRITE + 1, false);
  j.writeFileHeader("Probe 1.0");
  j.moveLogFile(path("b.log"), true, true);
  const std::string text = readFile(dir / "b.log");
  EXPECT_NE(text.find("[WRITE] Journaller::writeFileHeader Journaller logging to " + (dir / "b.log").string() +
                      " for Probe 1.0 on "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Switching"), std::string::npos);
}

TEST_F(JournallerTest, RedirectingSharesTheOtherFile) {
  Journaller library(path("library.log"), true, JLL_DEBUG);
  Journaller host(path("host.log"), true, JLL_DEBUG);
  library.setDebugLevel(JLL_WRITE + 1, false);
  host.setDebugLevel(JLL_WRITE + 1, false);
  library.log(JLL_ALERT, "library line");
  host.log(JLL_ALERT, "host line");
  library.redirectTo(host, true);
  library.log(JLL_ALERT, "library after");
  EXPECT_FALSE(fs::exists(dir / "library.log"));
  EXPECT_EQ(library.logFileName(), host.logFileName());
  const std::string text = readFile(dir / "host.log");
  EXPECT_NE(text.find("host line"), std::string::npos);
  EXPECT_NE(text.find("library line"), std::string::npos);
  EXPECT_NE(text.find("library after"), std::string::npos);
}

TEST_F(JournallerTest, MovingWhileOtherThreadsLogLosesNoLine) {
  auto owned = std::make_unique<Journaller>(path("m0.log"), true, JLL_DEBUG);
  Journaller& j = *owned;
  j.setDebugLevel(JLL_WRITE + 1, false);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      while (!stop.load()) {
        j.log(JLL_DEBUG, "tick");
        ++written;
      }
    });
  for (int m = 1; m <= 4; ++m) {
    while (written.load() < 200 * m) std::this_thread::yield();
    j.moveLogFile(path(logName(m).c_str()), true, true);
  }
  stop = true;
  for (auto& w : workers) w.join();
  owned.reset();
  const auto got = lines(readFile(dir / "m4.log"));
  int ticks = 0;
  for (const auto& line : got) {
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    ticks += line.find("[DEBUG] tick") != std::string::npos;
  }
  EXPECT_EQ(ticks, written.load());
  for (int m = 0; m < 4; ++m) EXPECT_FALSE(fs::exists(dir / logName(m)));
}
