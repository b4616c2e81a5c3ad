// Time stamps, sleeping and thread names.
#pragma once

#include "kvtypes/kvdefs.h"

struct KvTimeStamp;

/// Wall-clock time in milliseconds since the epoch.
KVTYPES_API void KvTimeStamp_now(KvTimeStamp* out);
KVTYPES_API int64_t KvTimeStamp_nowMs(void);
KVTYPES_API void KvTime_msleep(int ms);
/// Names the calling thread (shortened to what the system accepts).
KVTYPES_API void kvNameThisThread(const char* name);

struct KvTimeStamp {
  int64_t m_msTime;

  KvTimeStamp() : m_msTime(0) {}
  explicit KvTimeStamp(int64_t ms) : m_msTime(ms) {}
  int64_t msTime() const { return m_msTime; }
  void setMsTime(int64_t ms) { m_msTime = ms; }
  double secTime() const { return static_cast<double>(m_msTime) / 1000.0; }
  static KvTimeStamp now() {
    KvTimeStamp t;
    KvTimeStamp_now(&t);
    return t;
  }
};
