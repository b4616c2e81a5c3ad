// The sparse-matrix record that a host's XML loader fills.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "qon_solver/protosparse.h"

namespace qon_solver {

struct SparseXMLMatrix {
  std::vector<int32_t> size;                            ///< row count, column count
  std::vector<std::pair<int32_t, int32_t>> indices;     ///< (row, col) of entry k
  std::vector<double> values;                           ///< value of entry k

  /// Replaces out's content with these entries (zeros and NaN skipped). The record is outside
  /// input: a malformed size, mismatched list lengths or an index outside the size throw
  /// KvException and leave out untouched.
  void toProtoSparse(ProtoSparse& out) const;
};

}  // namespace qon_solver
