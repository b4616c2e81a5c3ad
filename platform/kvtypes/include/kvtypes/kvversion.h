// Version record: five integers and an extra text.
#pragma once

#include "kvtypes/kvstring.h"

// A plain value record: the five numbers default to zero and the text to empty, so KvVersion(2, 1)
// is 2.1.0 with no extra text. Copies duplicate the text through KvString, so they can throw
// std::bad_alloc.
struct KvVersion {
  int32_t m_major;
  int32_t m_minor;
  int32_t m_revision;
  int32_t m_build;
  int32_t m_reposVersion;
  KvString m_extra;

  KvVersion(int maj = 0, int min = 0, int revision = 0, int build = 0, int reposVersion = 0,
            const KvString& extra = KvString())
      : m_major(maj), m_minor(min), m_revision(revision), m_build(build), m_reposVersion(reposVersion),
        m_extra(extra) {}
  KvVersion(const KvVersion& other)
      : m_major(other.m_major), m_minor(other.m_minor), m_revision(other.m_revision),
        m_build(other.m_build), m_reposVersion(other.m_reposVersion), m_extra(other.m_extra) {}
  KvVersion& operator=(const KvVersion& other) {
    m_major = other.m_major;
    m_minor = other.m_minor;
    m_revision = other.m_revision;
    m_build = other.m_build;
    m_reposVersion = other.m_reposVersion;
    // Assigning the numbers to themselves changes nothing; only the text copy is kept from running
    // on its own source.
    if (this != &other) m_extra = other.m_extra;
    return *this;
  }
};
