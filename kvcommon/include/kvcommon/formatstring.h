// printf-style formatting into a standard string, always in the "C" locale.
#pragma once

#include <cstdarg>
#include <string>

#if defined(__GNUC__) && !defined(SWIG)
#define KV_PRINTF_FORMAT(formatIndex, firstArg) __attribute__((format(printf, formatIndex, firstArg)))
#else
#define KV_PRINTF_FORMAT(formatIndex, firstArg)
#endif

namespace karvex {

/// The formatted text; the format text itself when formatting fails; "" for a null format.
std::string formatString(const char* format, ...) KV_PRINTF_FORMAT(1, 2);
std::string formatStringV(const char* format, va_list args) KV_PRINTF_FORMAT(1, 0);

}  // namespace karvex
