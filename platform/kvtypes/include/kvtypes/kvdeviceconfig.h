// Device settings records: output configuration and sync settings, and the id and text arrays
// that device lists use.
#pragma once

#include "kvtypes/kvarray.h"
#include "kvtypes/kvdeviceid.h"
#include "kvtypes/kvstring.h"

/// One output of a device: a data identifier and its rate in Hz (0: every sample).
struct KvOutputConfiguration {
  uint16_t m_dataIdentifier;
  uint16_t m_frequency;
  KvOutputConfiguration(uint16_t id = 0, uint16_t frequency = 0) : m_dataIdentifier(id), m_frequency(frequency) {}
  bool operator==(const KvOutputConfiguration& o) const {
    return m_dataIdentifier == o.m_dataIdentifier && m_frequency == o.m_frequency;
  }
};

enum KvSyncLine : int { KVL_In1 = 0, KVL_In2 = 1, KVL_GnssClockIn = 6, KVL_Gnss1Pps = 9 };
enum KvSyncFunction : int { KVF_ClockBiasEstimation = 9, KVF_Gnss1Pps = 14 };
enum KvSyncPolarity : int { KVP_RisingEdge = 1, KVP_FallingEdge = 2, KVP_Both = 3 };

struct KvSyncSetting {
  int32_t m_line;
  int32_t m_function;
  int32_t m_polarity;
  uint32_t m_pulseWidth;
  int32_t m_offset;
  uint16_t m_skipFirst;
  uint16_t m_skipFactor;
  uint16_t m_clockPeriod;
  uint8_t m_triggerOnce;
  KvSyncSetting(int line = 0, int function = 0, int polarity = 0, uint32_t width = 0, int32_t offset = 0,
                uint16_t skipFirst = 0, uint16_t skipFactor = 0, uint16_t clockPeriod = 0, uint8_t once = 0)
      : m_line(line), m_function(function), m_polarity(polarity), m_pulseWidth(width), m_offset(offset),
        m_skipFirst(skipFirst), m_skipFactor(skipFactor), m_clockPeriod(clockPeriod), m_triggerOnce(once) {}
  bool operator==(const KvSyncSetting& o) const {
    return m_line == o.m_line && m_function == o.m_function && m_polarity == o.m_polarity &&
           m_pulseWidth == o.m_pulseWidth && m_offset == o.m_offset && m_skipFirst == o.m_skipFirst &&
           m_skipFactor == o.m_skipFactor && m_clockPeriod == o.m_clockPeriod && m_triggerOnce == o.m_triggerOnce;
  }
};

/// 0 when both arrays hold equal items in the same order (items compared by their descriptor),
/// otherwise non-zero.
KVTYPES_API int KvArray_compare(const KvArray* a, const KvArray* b);

KVTYPES_API const KvArrayDescriptor g_kvOutputConfigurationArrayDescriptor;
KVTYPES_API const KvArrayDescriptor g_kvSyncSettingArrayDescriptor;

class KvOutputConfigurationArray
    : public KvArrayImpl<KvOutputConfiguration, &g_kvOutputConfigurationArrayDescriptor, KvOutputConfigurationArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};
class KvSyncSettingArray : public KvArrayImpl<KvSyncSetting, &g_kvSyncSettingArrayDescriptor, KvSyncSettingArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};
class KvDeviceIdArray : public KvArrayImpl<KvDeviceId, &g_kvDeviceIdArrayDescriptor, KvDeviceIdArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};
class KvStringArray : public KvArrayImpl<KvString, &g_kvStringArrayDescriptor, KvStringArray> {
 public:
  using KvArrayImpl::KvArrayImpl;

  /// Index of the first element equal to text (ASCII letters folded when not caseSensitive), or npos.
  KvSize find(const KvString& text, bool caseSensitive = true) const {
    if (m_size == 0) return KvSize_npos;
    if (caseSensitive) return KvArray_find(this, &text);
    const KvSize n = text.length();
    const char* t = text.c_str();
    for (KvSize i = 0; i < m_size; ++i) {
      const KvString& item = data()[i];
      if (item.length() != n) continue;
      const char* s = item.c_str();
      KvSize j = 0;
      while (j < n && lower(s[j]) == lower(t[j])) ++j;
      if (j == n) return i;
    }
    return KvSize_npos;
  }
  /// Index of the first element that starts with prefix, or npos.
  KvSize findPrefix(const KvString& prefix, bool caseSensitive = true) const {
    for (KvSize i = 0; i < m_size; ++i) {
      const KvString& item = data()[i];
      if (item.length() >= prefix.length() && item.startsWith(prefix, caseSensitive)) return i;
    }
    return KvSize_npos;
  }

 private:
  static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
};
