/*
 * Orders objects by address through std::less, a total order even for unrelated pointers.
 */
#include "qoncore/sequencenumber.h"

#include <functional>

namespace qoncore {

SequenceNumber::~SequenceNumber() {}

bool SequenceNumber::lessThan(const SequenceNumber* a, const SequenceNumber* b) {
  return std::less<const SequenceNumber*>()(a, b);
}

}  // namespace qoncore
