#include "kvcommon/journaller.h"

// Writes to the process-wide debugger output (defined with the Journaller).
void journalDebugOutput(const std::string& line);

JournalThreader::Pending& JournalThreader::threadLine(uint32_t threadId) {
  karvex::ReentrantLockGuard guard(m_lock);
  // Map nodes never move, so the owner thread may use its entry after the lock is released.
  return m_lines[threadId];
}

std::string JournalThreader::line(uint32_t threadId) { return threadLine(threadId).line; }

int32_t JournalThreader::level(uint32_t threadId) { return threadLine(threadId).level; }

int32_t JournalThreader::setLevel(uint32_t threadId, int32_t level) {
  Pending& pending = threadLine(threadId);
  const int32_t previous = pending.level;
  pending.level = level;
  return previous;
}

void JournalThreader::writeLine(uint32_t threadId, JournalFile* file) {
  Pending& pending = threadLine(threadId);
  if (pending.line.empty()) return;
  if (file)
    file->write(pending.line);
  else
    journalDebugOutput(pending.line);
  pending.line.clear();
}
