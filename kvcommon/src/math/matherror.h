// Error and layout helpers shared by the numeric sources.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "kvcommon/kvexception.h"
#include "kvtypes/kvmatrix.h"
#include "kvtypes/kvvector.h"

namespace karvex::detail {

static_assert(std::endian::native == std::endian::little, "binary forms are written in native order");

/// KvException (code 256) with the message prefix + text; the prefix ends with one blank.
[[noreturn]] void throwError(const char* prefix, const char* text);

/// Refuses mismatched operands: reading or writing past an operand is never an option.
inline void requireShape(bool ok, const char* prefix) {
  if (!ok) throwError(prefix, "operand sizes do not match");
}

/// a*b + c, fused where the target has a fused multiply-add instruction.
inline double fmadd(double a, double b, double c) {
#if defined(__FMA__) || defined(__FP_FAST_FMA)
  return std::fma(a, b, c);
#else
  return a * b + c;
#endif
}

inline bool hasShape(const KvMatrix& m, std::size_t rows, std::size_t cols) {
  return m.m_rows == rows && m.m_cols == cols;
}

inline bool isZeroOrNaN(double x) { return x == 0.0 || std::isnan(x); }

/// Bounded reader over a binary form.
class ByteReader {
 public:
  ByteReader(const void* in, std::size_t available, const char* prefix)
      : m_in(static_cast<const unsigned char*>(in)), m_available(in ? available : 0), m_prefix(prefix) {}
  void read(void* target, std::size_t bytes) {
    need(bytes);
    std::memcpy(target, m_in + m_used, bytes);
    m_used += bytes;
  }
  void need(std::size_t bytes) const {
    if (bytes > m_available - m_used) throwError(m_prefix, "binary form truncated");
  }
  std::size_t remaining() const { return m_available - m_used; }
  std::size_t used() const { return m_used; }

 private:
  const unsigned char* m_in;
  std::size_t m_available;
  std::size_t m_used = 0;
  const char* m_prefix;
};

}  // namespace karvex::detail
