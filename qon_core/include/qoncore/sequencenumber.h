// Common base of the objects a problem orders: variables and cost functions sort by address,
// which keeps every walk over them repeatable within one run.
#pragma once

namespace qoncore {

class SequenceNumber {
 public:
  SequenceNumber() {}
  SequenceNumber(const SequenceNumber&) = delete;
  SequenceNumber& operator=(const SequenceNumber&) = delete;
  virtual ~SequenceNumber();

  /// The lower address first.
  static bool lessThan(const SequenceNumber* a, const SequenceNumber* b);
};

/// Comparison object for ordered containers of SequenceNumber pointers.
struct SequenceLess {
  bool operator()(const SequenceNumber* a, const SequenceNumber* b) const { return SequenceNumber::lessThan(a, b); }
};

}  // namespace qoncore
