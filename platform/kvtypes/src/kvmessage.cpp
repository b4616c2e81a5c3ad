// Framed device messages. See kvmessage.h for the framing.
#include "kvtypes/kvmessage.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {

// Bytes 0 to 3 hold the preamble, bus id, message id and length; the extended form adds a two-byte
// length at 4 and 5. Neither constant counts the checksum byte behind the data.
const KvSize kStandardHeader = 4;
const KvSize kExtendedHeader = 6;

uint8_t* bytes(KvMessage* m) { return m->m_message.data(); }
const uint8_t* bytes(const KvMessage* m) { return m->m_message.data(); }
KvSize total(const KvMessage* m) { return m->m_message.m_data ? m->m_message.m_size : 0; }

// A frame too short to have byte 3 is reported as standard, so callers must still compare total()
// with the result before reading header bytes.
KvSize headerSize(const KvMessage* m) {
  return total(m) > 3 && bytes(m)[3] == KvMessage_extendedLength ? kExtendedHeader : kStandardHeader;
}

// A record made by C code may still lack its element type.
void ensureDescriptor(KvMessage* m) {
  if (!m->m_message.m_descriptor) KvArray_construct(&m->m_message, &g_kvByteArrayDescriptor, 0, nullptr);
}

// m_checksumByte points into the array's own buffer, so it has to be set again after each step
// that may reallocate or resize that buffer.
void pointAtChecksum(KvMessage* m) {
  const KvSize n = total(m);
  m->m_checksumByte = n ? bytes(m) + n - 1 : nullptr;
}

// The frame must already have room for the header form that dataSize selects. A size of 300 is
// 0x012C, so byte 4 gets 0x01 and byte 5 gets 0x2C.
void writeLength(uint8_t* frame, KvSize dataSize) {
  if (dataSize > KvMessage_maxStandardDataSize) {
    frame[3] = KvMessage_extendedLength;
    frame[4] = static_cast<uint8_t>(dataSize >> 8);
    frame[5] = static_cast<uint8_t>(dataSize);
  } else {
    frame[3] = static_cast<uint8_t>(dataSize);
  }
}

// Big-endian store and load of width bytes.
void putBig(uint8_t* p, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t getBig(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Whether width bytes from offset lie within size bytes (no sum that could wrap).
bool fits(KvSize offset, KvSize width, KvSize size) { return offset <= size && width <= size - offset; }

// Writes the low width bytes of v, growing the data when they do not fit but never shrinking it. A
// two-byte value at offset 5 of a three-byte payload grows it to seven, with bytes 3 and 4 left
// zero.
int putValue(KvMessage* m, uint64_t v, int width, KvSize offset) {
  if (!m) return KRV_NULLPTR;
  if (!fits(offset, width, KvMessage_maxDataSize)) return KRV_INVALIDPARAM;
  if (!fits(offset, width, KvMessage_dataSize(m))) {
    if (int r = KvMessage_resizeData(m, offset + width)) return r;
  }
  // The pointer is fetched after the resize, because that replaces the buffer and may move the
  // data start from byte 4 to byte 6.
  putBig(KvMessage_getDataBuffer(m, offset), v, width);
  KvMessage_recomputeChecksum(m);
  return KRV_OK;
}

uint64_t getValue(const KvMessage* m, int width, KvSize offset) {
  if (!m || !fits(offset, width, KvMessage_dataSize(m))) return 0;
  return getBig(KvMessage_constData(m, offset), width);
}

int64_t fixedPoint(double value, double scale) {
  // llround has no specified result for NaN, so NaN is stored as zero.
  if (std::isnan(value)) return 0;
  return static_cast<int64_t>(std::llround(value * scale));
}

}  // namespace

// The total is header, data and checksum: 10 data bytes give 4 + 10 + 1 = 15, while 300 give 6 +
// 300 + 1 = 307. Old contents are discarded and the message id starts as 0.
int KvMessage_constructSized(KvMessage* m, KvSize dataSize) {
  if (!m) return KRV_NULLPTR;
  if (dataSize > KvMessage_maxDataSize) return KRV_INVALIDPARAM;
  ensureDescriptor(m);
  const KvSize header = dataSize > KvMessage_maxStandardDataSize ? kExtendedHeader : kStandardHeader;
  if (int r = KvArray_assign(&m->m_message, header + dataSize + 1, nullptr)) {
    m->m_checksumByte = nullptr;
    return r;
  }
  uint8_t* frame = bytes(m);
  std::memset(frame, 0, header + dataSize + 1);
  frame[0] = KvMessage_preamble;
  frame[1] = KvMessage_defaultBusId;
  writeLength(frame, dataSize);
  pointAtChecksum(m);
  KvMessage_recomputeChecksum(m);
  return KRV_OK;
}

// Takes the bytes as a frame without judging them; KvMessage_isChecksumOk is the separate test of
// preamble, length and checksum. A null source is accepted when count is zero.
int KvMessage_load(KvMessage* m, KvSize count, const uint8_t* source) {
  if (!m) return KRV_NULLPTR;
  if (count && !source) return KRV_NULLPTR;
  ensureDescriptor(m);
  const int r = KvArray_assign(&m->m_message, count, source);
  pointAtChecksum(m);
  return r;
}

int KvMessage_copy(KvMessage* target, const KvMessage* source) {
  if (!target || !source) return KRV_NULLPTR;
  if (target == source) return KRV_OK;
  ensureDescriptor(target);
  const int r = KvArray_copy(&target->m_message, &source->m_message);
  target->m_messageFlag = source->m_messageFlag;
  // The pointer is derived from the target's own buffer; copying the source's would aim it at
  // memory that belongs to the other message.
  pointAtChecksum(target);
  return r;
}

void KvMessage_destruct(KvMessage* m) {
  if (!m) return;
  KvArray_destruct(&m->m_message);
  m->m_checksumByte = nullptr;
}

void KvMessage_setMessageId(KvMessage* m, int messageId) {
  if (!m || total(m) < 3) return;
  bytes(m)[2] = static_cast<uint8_t>(messageId);
  KvMessage_recomputeChecksum(m);
}

int KvMessage_getMessageId(const KvMessage* m) { return m && total(m) >= 3 ? bytes(m)[2] : 0; }

void KvMessage_setBusId(KvMessage* m, uint8_t busId) {
  if (!m || total(m) < 2) return;
  bytes(m)[1] = busId;
  KvMessage_recomputeChecksum(m);
}

uint8_t KvMessage_getBusId(const KvMessage* m) { return m && total(m) >= 2 ? bytes(m)[1] : 0; }

// Returns the smaller of the announced length and the bytes really there, so a cut-off frame does
// not lead reads past its end. A 12-byte standard frame announcing 20 has 12 - 4 - 1 = 7 data
// bytes and yields 7.
KvSize KvMessage_dataSize(const KvMessage* m) {
  if (!m || total(m) < kStandardHeader) return 0;
  const uint8_t* frame = bytes(m);
  const KvSize header = headerSize(m);
  // An extended frame of 4 or 5 bytes stops here, before its length bytes are read.
  if (total(m) < header) return 0;
  const KvSize announced = header == kExtendedHeader ? getBig(frame + 4, 2) : frame[3];
  const KvSize present = total(m) > header ? total(m) - header - 1 : 0;
  return announced < present ? announced : present;
}

int KvMessage_resizeData(KvMessage* m, KvSize dataSize) {
  if (!m) return KRV_NULLPTR;
  if (dataSize > KvMessage_maxDataSize) return KRV_INVALIDPARAM;
  const KvSize oldSize = KvMessage_dataSize(m);
  const KvSize keep = oldSize < dataSize ? oldSize : dataSize;
  const uint8_t busId = total(m) >= 2 ? bytes(m)[1] : KvMessage_defaultBusId;
  const int id = KvMessage_getMessageId(m);
  // Re-frame into a fresh buffer: the header may change size when crossing 254 bytes.
  KvByteArray kept(keep, keep ? KvMessage_constData(m, 0) : nullptr);
  if (int r = KvMessage_constructSized(m, dataSize)) return r;
  bytes(m)[1] = busId;
  bytes(m)[2] = static_cast<uint8_t>(id);
  // With nothing to keep, the data pointer can be null, which memcpy must not be given.
  if (keep) std::memcpy(KvMessage_getDataBuffer(m, 0), kept.data(), keep);
  // The checksum made during construction covered the default ids and zeroed data, so it has to be
  // made again.
  KvMessage_recomputeChecksum(m);
  return KRV_OK;
}

const uint8_t* KvMessage_constData(const KvMessage* m, KvSize offset) {
  if (!m || offset >= KvMessage_dataSize(m)) return nullptr;
  return bytes(m) + headerSize(m) + offset;
}

// Writes through this pointer bypass the checksum; follow them with KvMessage_recomputeChecksum.
uint8_t* KvMessage_getDataBuffer(KvMessage* m, KvSize offset) {
  return const_cast<uint8_t*>(KvMessage_constData(m, offset));
}

int KvMessage_setDataBuffer(KvMessage* m, const uint8_t* buffer, KvSize size, KvSize offset) {
  if (!m || (size && !buffer)) return KRV_NULLPTR;
  if (!size) return KRV_OK;
  if (!fits(offset, size, KvMessage_maxDataSize)) return KRV_INVALIDPARAM;
  if (!fits(offset, size, KvMessage_dataSize(m))) {
    if (int r = KvMessage_resizeData(m, offset + size)) return r;
  }
  std::memmove(KvMessage_getDataBuffer(m, offset), buffer, size);
  KvMessage_recomputeChecksum(m);
  return KRV_OK;
}

int KvMessage_setDataByte(KvMessage* m, uint8_t value, KvSize offset) { return putValue(m, value, 1, offset); }
int KvMessage_setDataShort(KvMessage* m, uint16_t value, KvSize offset) { return putValue(m, value, 2, offset); }
int KvMessage_setDataLong(KvMessage* m, uint32_t value, KvSize offset) { return putValue(m, value, 4, offset); }

int KvMessage_setDataFloat(KvMessage* m, float value, KvSize offset) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return putValue(m, bits, 4, offset);
}

int KvMessage_setDataDouble(KvMessage* m, double value, KvSize offset) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  return putValue(m, bits, 8, offset);
}

int KvMessage_setDataF1220(KvMessage* m, double value, KvSize offset) {
  return putValue(m, static_cast<uint32_t>(fixedPoint(value, 1048576.0)), 4, offset);
}

int KvMessage_setDataFP1632(KvMessage* m, double value, KvSize offset) {
  // For -1.25 the scaled value is 0xFFFFFFFEC0000000: the fraction is 0xC0000000 and the integer
  // word 0xFFFE, so the wire value is 0xC0000000FFFE.
  const uint64_t v = static_cast<uint64_t>(fixedPoint(value, 4294967296.0));
  // Fraction word first, then the low 16 bits of the integer part.
  const uint64_t wire = ((v & 0xFFFFFFFFull) << 16) | ((v >> 32) & 0xFFFFu);
  return putValue(m, wire, 6, offset);
}

// The low two bits of dataId choose the format, and offset advances by its width: three values of
// format 2 from offset 0 land at 0, 6 and 12. On an error the values already written stay in the
// message.
int KvMessage_setDataFPValuesById(KvMessage* m, int dataId, const double* values, KvSize offset, KvSize count) {
  if (!m || (count && !values)) return KRV_NULLPTR;
  for (KvSize i = 0; i < count; ++i) {
    int r;
    switch (dataId & 3) {
      case 0: r = KvMessage_setDataFloat(m, static_cast<float>(values[i]), offset); offset += 4; break;
      case 1: r = KvMessage_setDataF1220(m, values[i], offset); offset += 4; break;
      case 2: r = KvMessage_setDataFP1632(m, values[i], offset); offset += 6; break;
      default: r = KvMessage_setDataDouble(m, values[i], offset); offset += 8; break;
    }
    if (r) return r;
  }
  return KRV_OK;
}

uint8_t KvMessage_getDataByte(const KvMessage* m, KvSize offset) { return static_cast<uint8_t>(getValue(m, 1, offset)); }
uint16_t KvMessage_getDataShort(const KvMessage* m, KvSize offset) { return static_cast<uint16_t>(getValue(m, 2, offset)); }
uint32_t KvMessage_getDataLong(const KvMessage* m, KvSize offset) { return static_cast<uint32_t>(getValue(m, 4, offset)); }

float KvMessage_getDataFloat(const KvMessage* m, KvSize offset) {
  const uint32_t bits = static_cast<uint32_t>(getValue(m, 4, offset));
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

double KvMessage_getDataDouble(const KvMessage* m, KvSize offset) {
  const uint64_t bits = getValue(m, 8, offset);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

double KvMessage_getDataF1220(const KvMessage* m, KvSize offset) {
  return static_cast<int32_t>(getValue(m, 4, offset)) / 1048576.0;
}

double KvMessage_getDataFP1632(const KvMessage* m, KvSize offset) {
  const uint64_t wire = getValue(m, 6, offset);
  // The cast restores the sign, while the fraction is added as a positive part: 0xFFFE and
  // 0xC0000000 give -2 + 0.75 = -1.25.
  const int64_t integer = static_cast<int16_t>(wire & 0xFFFFu);
  const uint64_t fraction = wire >> 16;
  return static_cast<double>(integer) + static_cast<double>(fraction) / 4294967296.0;
}

// The sum skips the preamble and the checksum byte itself. Its negation makes all bytes from the
// bus id onward add up to 0 modulo 256: 0xFF + 0x30 + 0x00 leaves 0x2F, so the checksum is 0xD1.
uint8_t KvMessage_computeChecksum(const KvMessage* m) {
  const KvSize n = m ? total(m) : 0;
  if (n < 2) return 0;
  uint8_t sum = 0;
  for (KvSize i = 1; i + 1 < n; ++i) sum = static_cast<uint8_t>(sum + bytes(m)[i]);
  return static_cast<uint8_t>(0u - sum);
}

void KvMessage_recomputeChecksum(KvMessage* m) {
  if (!m || total(m) < 2) return;
  bytes(m)[total(m) - 1] = KvMessage_computeChecksum(m);
  pointAtChecksum(m);
}

int KvMessage_isChecksumOk(const KvMessage* m) {
  if (!m || total(m) < kStandardHeader + 1 || bytes(m)[0] != KvMessage_preamble) return 0;
  const KvSize header = headerSize(m);
  if (total(m) < header + 1) return 0;
  const KvSize announced = header == kExtendedHeader ? getBig(bytes(m) + 4, 2) : bytes(m)[3];
  // The size must match exactly, so trailing bytes fail as well as missing ones, unlike in
  // KvMessage_dataSize, which tolerates both.
  if (total(m) != header + announced + 1) return 0;
  return bytes(m)[total(m) - 1] == KvMessage_computeChecksum(m) ? 1 : 0;
}

KvSize KvMessage_getTotalMessageSize(const KvMessage* m) { return m ? total(m) : 0; }

const uint8_t* KvMessage_getMessageStart(const KvMessage* m) { return m ? bytes(m) : nullptr; }

namespace {
void messageInit(void* item) { new (item) KvMessage(); }
void messageCopy(void* target, const void* source) {
  // The target is raw memory, so a KvMessage has to be constructed there before KvMessage_copy may
  // look at its fields.
  KvMessage* t = new (target) KvMessage();
  KvMessage_copy(t, static_cast<const KvMessage*>(source));
}
void messageDestruct(void* item) { static_cast<KvMessage*>(item)->~KvMessage(); }
int messageEqual(const void* a, const void* b) {
  const KvMessage* p = static_cast<const KvMessage*>(a);
  const KvMessage* q = static_cast<const KvMessage*>(b);
  const KvSize n = KvMessage_getTotalMessageSize(p);
  return n == KvMessage_getTotalMessageSize(q) && (n == 0 || std::memcmp(bytes(p), bytes(q), n) == 0);
}
}  // namespace

const KvArrayDescriptor g_kvMessageArrayDescriptor = {sizeof(KvMessage), messageInit, messageCopy,
                                                      messageDestruct, messageEqual, "KvMessageArray"};
