/*
 * Builds exceptions from a code and a message, with KRV_ERROR when no code is given. The other
 * forms delegate to the first constructor, so its storage check covers them; the copy constructor
 * repeats it.
 */
#include "kvcommon/kvexception.h"

#include <new>

namespace {
// A message copy that ended without storage although the source had text means memory ran out.
void requireStorage(const KvString& source, const KvString& copy) {
  // An empty message needs no storage, so only a non-empty source can fail here.
  if (!source.empty() && !copy.m_data) throw std::bad_alloc();
}
}  // namespace

KvException::KvException(int code, const KvString& message) : m_code(code), m_message(message) {
  requireStorage(message, m_message);
}

KvException::KvException(const KvString& message) : KvException(KRV_ERROR, message) {}

KvException::KvException(int code, const char* message) : KvException(code, KvString(message)) {}

KvException::KvException(const char* message) : KvException(KRV_ERROR, KvString(message)) {}

KvException::KvException(int code, const std::string& message) : KvException(code, KvString(message)) {}

KvException::KvException(const std::string& message) : KvException(KRV_ERROR, KvString(message)) {}

KvException::KvException(const KvException& other)
    : std::exception(other), m_code(other.m_code), m_message(other.m_message) {
  // Copying can therefore throw std::bad_alloc instead of silently losing the text.
  requireStorage(other.m_message, m_message);
}

KvException::~KvException() = default;

const char* KvException::what() const noexcept { return m_message.c_str(); }
