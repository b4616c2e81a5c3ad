/*
 * Reports the simulator's fixed version and turns firmware update results into English text.
 */
#include "zelsdk/kvzeldefs.h"

void kvzelsdkDllVersion(KvVersion* version) {
  if (version) *version = KvVersion(1, 4, 0, 27, 0, KvString("simulator"));
}

const char* KvZelFirmwareUpdateResultToString(KvZelFirmwareUpdateResult result) {
  // Without a default, compilers can warn about an unhandled enumerator; values outside the enum
  // fall through to the last return.
  switch (result) {
    case KZFUR_Success: return "Firmware update succeeded";
    case KZFUR_Failed: return "Firmware update failed";
    case KZFUR_Cancelled: return "Firmware update was cancelled";
    case KZFUR_FileNotFound: return "Firmware file not found";
    case KZFUR_NotSupported: return "Firmware update is not supported by the device";
  }
  return "Unknown firmware update result";
}
