// Library-wide state: the library's own log, handing over to a host's journaller, the thread
// pool pointer and termination. One process-wide state, so one test walks through it in order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kvcommon/journaller.h"
#include "kvcommon/threadpool.h"
#include "strovainfo/strovalibrary.h"
#include "strovainfo/strovalogger.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(StrovaLibrary, LoggingStatesPoolAndTermination) {
  Journaller::setDebugSink([](const std::string&) {});
  const fs::path dir = fs::temp_directory_path() / ("strova_lib_" + std::to_string(getpid()));
  fs::create_directories(dir / "logs");
  strova::libraryLoaded();
  EXPECT_TRUE(strova::ownLogging());
  EXPECT_EQ(strova::currentLogger(), nullptr);

  // Backslashes become slashes and the default name is appended.
  strova::setLogPath(KvString((dir.string() + "\\logs").c_str()));
  const fs::path own = dir / "logs" / "plenko.log";
  ASSERT_NE(strova::currentLogger(), nullptr);
  EXPECT_EQ(strova::currentLogger()->logFileName().toStdString(), own.string());
  strova::logLine(JLL_ALERT, "first own line");
  strova::logLine(JLL_DEBUG, "below the threshold");
  ASSERT_TRUE(fs::exists(own));

  // Handing over to a host journaller copies the lines there and removes the library's file.
  Journaller host(KvString((dir / "host.log").string().c_str()), true, JLL_TRACE);
  strova::setLogger(&host);
  EXPECT_FALSE(strova::ownLogging());
  EXPECT_EQ(strova::currentLogger(), &host);
  EXPECT_FALSE(fs::exists(own));
  strova::logLine(JLL_ALERT, "second line");
  {
    const std::string text = readFile(dir / "host.log");
    EXPECT_NE(text.find("Plenko 2022.1.0 / 124107 build 345"), std::string::npos);
    EXPECT_NE(text.find("first own line"), std::string::npos);
    EXPECT_EQ(text.find("below the threshold"), std::string::npos);
    EXPECT_NE(text.find("svSetLogger Plenko now logging to"), std::string::npos);
    EXPECT_NE(text.find("second line"), std::string::npos);
  }
  // A log path while the host logs only remembers the folder.
  strova::setLogPath(KvString(dir.string().c_str()));
  EXPECT_EQ(strova::currentLogger(), &host);
  EXPECT_FALSE(fs::exists(dir / "plenko.log"));

  // Null returns to own logging, without a logger until the next path; the host's stays alive.
  strova::setLogger(nullptr);
  EXPECT_TRUE(strova::ownLogging());
  EXPECT_EQ(strova::currentLogger(), nullptr);
  host.log(JLL_ALERT, "host still usable");

  ThreadPool pool;
  strova::setThreadPool(&pool);
  EXPECT_EQ(strova::threadPool(), &pool);
  strova::setThreadPool(nullptr);
  EXPECT_EQ(strova::threadPool(), nullptr);
  strova::setThreadPool(&pool);

  strova::setLogPath(KvString(dir.string().c_str()));
  ASSERT_NE(strova::currentLogger(), nullptr);
  strova::terminate();
  EXPECT_TRUE(strova::terminated());
  EXPECT_EQ(strova::currentLogger(), nullptr);
  EXPECT_EQ(strova::threadPool(), nullptr);  // forgotten, not destroyed: the host owns it
  strova::terminate();                       // a second call does nothing
  strova::libraryUnloading();
  Journaller::setDebugSink(nullptr);
  fs::remove_all(dir);
}
