#include "kvtypes/kvstring.h"

#include <cctype>
#include <cstring>


namespace {

char* text(KvString* s) { return static_cast<char*>(s->m_data); }

int compareBytes(const char* a, const char* b, KvSize n, bool caseSensitive) {
  for (KvSize i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (!caseSensitive && x < 0x80 && y < 0x80) {
      x = static_cast<unsigned char>(std::tolower(x));
      y = static_cast<unsigned char>(std::tolower(y));
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

void ensureDescriptor(KvString* s) {
  if (!s->m_descriptor) s->m_descriptor = &g_kvStringDescriptor;
}

}  // namespace

int KvString_assign(KvString* s, KvSize count, const char* chars) {
  if (!s) return KRV_NULLPTR;
  ensureDescriptor(s);
  if (count == 0 && chars) count = std::strlen(chars) + 1;
  if (count <= 1) return KvArray_assign(s, 0, nullptr);
  // Build count bytes aside (chars may lie inside s): count - 1 characters from the text (or
  // zeros), then the terminator.
  KvArray fresh;
  if (int r = KvArray_construct(&fresh, &g_kvStringDescriptor, count, nullptr)) {
    KvArray_destruct(s);
    s->m_flags = KVDF_Managed | KVDF_Empty | KVDF_BadAlloc;
    return r;
  }
  if (chars) std::memcpy(fresh.m_data, chars, count - 1);
  static_cast<char*>(fresh.m_data)[count - 1] = 0;
  if (s->m_flags & KVDF_FixedSize) return KvArray_assign(s, count, fresh.m_data);
  KvArray_swap(s, &fresh);  // fresh now holds the old contents and releases them if owned
  return KRV_OK;
}

int KvString_assignCharArray(KvString* s, const char* chars) {
  if (!s) return KRV_NULLPTR;
  ensureDescriptor(s);
  if (!chars || !*chars) return KvArray_assign(s, 0, nullptr);
  return KvString_assign(s, std::strlen(chars) + 1, chars);
}

KvSize KvString_length(const KvString* s) {
  if (!s || !s->m_data || s->m_size == 0) return 0;
  // The characters before the terminating item, zero bytes among them included; a view over
  // caller bytes without a terminator is characters throughout.
  return static_cast<const char*>(s->m_data)[s->m_size - 1] == 0 ? s->m_size - 1 : s->m_size;
}

const char* KvString_c_str(const KvString* s) {
  if (!s || !s->m_data || s->m_size == 0) return "";
  return static_cast<const char*>(s->m_data);
}

int KvString_empty(const KvString* s) { return KvString_length(s) == 0 ? 1 : 0; }

// Appends add bytes of chars (which may lie inside s) and a terminator.
static int appendBytes(KvString* s, const char* chars, KvSize add) {
  if (!s) return KRV_NULLPTR;
  ensureDescriptor(s);
  if (!chars || !add) return KRV_OK;
  const KvSize len = KvString_length(s);
  if (add > KvSize_npos - 2 - len) return KRV_OUTOFMEMORY;
  // Copy the text aside before reallocating.
  KvString tail;
  if (int r = KvString_assign(&tail, add + 1, chars)) {
    // Same rule as every other failed allocation: the string is left without storage.
    KvArray_destruct(s);
    s->m_flags = KVDF_Managed | KVDF_Empty | KVDF_BadAlloc;
    return r;
  }
  if (int r = KvArray_resize(s, len + add + 1)) return r;
  std::memcpy(text(s) + len, tail.m_data, add);
  text(s)[len + add] = 0;
  return KRV_OK;
}

int KvString_appendCharArray(KvString* s, const char* chars) {
  return appendBytes(s, chars, chars ? std::strlen(chars) : 0);
}

int KvString_append(KvString* s, const KvString* other) {
  if (!s || !other) return KRV_NULLPTR;
  return appendBytes(s, KvString_c_str(other), KvString_length(other));
}

int KvString_endsWith(const KvString* s, const KvString* suffix, int caseSensitive) {
  const KvSize n = KvString_length(s), m = KvString_length(suffix);
  if (m > n) return 0;
  return compareBytes(KvString_c_str(s) + n - m, KvString_c_str(suffix), m, caseSensitive != 0) == 0;
}

int KvString_startsWith(const KvString* s, const KvString* prefix, int caseSensitive) {
  const KvSize n = KvString_length(s), m = KvString_length(prefix);
  if (m > n) return 0;
  return compareBytes(KvString_c_str(s), KvString_c_str(prefix), m, caseSensitive != 0) == 0;
}

int KvString_erase(KvString* s, KvSize index, KvSize count) {
  if (!s) return KRV_NULLPTR;
  const KvSize len = KvString_length(s);
  if (index >= len) return KRV_OK;
  if (count > len - index) count = len - index;
  if (count == len) return KvArray_assign(s, 0, nullptr);
  return KvArray_erase(s, index, count);
}

KvSize KvString_copyToWCharArray(const KvString* s, wchar_t* target, KvSize n) {
  const char* src = KvString_c_str(s);
  const char* p = src;
  // UTF-8 to wide characters, one code point at a time; invalid bytes map to U+FFFD.
  KvSize count = 0;
  const char* end = src + KvString_length(s);
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    wchar_t wc;
    int len = 1;
    if (c < 0x80) {
      wc = c;
    } else if ((c >> 5) == 6 && p + 1 < end) {
      wc = ((c & 0x1F) << 6) | (p[1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && p + 2 < end) {
      wc = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30 && p + 3 < end) {
      wc = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      len = 4;
    } else {
      wc = 0xFFFD;
    }
    if (target && count + 1 < n) target[count] = wc;
    ++count;
    p += len;
  }
  if (target && n) target[count < n ? count : n - 1] = 0;
  return count + 1;
}
