// Short fixed texts and their list (a Variant payload).
#pragma once

#include "kvcommon/list.h"

namespace karvex {

/// A fixed text of at most 255 characters and a terminating zero. Set from a text, it keeps the
/// characters before the first white-space character: labels are single words.
struct Label {
  static const size_t capacity = 256;
  char text[capacity];

  Label() : text{} {}
  explicit Label(const char* source) : text{} { set(source); }

  void set(const char* source);
  /// Bounded copy of another label's text (always terminated).
  void copyFrom(const Label& other);
  const char* c_str() const { return text; }
};

class LabelList : public List<Label> {
 public:
  LabelList() {}
  explicit LabelList(size_t capacity) : List<Label>(capacity) {}
  LabelList(const LabelList& other) : List<Label>(other) {}
  LabelList& operator=(const LabelList& other);
};

}  // namespace karvex
