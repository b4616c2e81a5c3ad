// An owned block of bytes (a Variant payload).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class BinaryObject {
 public:
  BinaryObject() : m_bytes(nullptr), m_size(0) {}
  BinaryObject(const void* bytes, uint32_t size);
  BinaryObject(const BinaryObject& other);
  BinaryObject& operator=(const BinaryObject& other);
  ~BinaryObject() { delete[] m_bytes; }

  const uint8_t* bytes() const { return m_bytes; }
  uint32_t size() const { return m_size; }
  void assign(const void* bytes, uint32_t size);

  /// uint32 size, then the bytes. Writes only when out is not null; returns the form's size.
  std::size_t writeBinary(void* out) const;
  /// Reads from at most available bytes; throws KvException on truncated input.
  std::size_t readBinary(const void* in, std::size_t available);
  /// "%d:" with the size, then "%02X" per byte.
  void appendText(std::string& text) const;

 private:
  uint8_t* m_bytes;  // null when the size is 0
  uint32_t m_size;
};
