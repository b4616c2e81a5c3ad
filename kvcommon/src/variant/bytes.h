// Little-endian reading and writing of binary forms with the input length always known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kvcommon/kvexception.h"

namespace karvex {
namespace bytes {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "binary forms are written in the host's little-endian order");

/// Refuses input that ends before the form does.
class Reader {
 public:
  Reader(const void* in, std::size_t available, const char* what)
      : m_begin(static_cast<const uint8_t*>(in)), m_at(m_begin), m_left(in ? available : 0), m_what(what) {}
  void need(std::size_t n) const {
    if (n > m_left) throw KvException(std::string("Truncated binary form of ") + m_what);
  }
  template <typename T>
  T read() {
    need(sizeof(T));
    T value;
    std::memcpy(&value, m_at, sizeof(T));
    skip(sizeof(T));
    return value;
  }
  void readBytes(void* out, std::size_t n) {
    need(n);
    if (n) std::memcpy(out, m_at, n);
    skip(n);
  }
  /// A zero-terminated text; the terminator must lie inside the input.
  std::string readText() {
    const void* end = m_left ? std::memchr(m_at, 0, m_left) : nullptr;
    if (!end) throw KvException(std::string("Truncated binary form of ") + m_what);
    std::string text(reinterpret_cast<const char*>(m_at), static_cast<const uint8_t*>(end) - m_at);
    skip(text.size() + 1);
    return text;
  }
  const uint8_t* at() const { return m_at; }
  std::size_t left() const { return m_left; }
  void skip(std::size_t n) {
    need(n);
    m_at += n;
    m_left -= n;
  }
  std::size_t consumed() const { return static_cast<std::size_t>(m_at - m_begin); }

 private:
  const uint8_t* m_begin;
  const uint8_t* m_at;
  std::size_t m_left;
  const char* m_what;
};

/// Counts always; copies only when the target is not null.
class Writer {
 public:
  explicit Writer(void* out) : m_at(static_cast<uint8_t*>(out)), m_size(0) {}
  template <typename T>
  void write(T value) {
    writeBytes(&value, sizeof(T));
  }
  void writeBytes(const void* data, std::size_t n) {
    if (m_at && n) {
      std::memcpy(m_at, data, n);
      m_at += n;
    }
    m_size += n;
  }
  /// Room for n bytes that a nested writer fills; returns where they go (null when only counting).
  void* reserve(std::size_t n) {
    void* at = m_at;
    if (m_at) m_at += n;
    m_size += n;
    return at;
  }
  uint8_t* at() const { return m_at; }
  std::size_t size() const { return m_size; }

 private:
  uint8_t* m_at;
  std::size_t m_size;
};

}  // namespace bytes
}  // namespace karvex
