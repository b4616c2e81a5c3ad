/*
 * Turns a calendar date, time of day and UTC offset in minutes into milliseconds since 1970-01-01
 * UTC; missing input or a month or day out of range leaves 0.
 */
#include "kvtypes/kvtimeinfo.h"

namespace {
// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the year's end: 1970-01-01 becomes year
  // 1969, day 306, and the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace

KvTimeStamp* KvTimeStamp_fromTimeInfo(KvTimeStamp* out, const KvTimeInfo* info) {
  if (!out) return out;
  out->m_msTime = 0;
  if (!info || info->m_month < 1 || info->m_month > 12 || info->m_day < 1 || info->m_day > 31) return out;
  const int64_t days = daysFromCivil(info->m_year, info->m_month, info->m_day);
  const int64_t seconds = days * 86400 + info->m_hour * 3600 + info->m_minute * 60 + info->m_second -
                          static_cast<int64_t>(info->m_utcOffset) * 60;
  out->m_msTime = seconds * 1000 + info->m_nano / 1000000;
  return out;
}
