/*
 * Fills the list from an integer array, reserving its full size first and casting each element to
 * unsigned.
 */
#include "kvcommon/intlist.h"

namespace karvex {

IntList::IntList(const KvIntArray& array) {
  reserve(array.size());
  for (KvSize i = 0; i < array.size(); ++i) append(static_cast<unsigned int>(array[i]));
}

IntList& IntList::operator=(const IntList& other) {
  List<unsigned int>::operator=(other);
  return *this;
}

}  // namespace karvex
