// The simulator's log-file format (README.md describes it byte by byte).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kvtypes/kvtypes.h"

struct LogSample {
  uint16_t device = 0;  ///< index into the file's device list
  double field[3] = {0, 0, 0};
  double quaternion[4] = {1, 0, 0, 0};
  uint32_t status = 0;
  uint32_t sampleTimeFine = 0;
};

struct LogDeviceEntry {
  KvDeviceId id;
  int32_t parent = -1;  ///< index of the master or glove main unit; -1 for the main device
  uint8_t relation = 0;  ///< 0 main device, 1 child, 2 sub-device
  int32_t busId = 1;
  int32_t sampleRate = 100;
  std::vector<KvOutputConfiguration> outputs;
  std::vector<uint8_t> ucalReply;  ///< the framed calibration-record reply message
};

struct LogFileInfo {
  std::string path;
  int version = 0;  ///< format version from the magic
  std::vector<LogDeviceEntry> devices;
  long samplesOffset = 0;
  long fileSize = 0;
};

/// "KVLOG", two zero bytes and the format version. Version 1 files have no end record: they can
/// be told to be cut short only when they end partway through a record.
static const char kLogMagic[7] = {'K', 'V', 'L', 'O', 'G', 0, 0};
static const uint8_t kLogVersion = 2;
static const int kLogSampleBytes = 2 + 3 * 8 + 4 * 8 + 4 + 4;
/// The device index of the end record: a sample-sized record whose other bytes are zero, written
/// when a file is closed with every sample in it. A file of version 2 is complete only when it is
/// its last record.
static const uint16_t kLogEndRecord = 0xFFFF;

/// A load's progress as the int pair the callback carries: bytes while the sample area fits an
/// int, otherwise scaled to a total of INT_MAX. current never decreases as done grows, stays below
/// total until done == area, and equals it then.
struct LoadProgress {
  int current;
  int total;
};
LoadProgress loadProgress(uint64_t done, uint64_t area);

class LogWriter {
 public:
  /// KRV_OK or the reason: KRV_NOFILEOPEN when the file cannot be created, KRV_ERROR when its
  /// header cannot be written (the file is then closed).
  int open(const std::string& path, const std::vector<LogDeviceEntry>& devices);
  /// Adds a sample to the batch that the next flush writes. False once a write has failed; later
  /// samples are not written.
  bool write(const LogSample& s);
  /// Writes the batch with one system call. No library buffer lies between: exit() flushes stdio
  /// streams without their locks while a recorder may still write, which tore or dropped records.
  /// The file holds whole batches in order, and at most a cut last record.
  bool flush();
  /// Ends the file with its end record; false when a write, that record, or flushing the last of
  /// them failed since the file was opened (the file then has no end record: it reads as cut).
  bool close();
  ~LogWriter() { close(); }

 private:
  bool writeAll(const std::vector<uint8_t>& bytes);

  int m_fd = -1;
  std::vector<uint8_t> m_batch;
  bool m_failed = false;
};

/// Reads the header and device list of a file of either version; KRV_OK, KRV_NOFILEOPEN or
/// KRV_UNEXPECTEDMSG (bad format).
int readLogHeader(const std::string& path, LogFileInfo& info);
/// Decodes one sample record.
void decodeSample(const uint8_t* bytes, LogSample& s);
