/*
 * Stores labels as short, terminated texts in a fixed buffer, cutting whatever does not fit.
 */
#include "kvcommon/label.h"

namespace karvex {

namespace {
// White space as the "C" locale defines it, whatever the process locale.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

void Label::set(const char* source) {
  size_t n = 0;
  if (source) {
    // Stops at the first blank and leaves room for the terminator: "ab cd" is stored as "ab", and
    // a null source as an empty label.
    while (n < capacity - 1 && source[n] != 0 && !isBlank(source[n])) {
      text[n] = source[n];
      ++n;
    }
  }
  text[n] = 0;
}

void Label::copyFrom(const Label& other) {
  if (this == &other) return;
  size_t n = 0;
  while (n < capacity - 1 && other.text[n] != 0) {
    text[n] = other.text[n];
    ++n;
  }
  text[n] = 0;
}

LabelList& LabelList::operator=(const LabelList& other) {
  if (this == &other) return *this;
  // Room is prepared before the elements are written, and the count is set once they are filled.
  prepareAssign(other.count());
  for (size_t i = 0; i < other.count(); ++i) data()[i].copyFrom(other.data()[i]);
  setCount(other.count());
  return *this;
}

}  // namespace karvex
