// Writing KvString to standard streams.
#pragma once

#include <ostream>
#include <string_view>

#include "kvtypes/kvstring.h"

/// The text, zero bytes among its characters included, as one formatted insertion (width and fill
/// apply).
inline std::ostream& operator<<(std::ostream& os, const KvString& text) {
  if (KvString_empty(&text)) return os;
  return os << std::string_view(text.c_str(), text.length());
}
