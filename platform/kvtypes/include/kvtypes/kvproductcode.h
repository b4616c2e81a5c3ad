// Product codes as devices report them: a fixed-width field padded with blanks.
#pragma once

#include <cstring>
#include <string>

/// The first `length` bytes of a product-code field (20 when length <= 0), cut before the first
/// blank. The field must hold at least `length` bytes; zero bytes among them are kept.
inline std::string makeNiceProductCode(const char* code, int length = 0) {
  if (!code) return std::string();
  if (length <= 0) length = 20;
  std::string result(code, static_cast<size_t>(length));
  const size_t blank = result.find(' ');
  if (blank != std::string::npos) result.resize(blank);
  return result;
}
