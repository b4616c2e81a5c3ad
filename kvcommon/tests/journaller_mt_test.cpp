/*
 * Logs through Journaller into a fresh temporary directory for each fixture test, then reads the
 * files back and checks them as text. The tests cover the line format, the separate thresholds of
 * file and debugger output, whole lines under concurrent logging, and moving or redirecting a log
 * without losing what it held. Lines below the flush level may still be buffered, so a test either
 * lowers that level or destroys the journaller before it reads them. The debugger sink is shared
 * by all journallers, and the fixture captures it for the length of a test.
 */
#include "kvcommon/journaller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gives an empty string for a file that cannot be opened, so a missing log looks like an empty
// one; tests that care ask fs::exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final line break adds no element, but an empty line does: "a\n" gives one line and "a\n\n"
// gives two.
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
    // The sink may be called from any logging thread, hence the lock. It holds this, so the
    // destructor must uninstall it before the members go.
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
    // mkdtemp replaces the X's in place, so it needs the writable buffer of the string. The unique
    // name keeps runs at the same time apart.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  // Runs after the test body, whose local journallers have closed their files by then.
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

// Splits "SSSSSSSSSS.mmm <TTTT> [tag ][LEVEL] text" into tag, level and text; false when the line
// does not have that shape.
bool parseLine(const std::string& line, std::string* tag, std::string* level, std::string* text) {
  size_t at = 0;
  while (at < line.size() && line[at] == ' ') ++at;
  const size_t digits = at;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
  // One to ten digits must come before the point; the padding was skipped above.
  if (at == digits || at - digits > 10 || line.compare(at, 1, ".") != 0) return false;
  for (int i = 1; i <= 3; ++i)
    if (at + i >= line.size() || !std::isdigit(static_cast<unsigned char>(line[at + i]))) return false;
  at += 4;
  if (line.compare(at, 2, " <") != 0) return false;
  at += 2;
  const size_t hex = at;
  while (at < line.size() && (std::isdigit(static_cast<unsigned char>(line[at])) || (line[at] >= 'A' && line[at] <= 'F'))) ++at;
  // At least four digits, upper case only, make up the thread field.
  if (at - hex < 4 || line.compare(at, 2, "> ") != 0) return false;
  at += 2;
  const size_t open = line.find('[', at);
  // The level name has five letters, so with '[' at open the ']' is at open + 6 and the text
  // starts at open + 8. The size is checked first to keep both reads in range. The first '['
  // counts, so a tag containing one would not parse.
  if (open == std::string::npos || open + 8 > line.size() || line[open + 6] != ']' || line[open + 7] != ' ') return false;
  *tag = line.substr(at, open - at);
  *level = line.substr(open + 1, 5);
  static const std::string levels[] = {"TRACE", "DEBUG", "ALERT", "ERROR", "FATAL", "WRITE"};
  // The outputs tag and level are already written when an unknown level fails here, so callers may
  // use them only after true.
  if (std::find(std::begin(levels), std::end(levels), *level) == std::end(levels)) return false;
  *text = line.substr(open + 8);
  return true;
}

bool isLine(const std::string& line) {
  std::string tag, level, text;
  return parseLine(line, &tag, &level, &text);
}

}  // namespace

TEST(JournallerFormat, TimeStampIsSecondsAndMillisecondsRightAligned) {
  EXPECT_EQ(Journaller::timeStampText(1700000000123LL), "1700000000.123 ");
  // 5 ms is 0 seconds and 005, with the 0 padded to ten characters so that the points line up.
  EXPECT_EQ(Journaller::timeStampText(5), "         0.005 ");
  EXPECT_EQ(std::string(Journaller::levelTag(JLL_FATAL)), "[FATAL] ");
  // A number that is no level gives an empty tag.
  EXPECT_EQ(std::string(Journaller::levelTag(9)), "");
}

TEST_F(JournallerTest, LineCarriesTimeThreadTagLevelAndText) {
  Journaller j(path("a.log"), true, JLL_TRACE);
  // One above JLL_WRITE lets no line through to the debugger output. Passing false leaves out the
  // note about the change, which would otherwise be a third line in the file.
  j.setDebugLevel(JLL_WRITE + 1, false);
  // Makes every line reach the file at once, since it is read while the journaller is still open.
  j.setFlushLevel(JLL_TRACE);
  j.log(JLL_ALERT, "first");
  // The tag is written as given, so the space that separates it from the level is part of it.
  j.setTag("probe ");
  j.log(JLL_TRACE, "second");
  const auto got = lines(readFile(dir / "a.log"));
  ASSERT_EQ(got.size(), 2u);
  std::string tag, level, text;
  ASSERT_TRUE(parseLine(got[0], &tag, &level, &text)) << got[0];
  EXPECT_EQ(got[0].find('.'), 10u);  // seconds right-aligned in ten characters
  EXPECT_EQ(tag + "|" + level + "|" + text, "|ALERT|first");
  ASSERT_TRUE(parseLine(got[1], &tag, &level, &text)) << got[1];
  EXPECT_EQ(tag + "|" + level + "|" + text, "probe |TRACE|second");
  EXPECT_EQ(j.logFileName().toStdString(), (dir / "a.log").string());
}

TEST_F(JournallerTest, TextEndingInLineBreakLeavesAnEmptyLine) {
  {
    Journaller j(path("a.log"), true, JLL_TRACE);
    j.log(JLL_DEBUG, "ends\n");
  }
  const auto got = lines(readFile(dir / "a.log"));
  // The journaller adds its own line break to the one in the text, so the file ends in two and the
  // second line is empty.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("[DEBUG] ends"), std::string::npos);
  EXPECT_EQ(got[1], "");
}

TEST_F(JournallerTest, FileAndDebuggerThresholdsAreIndependent) {
  Journaller j(path("a.log"), true, JLL_ALERT);
  j.setDebugLevel(JLL_FATAL, false);
  // DEBUG is below both thresholds, ALERT for the file and FATAL for the debugger.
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
  // With true the change is noted at WRITE level, which passes the file's ALERT threshold. The
  // space before the line break belongs to the level tag.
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
        // Each thread fills its lines with a letter of its own, 'a' + t, so a piece of another
        // thread's line would show in the fill or break the parse.
        for (int i = 0; i < perThread; ++i)
          j.log(JLL_DEBUG, "worker " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(40, 'a' + t));
      });
    for (auto& w : workers) w.join();
  }
  const auto got = lines(readFile(dir / "a.log"));
  ASSERT_EQ(got.size(), static_cast<size_t>(threads * perThread));
  std::vector<int> next(threads, 0);
  for (const auto& line : got) {
    std::string tag, level, text;
    ASSERT_TRUE(parseLine(line, &tag, &level, &text)) << line;
    int t = -1, i = -1;
    char fill[64] = {0};
    ASSERT_EQ(std::sscanf(text.c_str(), "worker %d line %d %63s", &t, &i, fill), 3) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    // Order is required only within a thread; lines of different threads may come in any sequence.
    EXPECT_EQ(i, next[t]++) << line;  // each thread's lines in its order
    EXPECT_EQ(std::string(fill), std::string(40, 'a' + t)) << line;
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
  // The old content is copied first, then the switch is noted, then new lines follow.
  EXPECT_LT(before, switching);
  EXPECT_LT(switching, after);
  // Moving to the file it already uses, even by a relative spelling, changes nothing.
  j.moveLogFile(path("sub-new.log"), true, true);
  // An unchanged offset shows that the content was not copied again. Had the same file been taken
  // for a new one, deleting the old file would have removed the log itself.
  EXPECT_EQ(readFile(dir / "sub-new.log").find("[ALERT] before the move"), before);
}

TEST_F(JournallerTest, MoveToAnUnwritablePlaceKeepsTheOldFile) {
  Journaller j(path("a.log"), true, JLL_ALERT);
  // The missing folder is not created; the journaller stays on the old file and reports the
  // failure there.
  j.moveLogFile(path("missing-folder/b.log"), true, true);
  EXPECT_EQ(j.logFileName().toStdString(), (dir / "a.log").string());
  const std::string text = readFile(dir / "a.log");
  EXPECT_NE(text.find("[ERROR] Journaller::moveLogFile Could not switch to new log location " +
                      (dir / "missing-folder/b.log").string() + "\n"),
            std::string::npos);
}

TEST_F(JournallerTest, MoveWithoutAnOldLogWritesTheHeader) {
  // This file cannot be opened, so the journaller starts without a log. The header requested below
  // has to be kept until the move provides a file.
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
  // The library's earlier lines go into the host's file and its own file is deleted; from here
  // both write to one file.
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
  // Held by pointer so that the test can close the file, and so write out buffered lines, before
  // reading it.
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
        // Counted only after the call has returned, so once the threads are joined the count
        // equals the lines logged.
        ++written;
      }
    });
  for (int m = 1; m <= 4; ++m) {
    while (written.load() < 200 * m) std::this_thread::yield();
    // Waiting for 200, 400, 600 and 800 lines makes sure that logging is under way at each move.
    j.moveLogFile(path(logName(m).c_str()), true, true);
  }
  stop = true;
  for (auto& w : workers) w.join();
  owned.reset();
  const auto got = lines(readFile(dir / "m4.log"));
  int ticks = 0;
  for (const auto& line : got) {
    EXPECT_TRUE(isLine(line)) << line;
    ticks += line.find("[DEBUG] tick") != std::string::npos;
  }
  // Fewer ticks would mean a line lost in a move, more a line copied twice.
  EXPECT_EQ(ticks, written.load());
  for (int m = 0; m < 4; ++m) EXPECT_FALSE(fs::exists(dir / logName(m)));
}
