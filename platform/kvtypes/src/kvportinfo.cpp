/*
 * Recognises Bluetooth ports purely by the shape of the port name, and sets and compares port
 * records. The descriptor at the end passes construction, copying and comparison to generic
 * arrays.
 */
#include "kvtypes/kvportinfo.h"

#include <cctype>
#include <cstring>
#include <new>

// Expects six pairs of hex digits with colons at positions 2, 5, 8, 11 and 14, then the terminator
// at 17. A shorter name fails at its own terminator, so nothing behind it is read.
int KvPortInfo_isBluetooth(const KvPortInfo* p) {
  if (!p) return 0;
  const char* n = p->m_portName;
  for (int i = 0; i < 17; ++i) {
    const unsigned char c = static_cast<unsigned char>(n[i]);
    if (i % 3 == 2) {
      if (c != ':') return 0;
    } else if (!std::isxdigit(c)) {
      return 0;
    }
  }
  return n[17] == 0 ? 1 : 0;
}

KvString* KvPortInfo_bluetoothAddress(const KvPortInfo* p, KvString* out) {
  if (!out) return nullptr;
  if (p && KvPortInfo_isBluetooth(p))
    KvString_assign(out, 18, p->m_portName);
  else
    KvString_assign(out, 0, nullptr);
  return out;
}

void KvPortInfo_setPortName(KvPortInfo* p, const char* name) {
  if (!p) return;
  std::memset(p->m_portName, 0, sizeof(p->m_portName));
  // The zero fill above guarantees a terminator, since at most size - 1 characters are copied.
  if (name) std::strncpy(p->m_portName, name, sizeof(p->m_portName) - 1);
}

int KvPortInfo_equal(const KvPortInfo* a, const KvPortInfo* b) {
  // Two null pointers count as equal, one null as different.
  if (!a || !b) return a == b;
  return a->m_deviceId == b->m_deviceId && std::strncmp(a->m_portName, b->m_portName, sizeof(a->m_portName)) == 0 &&
         a->m_baudrate == b->m_baudrate && a->m_linesOptions == b->m_linesOptions && a->m_vid == b->m_vid &&
         a->m_pid == b->m_pid;
}

namespace {
void portInfoInit(void* item) { new (item) KvPortInfo(); }
void portInfoCopy(void* target, const void* source) { new (target) KvPortInfo(*static_cast<const KvPortInfo*>(source)); }
int portInfoEqual(const void* a, const void* b) {
  return KvPortInfo_equal(static_cast<const KvPortInfo*>(a), static_cast<const KvPortInfo*>(b));
}
}  // namespace

const KvArrayDescriptor g_kvPortInfoArrayDescriptor = {sizeof(KvPortInfo), portInfoInit, portInfoCopy, nullptr,
                                                       portInfoEqual, "KvPortInfoArray"};
