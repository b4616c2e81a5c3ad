/*
 * Gives locked access to each thread's unfinished log line and its level. The public calls take
 * the journal lock and then use threadLineLocked(), so code that already holds the lock must call
 * that one directly.
 */
#include "journallock.h"
#include "kvcommon/journaller.h"

JournalThreader::Pending& JournalThreader::threadLine(uint32_t threadId) {
  std::lock_guard<std::mutex> guard(journalLock());
  // Map nodes never move, so the owner thread may use its entry after the lock is released.
  return threadLineLocked(threadId);
}

std::string JournalThreader::line(uint32_t threadId) {
  std::lock_guard<std::mutex> guard(journalLock());
  return threadLineLocked(threadId).line;
}

int32_t JournalThreader::level(uint32_t threadId) {
  std::lock_guard<std::mutex> guard(journalLock());
  return threadLineLocked(threadId).level;
}

int32_t JournalThreader::setLevel(uint32_t threadId, int32_t level) {
  std::lock_guard<std::mutex> guard(journalLock());
  Pending& pending = threadLineLocked(threadId);
  // The old level is returned so that a caller can put it back afterwards.
  const int32_t previous = pending.level;
  pending.level = level;
  return previous;
}

void JournalThreader::writeLine(uint32_t threadId, JournalFile* file) {
  std::lock_guard<std::mutex> guard(journalLock());
  Pending& pending = threadLineLocked(threadId);
  if (pending.line.empty()) return;
  // No level is checked here; without a file the line goes to the debugger output, and either way
  // it is cleared.
  if (file)
    file->write(pending.line);
  else
    journalDebugOutputLocked(pending.line);
  pending.line.clear();
}
