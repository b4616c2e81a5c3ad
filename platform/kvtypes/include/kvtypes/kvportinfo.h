// Port description: which device sits behind which port (serial, USB or Bluetooth) and how to
// talk to it. Bluetooth ports carry the device's address ("AA:BB:CC:DD:EE:FF") as their name.
#pragma once

#include <cstdio>
#include <cstring>

#include "kvtypes/kvarray.h"
#include "kvtypes/kvdeviceid.h"
#include "kvtypes/kvstring.h"

/// Serial line speeds in bits per second; KBR_Invalid means "no baud rate" (e.g. Bluetooth).
enum KvBaudRate : int {
  KBR_Invalid = 0,
  KBR_9600 = 9600,
  KBR_19k2 = 19200,
  KBR_38k4 = 38400,
  KBR_57k6 = 57600,
  KBR_115k2 = 115200,
  KBR_230k4 = 230400,
  KBR_460k8 = 460800,
  KBR_921k6 = 921600,
  KBR_2000k = 2000000
};

/// What to do with the RTS and DTR lines when the port opens.
enum KvPortLinesOptions : int {
  KPLO_Rts_Enable = 1,
  KPLO_Rts_Disable = 2,
  KPLO_Rts_Ignore = 4,
  KPLO_Dtr_Enable = 8,
  KPLO_Dtr_Disable = 16,
  KPLO_Dtr_Ignore = 32,
  KPLO_All_Ignore = KPLO_Rts_Ignore | KPLO_Dtr_Ignore
};

struct KvPortInfo;

/// Non-zero when the port name is a Bluetooth address (six hex pairs joined by colons).
KVTYPES_API int KvPortInfo_isBluetooth(const KvPortInfo* p);
/// The Bluetooth address of a Bluetooth port, empty otherwise. Returns out.
KVTYPES_API KvString* KvPortInfo_bluetoothAddress(const KvPortInfo* p, KvString* out);
/// Sets the port name (truncated to 255 characters; null clears it).
KVTYPES_API void KvPortInfo_setPortName(KvPortInfo* p, const char* name);
/// Non-zero when every field is equal.
KVTYPES_API int KvPortInfo_equal(const KvPortInfo* a, const KvPortInfo* b);

struct KvPortInfo {
  KvDeviceId m_deviceId;
  char m_portName[256];
  int32_t m_baudrate;  ///< a KvBaudRate
  int32_t m_linesOptions;  ///< KvPortLinesOptions bits
  uint16_t m_vid;
  uint16_t m_pid;

  KvPortInfo() : m_deviceId(), m_portName{}, m_baudrate(KBR_Invalid), m_linesOptions(KPLO_All_Ignore), m_vid(0), m_pid(0) {}
  KvPortInfo(const KvPortInfo& other)
      : m_deviceId(other.m_deviceId), m_portName{}, m_baudrate(other.m_baudrate),
        m_linesOptions(other.m_linesOptions), m_vid(other.m_vid), m_pid(other.m_pid) {
    std::memcpy(m_portName, other.m_portName, sizeof(m_portName));
  }
  KvPortInfo& operator=(const KvPortInfo& other) {
    if (this != &other) {
      m_deviceId = other.m_deviceId;
      std::memcpy(m_portName, other.m_portName, sizeof(m_portName));
      m_baudrate = other.m_baudrate;
      m_linesOptions = other.m_linesOptions;
      m_vid = other.m_vid;
      m_pid = other.m_pid;
    }
    return *this;
  }
  /// A port by name; a name of 255 characters or more leaves the name empty.
  explicit KvPortInfo(const KvString& portName, KvBaudRate baudrate = KBR_Invalid,
                      KvPortLinesOptions linesOptions = KPLO_All_Ignore)
      : m_deviceId(), m_portName{}, m_baudrate(baudrate), m_linesOptions(linesOptions), m_vid(0), m_pid(0) {
    if (portName.length() < 255) std::memcpy(m_portName, portName.c_str(), portName.length());
  }
  /// The serial port "COM<portNumber>".
  explicit KvPortInfo(int portNumber, KvBaudRate baudrate = KBR_Invalid,
                      KvPortLinesOptions linesOptions = KPLO_All_Ignore)
      : m_deviceId(), m_portName{}, m_baudrate(baudrate), m_linesOptions(linesOptions), m_vid(0), m_pid(0) {
    std::snprintf(m_portName, sizeof(m_portName), "COM%d", portNumber);
  }

  bool isBluetooth() const { return KvPortInfo_isBluetooth(this) != 0; }
  KvString bluetoothAddress() const {
    KvString s;
    KvPortInfo_bluetoothAddress(this, &s);
    return s;
  }
  KvDeviceId deviceId() const { return m_deviceId; }
  void setDeviceId(const KvDeviceId& id) { m_deviceId = id; }
  KvString portName() const { return KvString(m_portName); }
  void setPortName(const KvString& name) { KvPortInfo_setPortName(this, name.c_str()); }
  KvBaudRate baudrate() const { return static_cast<KvBaudRate>(m_baudrate); }
  void setBaudrate(KvBaudRate rate) { m_baudrate = rate; }
  KvPortLinesOptions linesOptions() const { return static_cast<KvPortLinesOptions>(m_linesOptions); }
  uint16_t vid() const { return m_vid; }
  uint16_t pid() const { return m_pid; }
  void setVidPid(uint16_t vid, uint16_t pid) {
    m_vid = vid;
    m_pid = pid;
  }
  bool empty() const { return m_portName[0] == 0; }

  bool operator==(const KvPortInfo& other) const { return KvPortInfo_equal(this, &other) != 0; }
  bool operator!=(const KvPortInfo& other) const { return !(*this == other); }
};

KVTYPES_API const KvArrayDescriptor g_kvPortInfoArrayDescriptor;

class KvPortInfoArray : public KvArrayImpl<KvPortInfo, &g_kvPortInfoArrayDescriptor, KvPortInfoArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};
