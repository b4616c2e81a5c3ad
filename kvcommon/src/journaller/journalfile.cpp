/*
 * Keeps one log file open for writing under a name fixed at construction, and reads it back
 * through a second handle on request. It takes no lock itself.
 */
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kvcommon/journaller.h"

std::string JournalFile::absoluteName(const std::string& name) {
  // A bare name is tied to the current directory here, once, so a later chdir does not change
  // which file is meant.
  if (name.find_first_of(":/\\") != std::string::npos) return name;
  char cwd[4096];
  if (!getcwd(cwd, sizeof(cwd))) return name;
  return std::string(cwd) + "/" + name;
}

JournalFile::JournalFile(const KvString& name, bool purge)
    : m_marker(1), m_name(absoluteName(name.toStdString())) {
  if (purge || KvFile_reopen(&m_file, m_name.c_str(), "a") != KRV_OK) KvFile_reopen(&m_file, m_name.c_str(), "w");
}

JournalFile::~JournalFile() {
  KvFile_flush(&m_file);
  KvFile_close(&m_file);
}

void JournalFile::write(const std::string& text) {
  if (isOpen() && !text.empty()) KvFile_write(&m_file, text.data(), 1, text.size());
}

void JournalFile::flush() { KvFile_flush(&m_file); }

std::string JournalFile::readAll() {
  // Buffered text must reach the file first, or the second handle would miss it.
  flush();
  std::string content;
  FILE* in = std::fopen(m_name.c_str(), "rb");
  if (!in) return content;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), in)) > 0) content.append(buffer, n);
  std::fclose(in);
  return content;
}
