// Where each triplet of a fixed assembly lands in the compressed-column arrays.
//
// A Newton step assembles the same positions in the same order again and again, with new
// values. The map records, once, the slot of every triplet in the compressed arrays; a step then
// adds its values into those slots in triplet order instead of building, sorting and merging a
// triplet list, and `pack` turns the sums into exactly the arrays that ProtoSparse::compress
// followed by toCompressedColumns would give for the same triplets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qon_solver/protosparse.h"

namespace qon_solver {

class TripletMap {
 public:
  /// Starts a new map of an m x n matrix; the positions follow with add, in assembly order.
  void reset(int32_t m, int32_t n);
  void add(int32_t row, int32_t col) {
    m_rows.push_back(row);
    m_cols.push_back(col);
  }
  /// Gives every position added since reset its slot. False (and no map) when a position lies
  /// outside the matrix or the positions do not fit 32-bit slots.
  bool finish();
  bool ready() const { return m_ready; }
  void clear();

  int32_t rows() const { return m_m; }
  int32_t cols() const { return m_n; }
  /// Triplets of the assembly, and the distinct positions among them (the slots).
  std::size_t tripletCount() const { return m_slots.size(); }
  std::size_t slotCount() const { return m_rowIndex.size(); }
  /// Slot of each triplet, in assembly order. Slots run column by column, rows ascending.
  const std::vector<int32_t>& slots() const { return m_slots; }

  /// sums[s] must be 0.0 plus the values of the triplets of slot s, added in triplet order (zero
  /// values may be added or left out). Fills `out` with the compressed-column arrays that the
  /// triplets with nonzero values give after compress: sums below compress's threshold in
  /// magnitude are dropped. Returns false, leaving `out` unspecified, where compress could
  /// decide otherwise: a NaN sum (compress drops NaN triplets before summing) or fewer than two
  /// nonzero sums (compress keeps a single triplet whatever its value). Build the triplets then.
  bool pack(const std::vector<double>& sums, CompressedColumns& out) const;

 private:
  int32_t m_m = 0;
  int32_t m_n = 0;
  bool m_ready = false;
  std::vector<int32_t> m_rows, m_cols;  // positions while building
  std::vector<int32_t> m_slots;
  std::vector<int32_t> m_colPtr;    // n + 1 slot pointers
  std::vector<int32_t> m_rowIndex;  // row of each slot
};

}  // namespace qon_solver
