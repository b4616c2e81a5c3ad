// The lock of every journaller and of the debugger output (see journaller.h).
#pragma once

#include <mutex>
#include <string>

std::mutex& journalLock();
/// Writes to the process-wide debugger output; the caller holds journalLock().
void journalDebugOutputLocked(const std::string& line);
