#include "qon_solver/tripletmap.h"

#include <cmath>
#include <limits>

namespace qon_solver {

namespace {

// compress keeps a merged sum only at or above this magnitude (the square root of 1e-307).
constexpr double kMergeThreshold = 3.1622776601683795e-154;

}  // namespace

void TripletMap::reset(int32_t m, int32_t n) {
  clear();
  m_m = m;
  m_n = n;
}

void TripletMap::clear() {
  m_ready = false;
  m_m = m_n = 0;
  m_rows.clear();
  m_cols.clear();
  m_slots.clear();
  m_colPtr.clear();
  m_rowIndex.clear();
}

bool TripletMap::finish() {
  m_ready = false;
  const std::size_t count = m_rows.size();
  if (m_m < 0 || m_n < 0 || count > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    clear();
    return false;
  }
  for (std::size_t t = 0; t < count; ++t)
    if (m_rows[t] < 0 || m_rows[t] >= m_m || m_cols[t] < 0 || m_cols[t] >= m_n) {
      clear();
      return false;
    }

  // Two stable counting passes, by row and then by column, leave the triplets in column-major
  // order; equal positions are then neighbours and share a slot.
  std::vector<int32_t> byRow(count), order(count);
  {
    std::vector<int32_t> next(static_cast<std::size_t>(m_m) + 1, 0);
    for (std::size_t t = 0; t < count; ++t) ++next[static_cast<std::size_t>(m_rows[t]) + 1];
    for (int32_t i = 0; i < m_m; ++i) next[static_cast<std::size_t>(i) + 1] += next[static_cast<std::size_t>(i)];
    for (std::size_t t = 0; t < count; ++t) byRow[static_cast<std::size_t>(next[m_rows[t]]++)] = static_cast<int32_t>(t);
  }
  {
    std::vector<int32_t> next(static_cast<std::size_t>(m_n) + 1, 0);
    for (std::size_t t = 0; t < count; ++t) ++next[static_cast<std::size_t>(m_cols[t]) + 1];
    for (int32_t j = 0; j < m_n; ++j) next[static_cast<std::size_t>(j) + 1] += next[static_cast<std::size_t>(j)];
    for (std::size_t k = 0; k < count; ++k) {
      const int32_t t = byRow[k];
      order[static_cast<std::size_t>(next[m_cols[static_cast<std::size_t>(t)]]++)] = t;
    }
  }
  m_slots.assign(count, 0);
  m_colPtr.assign(static_cast<std::size_t>(m_n) + 1, 0);
  m_rowIndex.clear();
  int32_t lastRow = -1, lastCol = -1;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t t = static_cast<std::size_t>(order[k]);
    const int32_t r = m_rows[t], c = m_cols[t];
    if (r != lastRow || c != lastCol) {
      m_rowIndex.push_back(r);
      ++m_colPtr[static_cast<std::size_t>(c) + 1];
      lastRow = r;
      lastCol = c;
    }
    m_slots[t] = static_cast<int32_t>(m_rowIndex.size()) - 1;
  }
  for (int32_t j = 0; j < m_n; ++j) m_colPtr[static_cast<std::size_t>(j) + 1] += m_colPtr[static_cast<std::size_t>(j)];
  std::vector<int32_t>().swap(m_rows);
  std::vector<int32_t>().swap(m_cols);
  m_ready = true;
  return true;
}

bool TripletMap::pack(const std::vector<double>& sums, CompressedColumns& out) const {
  if (!m_ready || sums.size() != m_rowIndex.size()) return false;
  out.m = m_m;
  out.n = m_n;
  out.colPtr.resize(static_cast<std::size_t>(m_n) + 1);
  out.values.resize(m_rowIndex.size());
  out.rowIndex.resize(m_rowIndex.size());
  std::size_t kept = 0, nonzero = 0;
  out.colPtr[0] = 0;
  for (int32_t j = 0; j < m_n; ++j) {
    for (int32_t s = m_colPtr[static_cast<std::size_t>(j)]; s < m_colPtr[static_cast<std::size_t>(j) + 1]; ++s) {
      const double v = sums[static_cast<std::size_t>(s)];
      if (std::isnan(v)) return false;
      if (v != 0.0) ++nonzero;
      if (std::fabs(v) >= kMergeThreshold) {
        out.values[kept] = v;
        out.rowIndex[kept] = m_rowIndex[static_cast<std::size_t>(s)];
        ++kept;
      }
    }
    out.colPtr[static_cast<std::size_t>(j) + 1] = static_cast<int32_t>(kept);
  }
  if (nonzero < 2) return false;
  out.values.resize(kept);
  out.rowIndex.resize(kept);
  return true;
}

}  // namespace qon_solver
