/*
 * Holds a compressed-column pattern together with one slot per triplet that names a position in
 * it. adopt takes the arrays over and sets m_ready only when its tests pass; pack then turns one
 * sum per position into a compressed matrix, leaving out small values. Until an adopt succeeds,
 * and again after clear, pack returns false.
 */
#include "qon_solver/tripletmap.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qon_solver {

void TripletMap::clear() {
  m_ready = false;
  m_m = m_n = 0;
  m_count = 0;
  m_slots.reset();
  // Swapping with an empty vector gives the memory back, which clear on the vector would not.
  std::vector<int32_t>().swap(m_colPtr);
  std::vector<int32_t>().swap(m_rowIndex);
}

bool TripletMap::adopt(int32_t m, int32_t n, std::vector<int32_t> colPtr, std::vector<int32_t> rowIndex,
                       std::unique_ptr<int32_t[]> slots, std::size_t count) {
  // The old map is gone even when the new one is refused.
  clear();
  const std::size_t positions = rowIndex.size();
  bool ok = m >= 0 && n >= 0 && colPtr.size() == static_cast<std::size_t>(n) + 1 && colPtr[0] == 0 &&
            static_cast<std::size_t>(colPtr.back()) == positions &&
            positions <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) && (slots || count == 0);
  for (int32_t j = 0; ok && j < n; ++j) {
    const int32_t begin = colPtr[static_cast<std::size_t>(j)], end = colPtr[static_cast<std::size_t>(j) + 1];
    ok = begin <= end;
    for (int32_t k = begin; ok && k < end; ++k) {
      const int32_t r = rowIndex[static_cast<std::size_t>(k)];
      // Rows must rise strictly, so a repeated row within a column is refused too.
      ok = r >= 0 && r < m && (k == begin || rowIndex[static_cast<std::size_t>(k) - 1] < r);
    }
  }
  for (std::size_t t = 0; ok && t < count; ++t) ok = slots[t] >= 0 && static_cast<std::size_t>(slots[t]) < positions;
  if (!ok) return false;
  m_m = m;
  m_n = n;
  m_count = count;
  m_colPtr = std::move(colPtr);
  m_rowIndex = std::move(rowIndex);
  m_slots = std::move(slots);
  m_ready = true;
  return true;
}

// On NaN, out is left partly filled; with fewer than two nonzero sums it is complete, yet the
// result is still false.
bool TripletMap::pack(const std::vector<double>& sums, CompressedColumns& out) const {
  if (!m_ready || sums.size() != m_rowIndex.size()) return false;
  out.m = m_m;
  out.n = m_n;
  out.colPtr.resize(static_cast<std::size_t>(m_n) + 1);
  // Appended rather than resized, so that the kept capacity is not zero-filled first.
  out.values.clear();
  out.rowIndex.clear();
  out.values.reserve(m_rowIndex.size());
  out.rowIndex.reserve(m_rowIndex.size());
  std::size_t nonzero = 0;
  out.colPtr[0] = 0;
  for (int32_t j = 0; j < m_n; ++j) {
    for (int32_t s = m_colPtr[static_cast<std::size_t>(j)]; s < m_colPtr[static_cast<std::size_t>(j) + 1]; ++s) {
      const double v = sums[static_cast<std::size_t>(s)];
      if (std::isnan(v)) return false;
      // Counted before the threshold: 1.0 and a nonzero sum below the threshold store one value
      // but still return true.
      if (v != 0.0) ++nonzero;
      if (std::fabs(v) >= ProtoSparse::kMergeThreshold) {
        out.values.push_back(v);
        out.rowIndex.push_back(m_rowIndex[static_cast<std::size_t>(s)]);
      }
    }
    out.colPtr[static_cast<std::size_t>(j) + 1] = static_cast<int32_t>(out.values.size());
  }
  return nonzero >= 2;
}

}  // namespace qon_solver
