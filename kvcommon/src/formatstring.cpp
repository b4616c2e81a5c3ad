#include "kvcommon/formatstring.h"

#include <locale.h>

#include <cstdio>
#include <vector>

namespace karvex {

namespace {

// Numbers are written with '.' and without grouping whatever locale the process runs in:
// the calling thread switches to the "C" locale for the duration of the formatting.
class CLocaleScope {
 public:
  CLocaleScope() : m_previous(cLocale() ? uselocale(cLocale()) : nullptr) {}
  ~CLocaleScope() {
    if (m_previous) uselocale(m_previous);
  }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  static locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
  }
  locale_t m_previous;
};

}  // namespace

std::string formatStringV(const char* format, va_list args) {
  if (!format) return std::string();
  CLocaleScope cLocale;
  char buffer[256];
  // The first pass consumes its own copy: args must stay intact for a second pass.
  va_list first;
  va_copy(first, args);
  const int needed = std::vsnprintf(buffer, sizeof(buffer), format, first);
  va_end(first);
  if (needed < 0) return std::string(format);
  if (static_cast<size_t>(needed) < sizeof(buffer)) return std::string(buffer, static_cast<size_t>(needed));

  std::vector<char> large(static_cast<size_t>(needed) + 1);
  va_list second;
  va_copy(second, args);
  const int written = std::vsnprintf(large.data(), large.size(), format, second);
  va_end(second);
  if (written < 0 || written > needed) return std::string(format);
  return std::string(large.data(), static_cast<size_t>(written));
}

std::string formatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatStringV(format, args);
  va_end(args);
  return text;
}

}  // namespace karvex
