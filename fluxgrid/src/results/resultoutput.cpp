// The result as text, as the device message that stores it, and writing that message to a file
// or to the device.
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>

#include "fluxgrid/filterprofiles.h"
#include "fluxgrid/kvgorv.h"
#include "fluxgrid/scramble.h"

namespace {

const int kAckTimeoutMs = 1500;
const int kResultBytes = 48;  // nine floats of D, three of o

// step is the distance in doubles between successive values. %g keeps six significant digits, so
// the text is for reading and does not restore the exact values.
void appendValues(std::string& text, const double* values, KvSize count, KvSize step) {
  char buf[64];
  for (KvSize i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, "%g", values[i * step]);
    if (i) text += ", ";
    text += buf;
  }
}

}  // namespace

// Rows after the first start on a new line with a tab: a 2 x 2 matrix of 1 to 4 reads M<2,2>(1, 2,
// line break, tab, 3, 4).
std::string gorvMatrixText(const KvMatrix& m) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "M<%llu,%llu>(", static_cast<unsigned long long>(m.rows()),
                static_cast<unsigned long long>(m.cols()));
  std::string text = buf;
  for (KvSize i = 0; i < m.rows(); ++i) {
    // Without columns there is no element (i, 0) whose address could be taken below.
    if (m.cols() == 0) continue;
    if (i) text += "\t";
    appendValues(text, &m(i, 0), m.cols(), 1);
    if (i + 1 < m.rows()) text += "\n";
  }
  return text + ")";
}

std::string gorvVectorText(const KvVector& v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "V<%llu>(", static_cast<unsigned long long>(v.m_size));
  std::string text = buf;
  appendValues(text, v.m_data, v.m_size, 1);
  return text + ")";
}

// Sub-devices count from 1: 5 gives channel 5, 12 gives 18. Numbers outside 1 to 12 give 0, the
// same channel as sub-device 1.
int gloveResultChannel(int subDevice) {
  static const int channels[12] = {0, 1, 2, 3, 5, 6, 9, 10, 13, 14, 17, 18};
  return subDevice >= 1 && subDevice <= 12 ? channels[subDevice - 1] : 0;
}

// The text is built completely inside the callback and returned by value, so no pointer into the
// record outlives readRecord.
std::string KvGorv::resultText(const KvDeviceId& id) const {
  return readRecord(id, [](const GorvInfo* record) -> std::string {
    if (!record) return "Unknown device";
    if (!record->hasResults) return "No results (yet)";
    KvString idText;
    KvDeviceId_toString(&record->deviceId, &idText);
    return "GORV results for device " + idText.toStdString() + "\n" + "D: " + gorvMatrixText(record->results.softIron) +
           "\n" + "o: " + gorvVectorText(record->results.hardIron) + "\n";
  });
}

// Data layout: one leading byte, or two for a glove (the second is the channel), then D and o as
// singles. That makes 49 or 50 data bytes. The caller must keep the record from changing
// meanwhile; resultMessage does so with the records' lock.
KvMessage KvGorv::buildResultMessage(const GorvInfo& record, uint8_t busId) {
  const bool glove = KvDeviceId_isGlove(&record.deviceId) != 0;
  const KvSize c = glove ? 2 : 1;
  KvMessage m(KMID_SetGorvResults, kResultBytes + c);
  KvMessage_setBusId(&m, busId);
  KvMessage_setDataByte(&m, glove ? 4 : 2, 0);
  if (glove) KvMessage_setDataByte(&m, static_cast<uint8_t>(gloveResultChannel(record.deviceId.m_subDevice) & 0xFF), 1);
  const KvMatrix& d = record.results.softIron;
  const KvVector& o = record.results.hardIron;
  KvSize at = c;
  // D goes out column by column, so row is the inner loop. For a glove, d(1, 0) is at byte 6 and o
  // starts at 2 + 36 = 38. Entries that the matrix or vector lacks are sent as 0.
  for (KvSize col = 0; col < 3; ++col)
    for (KvSize row = 0; row < 3; ++row, at += 4) {
      const double value = (row < d.rows() && col < d.cols()) ? d(row, col) : 0.0;
      KvMessage_setDataFloat(&m, static_cast<float>(value), at);
    }
  for (KvSize i = 0; i < 3; ++i, at += 4)
    KvMessage_setDataFloat(&m, static_cast<float>(i < o.m_size ? o.m_data[i] : 0.0), at);
  uint8_t scrambled[kResultBytes];
  // Only the 48 value bytes are scrambled, the leading bytes stay as written. This has to follow
  // the last value and precede the checksum, which must cover the bytes as they are sent.
  karvex::scrambleBytes(KvMessage_constData(&m, c), scrambled, kResultBytes, 0);
  KvMessage_setDataBuffer(&m, scrambled, kResultBytes, c);
  KvMessage_recomputeChecksum(&m);
  return m;
}

// Fills message and returns true, or leaves it untouched and returns false when the record has no
// results. Check and copy share one lock, so they see the same state of the record as long as
// writers take that lock too.
bool KvGorv::resultMessage(const GorvInfo& record, KvMessage& message) const {
  // The bus is asked before the lock: no device-API call under it.
  const uint8_t busId = record.device ? static_cast<uint8_t>(KvDevice_busId(record.device) & 0xFF) : 0;
  std::lock_guard<std::recursive_mutex> guard(recordsMutex);
  if (!record.hasResults) return false;
  message = buildResultMessage(record, busId);
  return true;
}

// The message is built before the file is opened: opening with "wb" empties an existing file,
// which must not happen when there is no result to write.
int KvGorv::writeResultToFile(const KvDeviceId& id, const KvString& path) {
  const GorvInfo* record = recordFor(id);
  KvMessage message;
  if (!record || !resultMessage(*record, message)) return 0;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  const KvSize size = KvMessage_getTotalMessageSize(&message);
  const bool written = std::fwrite(KvMessage_getMessageStart(&message), 1, size, file) == size;
  // A file that could not be flushed is not a written result.
  const bool closed = std::fclose(file) == 0;
  return written && closed ? 1 : 0;
}

// Ids and paths are paired by index; lists of different length are refused before anything is
// written. One failure does not stop the remaining files, but makes the return value 0.
int KvGorv::writeResultToFile(const KvDeviceIdArray& ids, const KvStringArray& paths) {
  if (ids.size() != paths.size()) return 0;
  bool all = true;
  for (KvSize i = 0; i < ids.size(); ++i)
    if (!writeResultToFile(ids[i], paths[i])) all = false;
  return all ? 1 : 0;
}

// Succeeds only if a reply came and it is the acknowledgement for this message; only then is the
// record marked. Both callers switch the master to configuration first.
bool KvGorv::sendResult(GorvInfo& record, const KvMessage& message) {
  KvMessage reply;
  const bool ok = KvDevice_sendCustomMessage(record.device, &message, 1, &reply, kAckTimeoutMs) != 0 &&
                  reply.messageId() == KMID_SetGorvResultsAck;
  if (ok) record.nothingToRestore = 1;
  return ok;
}

int KvGorv::writeResultToWyr(const KvDeviceId& id) {
  GorvInfo* record = recordFor(id);
  KvMessage message;
  if (!record || !record->device || !resultMessage(*record, message)) return 0;
  KvDevice* master = KvDevice_master(record->device);
  // Has to be read before gotoConfig, which ends measuring. The earlier checks come before the
  // switch, so a refused call leaves the device's mode alone.
  const bool wasMeasuring = KvDevice_isMeasuring(master) != 0;
  KvDevice_gotoConfig(master);
  const bool ok = sendResult(*record, message);
  if (wasMeasuring) KvDevice_gotoMeasurement(master);
  return ok ? 1 : 0;
}

int KvGorv::writeResultToWyr(const KvDeviceIdArray& ids) {
  // One switch to configuration per master, back to measurement in id order afterwards.
  std::map<KvDeviceId, std::pair<KvDevice*, bool>, DeviceIdLess> masters;
  bool all = true;
  for (const KvDeviceId& id : ids) {
    GorvInfo* record = recordFor(id);
    if (!record || !record->device) {
      all = false;
      continue;
    }
    KvDevice* master = KvDevice_master(record->device);
    KvDeviceId masterId;
    KvDevice_deviceId(master, &masterId);
    // Only the first record of a master asks for its state. By the second one the master is
    // already in configuration, and asking again would lose the fact that it had been measuring.
    if (masters.find(masterId) == masters.end()) {
      masters[masterId] = std::make_pair(master, KvDevice_isMeasuring(master) != 0);
      KvDevice_gotoConfig(master);
    }
    KvMessage message;
    if (!resultMessage(*record, message) || !sendResult(*record, message)) all = false;
  }
  // Reached after failures too, so a failed send does not keep a master from returning to
  // measurement.
  for (const auto& entry : masters)
    if (entry.second.second) KvDevice_gotoMeasurement(entry.second.first);
  return all ? 1 : 0;
}
