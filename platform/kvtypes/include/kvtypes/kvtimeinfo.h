// Calendar time of a sample (UTC plus the offset of the local zone in minutes).
#pragma once

#include <cstdint>

#include "kvtypes/kvtime.h"

struct KvTimeInfo;

/// Milliseconds since the epoch (UTC) of info; out of calendar range fields give 0. Returns out.
KVTYPES_API KvTimeStamp* KvTimeStamp_fromTimeInfo(KvTimeStamp* out, const KvTimeInfo* info);

struct KvTimeInfo {
  uint32_t m_nano;
  uint16_t m_year;
  uint8_t m_month;
  uint8_t m_day;
  uint8_t m_hour;
  uint8_t m_minute;
  uint8_t m_second;
  uint8_t m_valid;
  int16_t m_utcOffset;  ///< minutes

  KvTimeInfo()
      : m_nano(0), m_year(0), m_month(0), m_day(0), m_hour(0), m_minute(0), m_second(0), m_valid(0), m_utcOffset(0) {}
};
