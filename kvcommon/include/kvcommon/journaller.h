// The file logger: time-stamped lines per thread at six levels, to a log file and to the debugger
// output (a replaceable sink, standard error unless replaced).
//
// One process-wide lock guards every journaller's pending lines and file, and the debugger output:
// it is held while a line is written or a file swapped, so no line lands in a file that has been
// copied away. A child forked at any moment finds it free (the fork's prepare step takes it), every
// journaller between two lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kvtypes/kvfile.h"
#include "kvtypes/kvstring.h"

enum JournalLevel {
  JLL_TRACE = 0,
  JLL_DEBUG = 1,
  JLL_ALERT = 2,
  JLL_ERROR = 3,
  JLL_FATAL = 4,
  JLL_WRITE = 5
};

/// One log file; several journallers may share it.
class JournalFile {
 public:
  /// A bare file name (no ":", "/" or "\") is taken relative to the current directory. The file is
  /// appended to, or created empty when purge is set or it cannot be opened for appending.
  JournalFile(const KvString& name, bool purge);
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;
  /// Flushes and closes; errors are ignored.
  ~JournalFile();

  bool isOpen() const { return KvFile_isOpen(&m_file) == KRV_OK; }
  const KvString& name() const { return m_name; }
  /// Writes text in one piece; nothing when the file is not open.
  void write(const std::string& text);
  void flush();
  /// The whole content from the start (after flushing what is buffered).
  std::string readAll();

  /// The name a JournalFile opened under name would carry.
  static std::string absoluteName(const std::string& name);

 private:
  uint32_t m_marker;
  KvString m_name;
  KvFile m_file;
};

/// Per-thread pending lines, under the journallers' lock.
class JournalThreader {
 public:
  struct Pending {
    std::string line;
    int32_t level = JLL_WRITE;
  };

  /// The thread's pending line, created empty at level WRITE on first use. The reference stays
  /// valid; only its own thread may use it.
  Pending& threadLine(uint32_t threadId);
  std::string line(uint32_t threadId);
  int32_t level(uint32_t threadId);
  /// Returns the previous level.
  int32_t setLevel(uint32_t threadId, int32_t level);
  /// Writes a non-empty pending line to file, or to the debugger output when file is null, and
  /// empties it.
  void writeLine(uint32_t threadId, JournalFile* file);

 private:
  friend class Journaller;
  Pending& threadLineLocked(uint32_t threadId) { return m_lines[threadId]; }
  std::map<uint32_t, Pending> m_lines;
};

class Journaller {
 public:
  typedef std::function<void(const std::string& line)> DebugSink;

  /// Logs to fileName at and above level, to the debugger output at and above level as well.
  Journaller(const KvString& fileName, bool purge, int32_t level);
  Journaller(const Journaller&) = delete;
  Journaller& operator=(const Journaller&) = delete;
  ~Journaller();

  /// One line: time, thread id, tag, level tag, text.
  void log(int32_t level, const char* text);
  void log(int32_t level, const std::string& text) { log(level, text.c_str()); }
  /// True when a line at level goes anywhere; test it before building an expensive message.
  bool wouldLog(int32_t level) const { return level >= m_logLevel.load() || level >= m_debugLevel.load(); }

  KvString logFileName() const;
  /// Continues the log in newName, copying the lines logged so far (or writing the header when
  /// there are none); with deleteOld the previous file is removed. A file that cannot be opened
  /// leaves the log where it is and says so there.
  void moveLogFile(const KvString& newName, bool purge, bool deleteOld);
  /// Copies this log into other's file and logs into that file from now on.
  void redirectTo(Journaller& other, bool deleteOld);
  void writeFileHeader(const KvString& header);
  void setDebugLevel(int32_t level, bool announce);

  void setLogLevel(int32_t level) { m_logLevel.store(level); }
  int32_t logLevel() const { return m_logLevel.load(); }
  int32_t debugLevel() const { return m_debugLevel.load(); }
  /// Lines at this level or above flush the file.
  void setFlushLevel(int32_t level) { m_flushLevel.store(level); }
  int32_t flushLevel() const { return m_flushLevel.load(); }
  void setTag(const std::string& tag);
  /// Local date and time in place of seconds since the epoch.
  void setLocalTime(bool local) { m_localTime.store(local); }

  /// "[TRACE] " ... "[WRITE] "; empty for other levels.
  static const char* levelTag(int32_t level);
  /// "%10lld.%03d " of a time in milliseconds since the epoch.
  static std::string timeStampText(int64_t msTime);
  /// Local date and time with milliseconds, "YYYY-MM-DD hh:mm:ss.mmm".
  static std::string localTimeText(int64_t msTime);
  /// Replaces the process-wide debugger output; an empty sink restores standard error.
  static void setDebugSink(DebugSink sink);

 private:
  void append(JournalThreader::Pending& pending, const std::string& piece, JournalFile* file);
  void flushPending(JournalThreader::Pending& pending, JournalFile* file);
  std::shared_ptr<JournalFile> currentFile() const;

  std::shared_ptr<JournalFile> m_file;
  std::string m_tag;
  std::string m_header;
  std::atomic<int32_t> m_logLevel;
  std::atomic<int32_t> m_debugLevel;
  std::atomic<int32_t> m_flushLevel;
  std::shared_ptr<JournalThreader> m_threader;
  std::atomic<bool> m_localTime;
};
