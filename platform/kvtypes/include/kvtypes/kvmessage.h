// Framed device messages (Kbus): preamble 0xFA, bus id, message id, length, data, checksum.
//
// Framing: data of up to 254 bytes has its length in byte 3 and the data from byte 4. Longer
// data (up to 65535 bytes) has 0xFF in byte 3, the length as a big-endian uint16 in bytes 4-5
// and the data from byte 6. The checksum byte is the last byte; it makes the sum of every byte
// after the preamble, itself included, 0 modulo 256. Multi-byte values in the data are big-endian.
#pragma once

#include "kvtypes/kvstring.h"

/// Message ids the system sends and the answers it expects.
enum KvKbusMessageId : int {
  KMID_Error = 0x42,
  KMID_ReqUcal = 0x90,
  KMID_UcalData = 0x91,
  KMID_StoreUcal = 0x96,
  KMID_StoreUcalAck = 0x97,
  KMID_SetGorvResults = 0xDE,
  KMID_SetGorvResultsAck = 0xDF
};

static const uint8_t KvMessage_preamble = 0xFA;
static const uint8_t KvMessage_defaultBusId = 0xFF;
static const uint8_t KvMessage_extendedLength = 0xFF;
static const KvSize KvMessage_maxStandardDataSize = 254;
static const KvSize KvMessage_maxDataSize = 65535;

struct KvMessage;

/// Makes a message of dataSize zero data bytes, bus id 0xFF, message id 0, valid checksum.
KVTYPES_API int KvMessage_constructSized(KvMessage* m, KvSize dataSize);
/// Replaces the message by count raw framed bytes, taken as they are (no checksum check).
KVTYPES_API int KvMessage_load(KvMessage* m, KvSize count, const uint8_t* bytes);
KVTYPES_API int KvMessage_copy(KvMessage* target, const KvMessage* source);
KVTYPES_API void KvMessage_destruct(KvMessage* m);

KVTYPES_API void KvMessage_setMessageId(KvMessage* m, int messageId);
KVTYPES_API int KvMessage_getMessageId(const KvMessage* m);
KVTYPES_API void KvMessage_setBusId(KvMessage* m, uint8_t busId);
KVTYPES_API uint8_t KvMessage_getBusId(const KvMessage* m);

/// Data bytes the header announces, limited to the bytes present.
KVTYPES_API KvSize KvMessage_dataSize(const KvMessage* m);
/// Changes the data size (new bytes are zero), re-framing when crossing 254 bytes.
KVTYPES_API int KvMessage_resizeData(KvMessage* m, KvSize dataSize);
/// Pointer to data byte offset; null when offset is not below the data size.
KVTYPES_API const uint8_t* KvMessage_constData(const KvMessage* m, KvSize offset);
KVTYPES_API uint8_t* KvMessage_getDataBuffer(KvMessage* m, KvSize offset);

// Setters grow the data to offset + width when needed; getters read 0 beyond the data.
KVTYPES_API int KvMessage_setDataBuffer(KvMessage* m, const uint8_t* buffer, KvSize size, KvSize offset);
KVTYPES_API int KvMessage_setDataByte(KvMessage* m, uint8_t value, KvSize offset);
KVTYPES_API int KvMessage_setDataShort(KvMessage* m, uint16_t value, KvSize offset);
KVTYPES_API int KvMessage_setDataLong(KvMessage* m, uint32_t value, KvSize offset);
KVTYPES_API int KvMessage_setDataFloat(KvMessage* m, float value, KvSize offset);
KVTYPES_API int KvMessage_setDataDouble(KvMessage* m, double value, KvSize offset);
/// Signed fixed point, 12 integer and 20 fraction bits (4 bytes).
KVTYPES_API int KvMessage_setDataF1220(KvMessage* m, double value, KvSize offset);
/// Signed fixed point, 32 fraction bits then 16 integer bits (6 bytes).
KVTYPES_API int KvMessage_setDataFP1632(KvMessage* m, double value, KvSize offset);
/// count values in the format that the low two bits of the data identifier select:
/// 0 float, 1 F1220, 2 FP1632, 3 double.
KVTYPES_API int KvMessage_setDataFPValuesById(KvMessage* m, int dataId, const double* values, KvSize offset,
                                              KvSize count);
KVTYPES_API uint8_t KvMessage_getDataByte(const KvMessage* m, KvSize offset);
KVTYPES_API uint16_t KvMessage_getDataShort(const KvMessage* m, KvSize offset);
KVTYPES_API uint32_t KvMessage_getDataLong(const KvMessage* m, KvSize offset);
KVTYPES_API float KvMessage_getDataFloat(const KvMessage* m, KvSize offset);
KVTYPES_API double KvMessage_getDataDouble(const KvMessage* m, KvSize offset);
KVTYPES_API double KvMessage_getDataF1220(const KvMessage* m, KvSize offset);
KVTYPES_API double KvMessage_getDataFP1632(const KvMessage* m, KvSize offset);

/// Checksum that the message's current bytes call for.
KVTYPES_API uint8_t KvMessage_computeChecksum(const KvMessage* m);
KVTYPES_API void KvMessage_recomputeChecksum(KvMessage* m);
/// Non-zero when the message is completely framed and its checksum is right.
KVTYPES_API int KvMessage_isChecksumOk(const KvMessage* m);
KVTYPES_API KvSize KvMessage_getTotalMessageSize(const KvMessage* m);
KVTYPES_API const uint8_t* KvMessage_getMessageStart(const KvMessage* m);

struct KvMessage {
  KvByteArray m_message;     ///< the complete framed message
  int m_messageFlag;         ///< 1 for messages built here; otherwise the library's
  uint8_t* m_checksumByte;   ///< last byte of the message, or null

  KvMessage(int msgId = 0, KvSize dataSize = 0) : m_messageFlag(1), m_checksumByte(nullptr) {
    KvMessage_constructSized(this, dataSize);
    if (!m_message.m_data) throw std::bad_alloc();
    KvMessage_setMessageId(this, msgId);
  }
  /// Message from hexadecimal text; with addChecksum one more byte is added and filled with the
  /// checksum. Characters other than hex digits count as 0; an odd last character is ignored.
  KvMessage(const KvString& hex, bool addChecksum = true) : m_messageFlag(1), m_checksumByte(nullptr) {
    const char* text = hex.c_str();
    const KvSize length = hex.length();
    const KvSize pairs = length / 2;
    const KvSize count = addChecksum ? pairs + 1 : pairs;
    KvByteArray bytes(count);
    for (KvSize i = 0; i < pairs; ++i)
      bytes[i] = static_cast<uint8_t>(16 * hexValue(text[2 * i]) + hexValue(text[2 * i + 1]));
    KvMessage_load(this, count, bytes.data());
    if (count > 0 && !m_message.m_data) throw std::bad_alloc();
    if (addChecksum) KvMessage_recomputeChecksum(this);
  }
  KvMessage(const KvMessage& other)
      : m_message(other.m_message), m_messageFlag(other.m_messageFlag), m_checksumByte(nullptr) {
    const KvSize total = KvMessage_getTotalMessageSize(this);
    if (total) m_checksumByte = m_message.data() + total - 1;
  }
  KvMessage& operator=(const KvMessage& other) {
    if (this != &other) {
      KvMessage_copy(this, &other);
      if (other.m_message.m_size && !m_message.m_data) throw std::bad_alloc();
    }
    return *this;
  }
  ~KvMessage() {
    KvMessage_destruct(this);
    KvArray_destruct(&m_message);
  }

  int messageId() const { return KvMessage_getMessageId(this); }
  KvSize dataSize() const { return KvMessage_dataSize(this); }
  const uint8_t* constData(KvSize offset = 0) const { return KvMessage_constData(this, offset); }

 private:
  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  }
};

KVTYPES_API const KvArrayDescriptor g_kvMessageArrayDescriptor;

class KvMessageArray : public KvArrayImpl<KvMessage, &g_kvMessageArrayDescriptor, KvMessageArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};
