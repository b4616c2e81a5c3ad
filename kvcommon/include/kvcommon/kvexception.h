// The one exception type of the libraries: a result code and a UTF-8 message.
#pragma once

#include <exception>
#include <string>

#include "kvtypes/kvdefs.h"
#include "kvtypes/kvstring.h"

// Carries a result code and a message from the throw to the handler, as when List.get throws
// KRV_INVALIDPARAM on an empty list.
class KvException : public std::exception {
 public:
  KvException(int code, const KvString& message);
  explicit KvException(const KvString& message);
  KvException(int code, const char* message);
  explicit KvException(const char* message);
  KvException(int code, const std::string& message);
  explicit KvException(const std::string& message);
  KvException(const KvException& other);
  // An existing exception cannot be overwritten; throwing by value needs only the copy
  // constructor.
  KvException& operator=(const KvException&) = delete;
  ~KvException() override;

  const char* what() const noexcept override;
  int code() const noexcept { return m_code; }
  // The reference points into this object, so copy the text to keep it beyond the handler.
  const KvString& message() const noexcept { return m_message; }

 private:
  int m_code;
  KvString m_message;
};
