/*
 * Writes a version as text such as "1.2.3 build 4 rev 5 beta", adding the extra text if there is
 * some; a null version gives an empty string.
 */
#include "kvtypes/kvversiontext.h"

#include <cstdio>

KvString* KvVersion_toKvString(const KvVersion* v, KvString* out) {
  if (!out) return nullptr;
  if (!v) {
    *out = KvString();
    return out;
  }
  char text[96];
  std::snprintf(text, sizeof(text), "%d.%d.%d build %d rev %d", v->m_major, v->m_minor, v->m_revision, v->m_build,
                v->m_reposVersion);
  KvString s(text);
  if (!v->m_extra.empty()) {
    s.append(" ");
    s.append(v->m_extra);
  }
  *out = s;
  return out;
}
