// Where each triplet of a fixed assembly lands in the compressed-column arrays.
//
// A Newton step assembles the same positions in the same order again and again, with new
// values. The map records, once, the slot of every triplet in the compressed arrays; a step then
// adds its values into those slots in triplet order instead of building, sorting and merging a
// triplet list, and `pack` turns the sums into exactly the arrays that ProtoSparse::compress
// followed by toCompressedColumns would give for the same triplets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qon_solver/protosparse.h"

namespace qon_solver {

/// The distinct rows of one column after another, in ascending order, each given its slot in the
/// row-index array being built: the step that turns triplet positions into compressed columns.
class ColumnRows {
 public:
  explicit ColumnRows(int32_t rows)
      : m_seenIn(static_cast<std::size_t>(rows), -1), m_slotOfRow(static_cast<std::size_t>(rows), 0), m_low(rows),
        m_rows(rows) {}
  void start(int32_t column) {
    m_column = column;
    m_distinct.clear();
    m_low = m_rows;
    m_high = -1;
  }
  void see(int32_t row) {
    if (m_seenIn[static_cast<std::size_t>(row)] == m_column) return;
    m_seenIn[static_cast<std::size_t>(row)] = m_column;
    m_distinct.push_back(row);
    if (row < m_low) m_low = row;
    if (row > m_high) m_high = row;
  }
  /// Appends the column's rows to rowIndex in ascending order, noting each one's slot there.
  void finish(std::vector<int32_t>& rowIndex) {
    // A column that fills much of its row range is read off in order; a sparse one is sorted.
    if (!m_distinct.empty() && static_cast<std::size_t>(m_high - m_low + 1) <= 16 * m_distinct.size()) {
      m_distinct.clear();
      for (int32_t r = m_low; r <= m_high; ++r)
        if (m_seenIn[static_cast<std::size_t>(r)] == m_column) m_distinct.push_back(r);
    } else {
      std::sort(m_distinct.begin(), m_distinct.end());
    }
    for (int32_t r : m_distinct) {
      m_slotOfRow[static_cast<std::size_t>(r)] = static_cast<int32_t>(rowIndex.size());
      rowIndex.push_back(r);
    }
  }
  /// The slot of a row of the column finished last.
  int32_t slotOf(int32_t row) const { return m_slotOfRow[static_cast<std::size_t>(row)]; }

 private:
  std::vector<int32_t> m_seenIn, m_slotOfRow, m_distinct;
  int32_t m_column = -1, m_low, m_high = -1, m_rows;
};

class TripletMap {
 public:
  /// Takes a map worked out by the assembly that knows the structure: the slots' column pointers
  /// (n + 1) and rows, ascending and distinct within a column, and every one of the `count`
  /// triplets' slot. False (and no map) when they do not fit together.
  bool adopt(int32_t m, int32_t n, std::vector<int32_t> colPtr, std::vector<int32_t> rowIndex,
             std::unique_ptr<int32_t[]> slots, std::size_t count);
  bool ready() const { return m_ready; }
  void clear();

  int32_t rows() const { return m_m; }
  int32_t cols() const { return m_n; }
  /// Triplets of the assembly, and the distinct positions among them (the slots).
  std::size_t tripletCount() const { return m_count; }
  std::size_t slotCount() const { return m_rowIndex.size(); }
  /// Slot of each triplet, in assembly order (tripletCount() of them). Slots run column by
  /// column, rows ascending.
  const int32_t* slots() const { return m_slots.get(); }

  /// sums[s] must be 0.0 plus the values of the triplets of slot s, added in triplet order (zero
  /// values may be added or left out). Fills `out` with the compressed-column arrays that the
  /// triplets with nonzero values give after compress: sums below ProtoSparse::kMergeThreshold in
  /// magnitude are dropped. Returns false, leaving `out` unspecified, where compress could
  /// decide otherwise: a NaN sum (compress drops NaN triplets before summing) or fewer than two
  /// nonzero sums (compress keeps a single triplet whatever its value). Build the triplets then.
  bool pack(const std::vector<double>& sums, CompressedColumns& out) const;

 private:
  int32_t m_m = 0;
  int32_t m_n = 0;
  bool m_ready = false;
  std::size_t m_count = 0;
  std::unique_ptr<int32_t[]> m_slots;
  std::vector<int32_t> m_colPtr;    // n + 1 slot pointers
  std::vector<int32_t> m_rowIndex;  // row of each slot
};

}  // namespace qon_solver
