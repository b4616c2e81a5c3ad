/*
 * Writes and reads back the sample log: a header describing a tree of devices, then fixed-size
 * sample records, then an end record. On the writing side, open puts the header on disk at once,
 * write only gathers records in m_batch, and flush or close sends them out. On the reading side,
 * readLogHeader checks the header and notes where the samples begin, and decodeSample unpacks one
 * record from raw bytes. Both sides spell out the same field order by hand, so a change to one
 * needs the same change in the other.
 */
#include "logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

void put(std::vector<uint8_t>& out, const void* p, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, p, n);
}
// Callers name T explicitly, because it fixes the width on disk: a size() written as uint32_t
// takes four bytes whatever size_t is.
template <typename T>
void putLE(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));  // the platform is little-endian, as the format
  put(out, b, sizeof(T));
}

class Reader {
 public:
  explicit Reader(FILE* f) : m_file(f) {}
  // A short read counts as failure. Zero bytes succeed without touching the file, which an empty
  // calibration reply relies on.
  bool read(void* p, size_t n) { return n == 0 || std::fread(p, 1, n, m_file) == n; }
  template <typename T>
  bool get(T& v) {
    return read(&v, sizeof(T));
  }

 private:
  FILE* m_file;
};

}  // namespace

int LogWriter::open(const std::string& path, const std::vector<LogDeviceEntry>& devices) {
  // Ends a file still open from an earlier call, which also clears m_batch and m_failed for the
  // new one.
  close();
  m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (m_fd < 0) return KRV_NOFILEOPEN;
  std::vector<uint8_t> out;
  put(out, kLogMagic, sizeof kLogMagic);
  putLE<uint8_t>(out, kLogVersion);
  putLE<uint32_t>(out, static_cast<uint32_t>(devices.size()));
  for (const LogDeviceEntry& d : devices) {
    putLE<uint64_t>(out, d.id.m_deviceId);
    put(out, d.id.m_productCode, sizeof d.id.m_productCode);
    putLE<uint32_t>(out, d.id.m_productVariant);
    putLE<uint16_t>(out, d.id.m_hardwareVersion);
    putLE<uint16_t>(out, d.id.m_subDevice);
    putLE<int32_t>(out, d.parent);
    putLE<uint8_t>(out, d.relation);
    putLE<int32_t>(out, d.busId);
    putLE<int32_t>(out, d.sampleRate);
    putLE<uint32_t>(out, static_cast<uint32_t>(d.outputs.size()));
    for (const KvOutputConfiguration& o : d.outputs) {
      putLE<uint16_t>(out, o.m_dataIdentifier);
      putLE<uint16_t>(out, o.m_frequency);
    }
    putLE<uint32_t>(out, static_cast<uint32_t>(d.ucalReply.size()));
    put(out, d.ucalReply.data(), d.ucalReply.size());
  }
  // Written at once: a file that cannot take even its header fails here, not at the end.
  if (!writeAll(out)) {
    close();
    return KRV_ERROR;
  }
  return KRV_OK;
}

bool LogWriter::writeAll(const std::vector<uint8_t>& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
    // A signal before any byte was written is no error. A partial write just advances done: if 60
    // of 100 bytes are taken, the next call offers the 40 from offset 60.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// True means queued, not stored; a disk error shows up only in flush or close.
bool LogWriter::write(const LogSample& s) {
  if (m_fd < 0 || m_failed) return false;
  putLE<uint16_t>(m_batch, s.device);
  for (double v : s.field) putLE<double>(m_batch, v);
  for (double v : s.quaternion) putLE<double>(m_batch, v);
  putLE<uint32_t>(m_batch, s.status);
  putLE<uint32_t>(m_batch, s.sampleTimeFine);
  return true;
}

bool LogWriter::flush() {
  if (m_fd < 0 || m_failed) return false;
  // The failure sticks until close, so no later record can follow a gap in the file.
  if (!writeAll(m_batch)) m_failed = true;
  m_batch.clear();
  return !m_failed;
}

bool LogWriter::close() {
  if (m_fd < 0) return true;
  // After a failed write the file stays without its end record, so a reader sees that it is cut.
  if (flush()) {
    // The end record is as long as a sample and carries kLogEndRecord, low byte first, where a
    // sample has its device number; the rest is zero.
    const uint8_t end[kLogSampleBytes] = {static_cast<uint8_t>(kLogEndRecord & 0xFF),
                                          static_cast<uint8_t>(kLogEndRecord >> 8)};
    m_batch.assign(end, end + sizeof end);
    flush();
  }
  const bool closed = ::close(m_fd) == 0;
  m_fd = -1;
  m_batch.clear();
  const bool written = closed && !m_failed;
  m_failed = false;
  return written;
}

int readLogHeader(const std::string& path, LogFileInfo& info) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return KRV_NOFILEOPEN;
  info = LogFileInfo();
  info.path = path;
  Reader r(f);
  char magic[sizeof kLogMagic];
  uint8_t version = 0;
  uint32_t count = 0;
  bool ok = r.read(magic, sizeof magic) && std::memcmp(magic, kLogMagic, sizeof magic) == 0 && r.get(version) &&
            version >= 1 && version <= kLogVersion && r.get(count) && count < 4096;
  info.version = version;
  for (uint32_t i = 0; ok && i < count; ++i) {
    LogDeviceEntry d;
    uint32_t outputs = 0, replySize = 0;
    ok = r.get(d.id.m_deviceId) && r.read(d.id.m_productCode, sizeof d.id.m_productCode) &&
         r.get(d.id.m_productVariant) && r.get(d.id.m_hardwareVersion) && r.get(d.id.m_subDevice) &&
         r.get(d.parent) && r.get(d.relation) && r.get(d.busId) && r.get(d.sampleRate) && r.get(outputs) &&
         outputs < 256;
    // Forces termination, since the bytes come straight from the file.
    d.id.m_productCode[sizeof d.id.m_productCode - 1] = 0;
    for (uint32_t k = 0; ok && k < outputs; ++k) {
      KvOutputConfiguration o;
      ok = r.get(o.m_dataIdentifier) && r.get(o.m_frequency);
      d.outputs.push_back(o);
    }
    // The size is bounded before the resize, so a damaged file cannot demand a huge allocation.
    ok = ok && r.get(replySize) && replySize <= 70000;
    if (ok) {
      d.ucalReply.resize(replySize);
      ok = r.read(d.ucalReply.data(), replySize);
    }
    // A parent must come before its dependants; anything else is not a file of ours.
    ok = ok && d.parent < static_cast<int32_t>(i) && (d.parent >= 0) == (d.relation != 0);
    if (ok) info.devices.push_back(d);
  }
  if (ok && info.devices.empty()) ok = false;
  if (ok) {
    // The position just past the last entry is where samples start; it must be taken before the
    // seek to the end moves it.
    info.samplesOffset = std::ftell(f);
    std::fseek(f, 0, SEEK_END);
    info.fileSize = std::ftell(f);
  }
  std::fclose(f);
  return ok ? KRV_OK : KRV_UNEXPECTEDMSG;
}

// Scales byte counts to int range. With area 6000000000 and done 3000000000, total is 2147483647
// and current 1073741823; small areas pass through unchanged, and an empty one gives 0 of 0.
LoadProgress loadProgress(uint64_t done, uint64_t area) {
  const uint64_t total = std::min<uint64_t>(area, INT_MAX);
  done = std::min(done, area);
  // done x total / area, rounded down: exact, as the product needs up to 94 bits.
  __extension__ typedef unsigned __int128 Wide;
  const uint64_t current = area == 0 ? 0 : static_cast<uint64_t>(Wide(done) * total / area);
  return {static_cast<int>(current), static_cast<int>(total)};
}

// The caller provides at least 66 bytes: 2 + 24 + 32 + 4 + 4, in the order LogWriter::write queues
// them. Copying with memcpy matters because the doubles start at offset 2, unaligned.
void decodeSample(const uint8_t* b, LogSample& s) {
  std::memcpy(&s.device, b, 2);
  std::memcpy(s.field, b + 2, 24);
  std::memcpy(s.quaternion, b + 26, 32);
  std::memcpy(&s.status, b + 58, 4);
  std::memcpy(&s.sampleTimeFine, b + 62, 4);
}
