/*
 * Treats a port as USB when m_vid or m_pid is nonzero, and turns unlisted baud rates into 0.
 */
#include "kvtypes/kvporttext.h"

int KvPortInfo_isUsb(const KvPortInfo* p) { return p && (p->m_vid != 0 || p->m_pid != 0) ? 1 : 0; }

int KvBaud_rateToNumeric(int baudrate) {
  switch (baudrate) {
    case KBR_9600:
    case KBR_19k2:
    case KBR_38k4:
    case KBR_57k6:
    case KBR_115k2:
    case KBR_230k4:
    case KBR_460k8:
    case KBR_921k6:
    case KBR_2000k:
      return baudrate;
    default:
      return 0;
  }
}
