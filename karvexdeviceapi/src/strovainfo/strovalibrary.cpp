/*
 * Holds one set of process-wide pointers and flags that decide where log lines go and which
 * objects are deleted at shutdown. Setting a log path creates or moves a journaller owned here,
 * while one passed in by the host replaces it and is not deleted here. Loading registers the
 * logger's release in the cleanup registry, terminate runs that registry once, and unloading calls
 * terminate before freeing what was set up since.
 */
#include "strovainfo/strovalibrary.h"

#include <climits>
#include <string>

#include "kvcommon/journaller.h"
#include "kvcommon/threadpool.h"
#include "strovainfo/cleanupregistry.h"
#include "strovainfo/strovalogger.h"

namespace strova {

const char* const kLogFileName = "plenko.log";
const char* const kLogFileHeader = "Plenko 2022.1.0 / 124107 build 345";

namespace {

// Plain pointers and flags only: nothing here has a destructor that could run after the
// library's unload hook.
struct LibraryState {
  KvString* logFolder;
  Journaller* logger;
  bool ownLogging;
  ThreadPool* pool;
  bool ownsPool;
  CleanupRegistry* cleanup;
  bool terminated;
};

LibraryState g_state = {nullptr, nullptr, true, nullptr, false, nullptr, false};

void releaseLogger() {
  if (g_state.ownLogging) delete g_state.logger;
  g_state.logger = nullptr;
}

}  // namespace

Journaller* currentLogger() { return g_state.logger; }

void logLine(int level, const char* text) {
  Journaller* logger = g_state.logger;
  if (logger && logger->wouldLog(level)) logger->log(level, text);
}

void libraryLoaded() {
  if (!g_state.cleanup) g_state.cleanup = new CleanupRegistry;
  // Callbacks run in ascending order, so INT_MAX leaves the logger in place for those of lower
  // priority.
  g_state.cleanup->add(&releaseLogger, INT_MAX);
}

void libraryUnloading() {
  terminate();
  releaseLogger();
  delete g_state.logFolder;
  g_state.logFolder = nullptr;
}

void setLogPath(const KvString& folder) {
  if (!g_state.logFolder) g_state.logFolder = new KvString;
  std::string text = folder.toStdString();
  for (char& c : text)
    if (c == '\\') c = '/';
  // The file name is appended directly, so the folder must end in a slash: logs\run becomes
  // logs/run/ and the file logs/run/plenko.log. An empty folder stays empty, which leaves the bare
  // file name.
  if (!text.empty() && text.back() != '/') text += '/';
  *g_state.logFolder = KvString(text);
  if (!g_state.ownLogging) return;
  const KvString path((text + kLogFileName).c_str());
  if (g_state.logger) {
    g_state.logger->moveLogFile(path, true, true);
    return;
  }
  // The new journaller stays in a local until its header is written, so an exception leaves
  // g_state.logger null rather than pointing at a deleted object.
  Journaller* logger = new Journaller(path, true, JLL_ALERT);
  try {
    logger->setDebugLevel(JLL_FATAL, true);
    logger->writeFileHeader(KvString(kLogFileHeader));
  } catch (...) {
    delete logger;
    throw;
  }
  g_state.logger = logger;
}

void setLogger(Journaller* logger) {
  if (logger == g_state.logger) return;
  if (!logger) {
    // The host keeps its journaller; logging waits for the next log path.
    if (!g_state.ownLogging) {
      g_state.logger = nullptr;
      g_state.ownLogging = true;
    }
    return;
  }
  if (g_state.ownLogging && g_state.logger) {
    g_state.logger->redirectTo(*logger, true);
    delete g_state.logger;
  }
  g_state.logger = logger;
  g_state.ownLogging = false;
  if (logger->wouldLog(JLL_WRITE))
    logger->log(JLL_WRITE, "svSetLogger Plenko now logging to " + logger->logFileName().toStdString());
}

void setThreadPool(ThreadPool* pool) {
  if (pool == g_state.pool) return;
  if (g_state.ownsPool) delete g_state.pool;
  g_state.pool = pool;
  g_state.ownsPool = false;
}

void terminate() {
  if (g_state.terminated) return;
  // Set before the callbacks run, so one that calls terminate again returns at once instead of
  // starting a second pass.
  g_state.terminated = true;
  if (g_state.cleanup) {
    CleanupRegistry* registry = g_state.cleanup;
    g_state.cleanup = nullptr;
    registry->runAll();
    delete registry;
  }
  if (g_state.ownsPool) delete g_state.pool;
  g_state.pool = nullptr;
  g_state.ownsPool = false;
  delete g_state.logFolder;
  g_state.logFolder = nullptr;
}

bool ownLogging() { return g_state.ownLogging; }
ThreadPool* threadPool() { return g_state.pool; }
bool terminated() { return g_state.terminated; }

}  // namespace strova
