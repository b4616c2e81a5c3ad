/*
 * Joins prefix and text into one message and throws it as KvException.
 */
#include "matherror.h"

#include "kvtypes/kvstring.h"

namespace karvex::detail {

void throwError(const char* prefix, const char* text) {
  KvString message(prefix);
  message.append(text);
  throw KvException(KRV_ERROR, message);
}

}  // namespace karvex::detail
