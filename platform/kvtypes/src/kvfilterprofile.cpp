/*
 * Defines equality of two filter profiles and the hooks that let a KvArray hold them.
 */
#include "kvtypes/kvfilterprofile.h"

#include <cstring>
#include <new>

// Returns 1 for equal, the opposite of KvArray_compare. The bounded strncmp copes with a text that
// fills its field without a terminator, and ignores bytes after a terminator.
int KvFilterProfile_equal(const KvFilterProfile* a, const KvFilterProfile* b) {
  if (!a || !b) return a == b;
  return a->m_type == b->m_type && a->m_version == b->m_version &&
         std::strncmp(a->m_kind, b->m_kind, sizeof(a->m_kind)) == 0 &&
         std::strncmp(a->m_label, b->m_label, sizeof(a->m_label)) == 0 && a->m_filterType == b->m_filterType &&
         a->m_filterMajor == b->m_filterMajor && a->m_filterMinor == b->m_filterMinor;
}

namespace {
void profileInit(void* item) { new (item) KvFilterProfile(); }
// Array copies keep every field as it is (copy assignment), not the trimming copy constructor.
void profileCopy(void* target, const void* source) {
  std::memcpy(target, source, sizeof(KvFilterProfile));
}
int profileEqual(const void* a, const void* b) {
  return KvFilterProfile_equal(static_cast<const KvFilterProfile*>(a), static_cast<const KvFilterProfile*>(b));
}
}  // namespace

// The equality hook is needed because memcmp would also compare leftover bytes behind the texts.
const KvArrayDescriptor g_kvFilterProfileArrayDescriptor = {
    sizeof(KvFilterProfile), profileInit, profileCopy, nullptr, profileEqual, "KvFilterProfileArray"};
