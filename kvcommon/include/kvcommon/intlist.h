// List of unsigned integers (a Variant payload).
#pragma once

#include "kvcommon/list.h"
#include "kvtypes/kvarray.h"

namespace karvex {

class IntList : public List<unsigned int> {
 public:
  IntList() {}
  explicit IntList(size_t capacity) : List<unsigned int>(capacity) {}
  IntList(const IntList& other) : List<unsigned int>(other) {}
  /// The array's elements in order (negative values wrap as unsigned).
  explicit IntList(const KvIntArray& array);
  IntList& operator=(const IntList& other);
};

}  // namespace karvex
