// Port kinds and baud rates as numbers, and the stream forms of ids, ports and strings.
#pragma once

#include <ostream>

#include "kvtypes/kvdeviceid.h"
#include "kvtypes/kvportinfo.h"
#include "kvtypes/kvstring.h"
#include "kvtypes/kvstringstream.h"

/// Non-zero for a USB port: one that carries a USB vendor or product id.
KVTYPES_API int KvPortInfo_isUsb(const KvPortInfo* p);
/// Bits per second of a baud rate code (0 for KBR_Invalid and unknown codes).
KVTYPES_API int KvBaud_rateToNumeric(int baudrate);

inline std::ostream& operator<<(std::ostream& os, const KvDeviceId& id) {
  KvString text;
  KvDeviceId_toString(&id, &text);
  return os << text;
}
/// "[usb ]port NAME[ at N bps][ (ID)]".
inline std::ostream& operator<<(std::ostream& os, const KvPortInfo& port) {
  if (KvPortInfo_isUsb(&port)) os << "usb ";
  os << "port " << port.m_portName;
  if (port.m_baudrate != 0) os << " at " << KvBaud_rateToNumeric(port.m_baudrate) << " bps";
  if (!(port.m_deviceId == KvDeviceId())) os << " (" << port.m_deviceId << ")";
  return os;
}
