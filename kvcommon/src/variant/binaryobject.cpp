/*
 * Owns a heap copy of a run of bytes and turns it into a length-prefixed binary form or
 * hexadecimal text. The constructors here, assignment and readBinary end in assign, which swaps in
 * a fresh buffer, so two objects do not share one. The binary form is a 4-byte size followed by
 * the bytes.
 */
#include "kvcommon/binaryobject.h"

#include <cstdio>
#include <cstring>

#include "bytes.h"

BinaryObject::BinaryObject(const void* bytes, uint32_t size) : m_bytes(nullptr), m_size(0) { assign(bytes, size); }

BinaryObject::BinaryObject(const BinaryObject& other) : m_bytes(nullptr), m_size(0) {
  assign(other.m_bytes, other.m_size);
}

BinaryObject& BinaryObject::operator=(const BinaryObject& other) {
  if (this != &other) assign(other.m_bytes, other.m_size);
  return *this;
}

void BinaryObject::assign(const void* bytes, uint32_t size) {
  uint8_t* copy = size ? new uint8_t[size] : nullptr;
  if (size) {
    if (bytes)
      std::memcpy(copy, bytes, size);
    else
      std::memset(copy, 0, size);
  }
  // The old buffer goes last: a failed allocation leaves the object unchanged, and bytes may point
  // into the buffer being replaced.
  delete[] m_bytes;
  m_bytes = copy;
  m_size = size;
}

std::size_t BinaryObject::writeBinary(void* out) const {
  karvex::bytes::Writer w(out);
  w.write<uint32_t>(m_size);
  w.writeBytes(m_bytes, m_size);
  return w.size();
}

std::size_t BinaryObject::readBinary(const void* in, std::size_t available) {
  karvex::bytes::Reader r(in, available, "BinaryObject");
  const uint32_t size = r.read<uint32_t>();
  // Checked before assign allocates, so a size larger than the input is refused first.
  r.need(size);
  assign(r.at(), size);
  r.skip(size);
  return r.consumed();
}

void BinaryObject::appendText(std::string& text) const {
  char piece[16];
  std::snprintf(piece, sizeof(piece), "%d:", static_cast<int>(m_size));
  text += piece;
  for (uint32_t i = 0; i < m_size; ++i) {
    std::snprintf(piece, sizeof(piece), "%02X", m_bytes[i]);
    text += piece;
  }
}
