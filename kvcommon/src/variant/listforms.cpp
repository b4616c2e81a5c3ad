/*
 * Converts integer and label lists to and from a binary form, and to readable text. Both binary
 * forms start with a 4-byte count; integers follow as 4-byte values, labels as one zero-terminated
 * text with spaces between them. The writers return the size and merely count when the target is
 * null, so a caller can measure first and fill later.
 */
#include "kvcommon/listforms.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "bytes.h"

namespace karvex {

std::size_t writeBinary(const IntList& list, void* out) {
  bytes::Writer w(out);
  w.write<uint32_t>(static_cast<uint32_t>(list.count()));
  w.writeBytes(list.data(), list.count() * sizeof(unsigned int));
  return w.size();
}

std::size_t readBinary(IntList& list, const void* in, std::size_t available) {
  bytes::Reader r(in, available, "IntList");
  const uint32_t count = r.read<uint32_t>();
  // Refuses a count the input cannot hold before a list is created for it.
  r.need(static_cast<std::size_t>(count) * sizeof(uint32_t));
  IntList read(count);
  for (uint32_t i = 0; i < count; ++i) read.append(r.read<uint32_t>());
  list = read;
  return r.consumed();
}

void appendText(const IntList& list, std::string& text) {
  char piece[32];
  std::snprintf(piece, sizeof(piece), "%llu:", static_cast<unsigned long long>(list.count()));
  text += piece;
  for (unsigned int v : list) {
    std::snprintf(piece, sizeof(piece), " %u", v);
    text += piece;
  }
}

std::size_t writeBinary(const LabelList& list, void* out) {
  bytes::Writer w(out);
  w.write<uint32_t>(static_cast<uint32_t>(list.count()));
  // An empty list is the 4-byte count alone, and readBinary likewise expects no text after a zero
  // count.
  if (list.count() == 0) return w.size();
  for (std::size_t i = 0; i < list.count(); ++i) {
    if (i) w.write<char>(' ');
    const char* label = list.data()[i].c_str();
    w.writeBytes(label, strnlen(label, Label::capacity - 1));
  }
  w.write<char>(0);
  return w.size();
}

std::size_t readBinary(LabelList& list, const void* in, std::size_t available) {
  bytes::Reader r(in, available, "LabelList");
  const uint32_t count = r.read<uint32_t>();
  LabelList read;
  if (count != 0) {
    const std::string text = r.readText();
    // Each label takes at least one character plus a space or the terminator, so 3 labels need 6
    // bytes: "a b c" with its zero just passes. A shorter text gives an empty list, but its bytes
    // still count as consumed.
    if (text.size() + 1 >= 2ull * count) {
      std::size_t at = 0;
      for (uint32_t i = 0; i < count && at < text.size(); ++i) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        if (at >= text.size()) break;
        read.append(Label(text.c_str() + at));
        while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
      }
    }
  }
  list = read;
  return r.consumed();
}

void appendText(const LabelList& list, std::string& text) {
  char head[32];
  std::snprintf(head, sizeof(head), "%llu: ", static_cast<unsigned long long>(list.count()));
  text += head;
  for (std::size_t i = 0; i < list.count(); ++i) {
    if (i) text += ' ';
    text += list.data()[i].c_str();
  }
}

}  // namespace karvex
