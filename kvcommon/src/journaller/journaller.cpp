/*
 * Formats log lines and sends them to a journal file and to the debugger output, each filtered by
 * its own level. log() builds a line in the calling thread's pending entry, and the closing
 * newline makes append() pass it to flushPending(). One lock guards the current file, the pending
 * lines, the tag, the header and the sink. It is not recursive, so functions that take it must be
 * called with it released. moveLogFile() and redirectTo() swap the file under that lock and carry
 * the old content along.
 */
#include "kvcommon/journaller.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "journallock.h"
#include "kvtypes/kvtime.h"

namespace {

// Never destroyed: library threads and pool tasks log while the process exits.
struct Shared {
  std::mutex lock;
  Journaller::DebugSink sink;  // empty: standard error
};
Shared& shared() {
  static Shared* const s = [] {
    Shared* made = new Shared;
    // The fork rule (see journaller.h). Each copy of this library in a process registers its own
    // handlers, so they name this copy's lock, never journalLock(): that one may be another copy's.
    pthread_atfork([] { shared().lock.lock(); }, [] { shared().lock.unlock(); }, [] { shared().lock.unlock(); });
    return made;
  }();
  return *s;
}
// Forces the shared state into being during static initialisation, so the fork handlers do not
// wait for the first log call to be registered.
[[maybe_unused]] const bool g_forkRuleAtLoad = (shared(), true);

uint32_t currentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

std::string slashed(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace

std::mutex& journalLock() { return shared().lock; }

void journalDebugOutputLocked(const std::string& line) {
  const Shared& s = shared();
  // The sink runs with the lock held: one that logs or calls setDebugSink() would deadlock.
  if (s.sink) {
    s.sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void Journaller::setDebugSink(DebugSink sink) {
  std::lock_guard<std::mutex> guard(journalLock());
  shared().sink = std::move(sink);
}

const char* Journaller::levelTag(int32_t level) {
  static const char* const tags[] = {"[TRACE] ", "[DEBUG] ", "[ALERT] ", "[ERROR] ", "[FATAL] ", "[WRITE] "};
  // The level itself is the index, so the order of the tags must follow the JLL_ values.
  return level >= JLL_TRACE && level <= JLL_WRITE ? tags[level] : "";
}

std::string Journaller::timeStampText(int64_t msTime) {
  char text[48];
  lldiv_t parts = std::lldiv(msTime, 1000);
  // lldiv truncates toward zero, so a time before the epoch is shifted to keep the milliseconds in
  // 0..999: -1 gives 0 and -1, which become -1 and 999.
  if (parts.rem < 0) {
    parts.quot -= 1;
    parts.rem += 1000;
  }
  std::snprintf(text, sizeof(text), "%10lld.%03d ", parts.quot, static_cast<int>(parts.rem));
  return text;
}

std::string Journaller::localTimeText(int64_t msTime) {
  const std::time_t seconds = static_cast<std::time_t>(msTime / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof(text) - n, ".%03d", static_cast<int>(msTime % 1000));
  return text;
}

Journaller::Journaller(const KvString& fileName, bool purge, int32_t level)
    : m_file(std::make_shared<JournalFile>(fileName, purge)),
      m_logLevel(level),
      m_debugLevel(level),
      m_flushLevel(JLL_ALERT),
      m_threader(std::make_shared<JournalThreader>()),
      m_localTime(false) {}

Journaller::~Journaller() = default;

// The returned pointer shares ownership, so the file object outlives a concurrent switch to
// another one for as long as the caller holds it.
std::shared_ptr<JournalFile> Journaller::currentFile() const {
  std::lock_guard<std::mutex> guard(journalLock());
  return m_file;
}

KvString Journaller::logFileName() const {
  std::shared_ptr<JournalFile> file = currentFile();
  return file ? file->name() : KvString();
}

void Journaller::setTag(const std::string& tag) {
  std::lock_guard<std::mutex> guard(journalLock());
  m_tag = tag;
}

// The caller holds the lock. The line is cleared even when neither level lets it through, so a
// filtered line cannot leak into the next one.
void Journaller::flushPending(JournalThreader::Pending& pending, JournalFile* file) {
  if (pending.line.empty()) return;
  if (pending.level >= m_logLevel.load() && file) file->write(pending.line);
  if (pending.level >= m_debugLevel.load()) journalDebugOutputLocked(pending.line);
  pending.line.clear();
}

void Journaller::append(JournalThreader::Pending& pending, const std::string& piece, JournalFile* file) {
  pending.line += piece;
  // Only the last character is tested: a line break inside a piece does not split it.
  if (!pending.line.empty() && (pending.line.back() == '\n' || pending.line.back() == '\r'))
    flushPending(pending, file);
}

void Journaller::log(int32_t level, const char* text) {
  if (!wouldLog(level)) return;
  const uint32_t thread = currentThreadId();
  const int64_t now = KvTimeStamp_nowMs();
  // The stamp and the id are made before the lock is taken, which keeps the locked part short.
  const std::string stamp = m_localTime.load() ? localTimeText(now) : timeStampText(now);
  char id[24];
  // The id is padded to four hexadecimal digits but never cut: 26 prints as <001A>, 74565 as
  // <12345>.
  std::snprintf(id, sizeof(id), "<%04X> ", thread);

  std::lock_guard<std::mutex> guard(journalLock());
  // The lock is held from here to the final newline, so the file and the tag cannot change in the
  // middle of a line.
  JournalThreader::Pending& pending = m_threader->threadLineLocked(thread);
  pending.level = level;
  JournalFile* file = m_file.get();
  append(pending, stamp, file);
  append(pending, id, file);
  if (!m_tag.empty()) append(pending, m_tag, file);
  append(pending, levelTag(level), file);
  append(pending, text ? text : "", file);
  append(pending, "\n", file);
  if (level >= m_flushLevel.load() && file) file->flush();
}

void Journaller::moveLogFile(const KvString& newName, bool purge, bool deleteOld) {
  const std::string target = newName.toStdString();
  std::shared_ptr<JournalFile> old = currentFile();
  // Compared as the file would be named, so a relative spelling of the current file is no move
  // (opening it with purge would wipe the log before it is copied).
  if (old && slashed(old->name().toStdString()) == slashed(JournalFile::absoluteName(target))) return;

  // The new file is opened before anything is switched; if that fails, logging goes on in the old
  // one.
  auto fresh = std::make_shared<JournalFile>(newName, purge);
  if (!fresh->isOpen()) {
    if (wouldLog(JLL_ERROR)) log(JLL_ERROR, "Journaller::moveLogFile Could not switch to new log location " + target);
    return;
  }
  std::string oldName;
  if (old && old->isOpen()) {
    oldName = old->name().toStdString();
    // Logged while the old file is still current, so the notice is copied to the new file with the
    // rest. It must come before the locked block, since log() takes the lock itself.
    if (wouldLog(JLL_WRITE)) log(JLL_WRITE, "Journaller::moveLogFile Switching to file " + target);
  }
  std::string content;
  std::string header;
  {
    std::lock_guard<std::mutex> guard(journalLock());
    // Reading, switching and copying happen under one lock: a line logged between them would
    // otherwise be left behind in the old file.
    if (!oldName.empty()) content = m_file->readAll();
    m_file = fresh;
    fresh->write(content);
    header = m_header;
  }
  // Copied content makes a new header needless. With nothing copied, the stored header is written
  // again, outside the block because writeFileHeader() locks.
  if (content.empty()) writeFileHeader(header);
  // Gives up this function's hold on the old file before its name is removed.
  old.reset();
  if (deleteOld && !oldName.empty()) std::remove(oldName.c_str());
}

void Journaller::redirectTo(Journaller& other, bool deleteOld) {
  if (&other == this) return;
  // Fetched before the lock below, because currentFile() takes the same lock.
  std::shared_ptr<JournalFile> theirs = other.currentFile();
  std::string oldName;
  {
    std::lock_guard<std::mutex> guard(journalLock());
    if (!theirs || !m_file || slashed(m_file->name().toStdString()) == slashed(theirs->name().toStdString())) return;
    oldName = m_file->name().toStdString();
    theirs->write(m_file->readAll());
    theirs->flush();
    // From here both journallers share one file object, which stays alive until the last of them
    // lets go.
    m_file = theirs;
  }
  // Only a log that now lives on in the other file may go.
  if (deleteOld && theirs->isOpen()) std::remove(oldName.c_str());
}

void Journaller::writeFileHeader(const KvString& header) {
  {
    std::lock_guard<std::mutex> guard(journalLock());
    // Stored even when the level suppresses the line, so that moveLogFile() can repeat it later.
    // The lock is released before logFileName() and log(), which each take it.
    m_header = header.toStdString();
  }
  if (!wouldLog(JLL_WRITE)) return;
  std::string text = "Journaller::writeFileHeader Journaller logging to " + logFileName().toStdString();
  if (!header.empty()) text += " for " + header.toStdString();
  text += " on " + localTimeText(KvTimeStamp_nowMs());
  log(JLL_WRITE, text);
}

void Journaller::setDebugLevel(int32_t level, bool announce) {
  // Stored first, so the announcement is already filtered by the new level.
  m_debugLevel.store(level);
  if (announce && wouldLog(JLL_WRITE))
    log(JLL_WRITE, std::string("Journaller::setDebugLevel Debugger output log level set to ") + levelTag(level));
}
