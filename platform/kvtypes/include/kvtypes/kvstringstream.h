// Writing KvString to standard streams.
#pragma once

#include <ostream>

#include "kvtypes/kvstring.h"

/// The text up to its first zero byte, as one formatted insertion (width and fill apply).
inline std::ostream& operator<<(std::ostream& os, const KvString& text) {
  if (KvString_empty(&text)) return os;
  return os << text.c_str();
}
