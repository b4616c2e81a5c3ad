/*
 * Maps each listed result code to a fixed English text. The texts are string literals, so callers
 * must neither free nor modify them.
 */
#include "kvtypes/kvresultvalue.h"

const char* KvResultValueToString(KvResultValue result) {
  switch (result) {
    case KRV_OK: return "Operation was performed successfully";
    case KRV_NOBUS: return "No bus communication possible";
    case KRV_INVALIDPARAM: return "Invalid parameter given";
    case KRV_ERROR: return "Generic error";
    case KRV_NOPORTOPEN: return "No port is open";
    case KRV_TIMEOUT: return "Operation timed out";
    case KRV_TIMEOUTNODATA: return "Operation timed out without data";
    case KRV_OUTOFMEMORY: return "Out of memory";
    case KRV_UNEXPECTEDMSG: return "Unexpected message received";
    case KRV_INVALIDOPERATION: return "Operation is invalid in the current state";
    case KRV_NODATA: return "No data available";
    case KRV_NULLPTR: return "A required pointer was null";
    case KRV_NOFILEOPEN: return "No file is open";
    case KRV_NOTFOUND: return "Item not found";
    case KRV_UNSUPPORTED: return "Operation is not supported";
    case KRV_MEASUREMENTFAILED: return "Could not start measurement";
    case KRV_GOTOCONFIGFAILED: return "Could not go to configuration mode";
  }
  // Reached by values without a case, such as an integer cast to the enum. With no default in the
  // switch, compilers can warn when a new enumerator is not handled.
  return "Unknown result";
}
