// UTF-8 strings of the type library: a KvArray of char whose size counts the terminating zero.
#pragma once

#include <cstring>
#include <string>

#include "kvtypes/kvarray.h"

class KvString;

/// count is the size including the terminator: count - 1 bytes are read from text, which must hold
/// them (zero bytes among them are kept); null text gives count zero bytes.
/// A count of 0 with a text takes the whole text.
KVTYPES_API int KvString_assign(KvString* s, KvSize count, const char* text);
KVTYPES_API int KvString_assignCharArray(KvString* s, const char* text);
KVTYPES_API int KvString_append(KvString* s, const KvString* other);
KVTYPES_API int KvString_appendCharArray(KvString* s, const char* text);
/// Non-zero when the string holds no characters.
KVTYPES_API int KvString_empty(const KvString* s);
/// The characters before the terminating zero (the last item), zero bytes among them included: the
/// size less one (the whole size for a view over caller bytes without a terminator). C code that
/// reads c_str() sees the text up to its first zero byte.
KVTYPES_API KvSize KvString_length(const KvString* s);
/// Never null: "" for an empty string.
KVTYPES_API const char* KvString_c_str(const KvString* s);
KVTYPES_API int KvString_endsWith(const KvString* s, const KvString* suffix, int caseSensitive);
KVTYPES_API int KvString_startsWith(const KvString* s, const KvString* prefix, int caseSensitive);
/// Removes count characters from index (count KvSize_npos: to the end).
KVTYPES_API int KvString_erase(KvString* s, KvSize index, KvSize count);
/// Copies into target (when not null, at most n wide characters, terminated) and returns the
/// wide length including the terminator.
KVTYPES_API KvSize KvString_copyToWCharArray(const KvString* s, wchar_t* target, KvSize n);

class KvString : public KvArrayImpl<char, &g_kvStringDescriptor, KvString> {
 public:
  KvString() : KvArrayImpl() {}
  KvString(const char* text) : KvArrayImpl() {  // NOLINT(google-explicit-constructor): texts convert
    if (text && *text) {
      KvString_assignCharArray(this, text);
      if (!m_data) throw std::bad_alloc();
    }
  }
  /// At most count - 1 characters of text (count is the size with the terminator), ending early at
  /// text's terminator, so a short text is never read past its end: KvString(100, "ab") is "ab".
  /// A count of 0 takes the whole text; a null text gives count - 1 zero characters.
  KvString(KvSize count, const char* text) : KvArrayImpl() {
    if (text) count = count ? strnlen(text, count - 1) + 1 : std::strlen(text) + 1;
    // A size of 0 or 1 is the empty string, which has no storage.
    if (count > 1) {
      KvString_assign(this, count, text);
      if (!m_data) throw std::bad_alloc();
    }
  }
  KvString(const std::string& text) : KvArrayImpl() {  // NOLINT(google-explicit-constructor)
    if (!text.empty()) {
      KvString_assign(this, text.size() + 1, text.c_str());
      if (!m_data) throw std::bad_alloc();
    }
  }
  KvString(const KvString& other) : KvArrayImpl(other) {}
  KvString& operator=(const KvString& other) {
    KvArrayImpl::operator=(other);
    return *this;
  }
  KvString& operator=(const char* text) {
    KvString_assignCharArray(this, text);
    if (text && *text && !m_data) throw std::bad_alloc();
    return *this;
  }

  const char* c_str() const { return KvString_c_str(this); }
  std::string toStdString() const { return std::string(c_str(), length()); }
  KvSize length() const { return KvString_length(this); }
  bool empty() const { return KvString_empty(this) != 0; }

  KvString& append(const KvString& other) {
    KvString_append(this, &other);
    if (!other.empty() && !m_data) throw std::bad_alloc();
    return *this;
  }
  KvString& append(const char* text) {
    if (text && *text) {
      KvString_appendCharArray(this, text);
      if (!m_data) throw std::bad_alloc();
    }
    return *this;
  }
  KvString& operator+=(const KvString& other) { return append(other); }
  KvString& operator+=(const char* text) { return append(text); }

  /// Removes the last count characters (all of them when count reaches the length).
  void pop_back(KvSize count = 1) {
    const KvSize len = length();
    if (count >= len)
      KvString_erase(this, 0, KvSize_npos);
    else
      KvString_erase(this, len - count, count);
  }
  bool endsWith(const KvString& suffix, bool caseSensitive = true) const {
    return KvString_endsWith(this, &suffix, caseSensitive ? 1 : 0) != 0;
  }
  bool startsWith(const KvString& prefix, bool caseSensitive = true) const {
    return KvString_startsWith(this, &prefix, caseSensitive ? 1 : 0) != 0;
  }

  bool operator==(const KvString& other) const {
    return length() == other.length() && std::memcmp(c_str(), other.c_str(), length()) == 0;
  }
  bool operator!=(const KvString& other) const { return !(*this == other); }
  /// Bytewise comparison as unsigned values; on a common prefix the shorter text is smaller.
  bool operator<(const KvString& other) const {
    const KvSize a = length(), b = other.length();
    const int c = std::memcmp(c_str(), other.c_str(), a < b ? a : b);
    return c < 0 || (c == 0 && a < b);
  }
  bool operator>(const KvString& other) const { return other < *this; }
};
