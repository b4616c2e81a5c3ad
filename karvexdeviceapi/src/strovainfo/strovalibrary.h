// Library-wide state of strova64: log folder, current logger, thread pool, cleanup registry.
// The host calls the library-wide functions from one thread, so none of this is locked.
#pragma once

#include "kvtypes/kvstring.h"

class Journaller;
class ThreadPool;

namespace strova {

extern const char* const kLogFileName;    ///< "plenko.log"
extern const char* const kLogFileHeader;  ///< written at the top of the library's own log

void libraryLoaded();
/// Runs svTerminate's work, then releases anything set up after it.
void libraryUnloading();

void setLogPath(const KvString& folder);
void setLogger(Journaller* logger);
void setThreadPool(ThreadPool* pool);
void terminate();

// For tests: what the library holds now.
bool ownLogging();
ThreadPool* threadPool();
bool terminated();

}  // namespace strova
