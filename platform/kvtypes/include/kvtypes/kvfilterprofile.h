// Filter profile of a sensor's on-board orientation filter: a short kind and a label such as
// "General", stored in fixed-width fields.
#pragma once

#include <cstring>

#include "kvtypes/kvarray.h"
#include "kvtypes/kvstring.h"

struct KvFilterProfile;

/// Non-zero when every field is equal (texts compared up to their terminator).
KVTYPES_API int KvFilterProfile_equal(const KvFilterProfile* a, const KvFilterProfile* b);

struct KvFilterProfile {
  uint8_t m_type;
  uint8_t m_version;
  char m_kind[21];  ///< at most 20 characters and the terminator
  char m_label[43];  ///< at most 40 characters and the terminator
  char m_filterType;
  uint8_t m_filterMajor;
  uint8_t m_filterMinor;

  KvFilterProfile()
      : m_type(0), m_version(0), m_kind{}, m_label{}, m_filterType(0), m_filterMajor(0), m_filterMinor(0) {}
  KvFilterProfile(uint8_t type, uint8_t version, const char* kind, const char* label, char filterType = 0,
                  uint8_t filterMajor = 0, uint8_t filterMinor = 0)
      : m_type(type), m_version(version), m_kind{}, m_label{}, m_filterType(filterType),
        m_filterMajor(filterMajor), m_filterMinor(filterMinor) {
    setKind(kind);
    setLabel(label);
  }
  /// Kind and label go through their setters, so a copy stops at the source's first blank.
  KvFilterProfile(const KvFilterProfile& other)
      : m_type(other.m_type), m_version(other.m_version), m_kind{}, m_label{}, m_filterType(other.m_filterType),
        m_filterMajor(other.m_filterMajor), m_filterMinor(other.m_filterMinor) {
    setKind(other.m_kind);
    setLabel(other.m_label);
  }
  KvFilterProfile& operator=(const KvFilterProfile& other) {
    if (this != &other) std::memcpy(static_cast<void*>(this), &other, sizeof(KvFilterProfile));
    return *this;
  }

  /// Keeps at most 20 characters, stopping before the first zero or blank.
  void setKind(const char* text) { setText(m_kind, 20, text); }
  /// Keeps at most 40 characters, stopping before the first zero or blank.
  void setLabel(const char* text) { setText(m_label, 40, text); }

  uint8_t type() const { return m_type; }
  uint8_t version() const { return m_version; }
  KvString kind() const { return KvString(m_kind); }
  KvString label() const { return KvString(m_label); }
  char filterType() const { return m_filterType; }
  uint8_t filterMajor() const { return m_filterMajor; }
  uint8_t filterMinor() const { return m_filterMinor; }

  bool operator==(const KvFilterProfile& other) const { return KvFilterProfile_equal(this, &other) != 0; }
  bool operator!=(const KvFilterProfile& other) const { return !(*this == other); }

 private:
  static void setText(char* field, int maxChars, const char* text) {
    int n = 0;
    if (text) {
      while (n < maxChars && text[n] != 0 && text[n] != ' ') {
        field[n] = text[n];
        ++n;
      }
    }
    std::memset(field + n, 0, static_cast<size_t>(maxChars + 1 - n));
  }
};

KVTYPES_API const KvArrayDescriptor g_kvFilterProfileArrayDescriptor;

class KvFilterProfileArray
    : public KvArrayImpl<KvFilterProfile, &g_kvFilterProfileArrayDescriptor, KvFilterProfileArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};
