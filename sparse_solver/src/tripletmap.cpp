#include "qon_solver/tripletmap.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qon_solver {

namespace {

// compress keeps a merged sum only at or above this magnitude (the square root of 1e-307).
constexpr double kMergeThreshold = 3.1622776601683795e-154;

}  // namespace

void TripletMap::clear() {
  m_ready = false;
  m_broken = false;
  m_m = m_n = 0;
  m_count = m_next = 0;
  m_slots.reset();
  m_bucketRow.reset();
  std::vector<int32_t>().swap(m_colPtr);
  std::vector<int32_t>().swap(m_rowIndex);
  std::vector<int32_t>().swap(m_fill);
}

bool TripletMap::start(int32_t m, int32_t n, std::size_t count) {
  clear();
  if (m < 0 || n < 0 || count > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
  m_m = m;
  m_n = n;
  m_count = count;
  m_colPtr.assign(static_cast<std::size_t>(n) + 1, 0);
  return true;
}

bool TripletMap::placeColumns() {
  if (m_next != m_count) return false;
  for (int32_t j = 0; j < m_n; ++j) m_colPtr[static_cast<std::size_t>(j) + 1] += m_colPtr[static_cast<std::size_t>(j)];
  m_fill.assign(m_colPtr.begin(), m_colPtr.end() - 1);
  // Left uninitialised: the second pass writes every element.
  m_slots.reset(new int32_t[m_count]);
  m_bucketRow.reset(new int32_t[m_count]);
  m_next = 0;
  return true;
}

bool TripletMap::finish() {
  if (m_broken || m_next != m_count) return fail();
  // Each column's distinct rows in order become its slots; a bucket entry is then replaced by
  // its slot, and every triplet's bucket position by the slot found there.
  ColumnRows rows(m_m);
  int32_t* bucket = m_bucketRow.get();
  int32_t begin = 0;
  for (int32_t j = 0; j < m_n; ++j) {
    const int32_t end = m_colPtr[static_cast<std::size_t>(j) + 1];
    rows.start(j);
    for (int32_t k = begin; k < end; ++k) rows.see(bucket[k]);
    rows.finish(m_rowIndex);
    for (int32_t k = begin; k < end; ++k) bucket[k] = rows.slotOf(bucket[k]);
    m_colPtr[static_cast<std::size_t>(j) + 1] = static_cast<int32_t>(m_rowIndex.size());
    begin = end;
  }
  int32_t* slots = m_slots.get();
  for (std::size_t t = 0; t < m_count; ++t) slots[t] = bucket[slots[t]];
  m_bucketRow.reset();
  std::vector<int32_t>().swap(m_fill);
  m_ready = true;
  return true;
}

bool TripletMap::adopt(int32_t m, int32_t n, std::vector<int32_t> colPtr, std::vector<int32_t> rowIndex,
                       std::unique_ptr<int32_t[]> slots, std::size_t count) {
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
      if (v != 0.0) ++nonzero;
      if (std::fabs(v) >= kMergeThreshold) {
        out.values.push_back(v);
        out.rowIndex.push_back(m_rowIndex[static_cast<std::size_t>(s)]);
      }
    }
    out.colPtr[static_cast<std::size_t>(j) + 1] = static_cast<int32_t>(out.values.size());
  }
  return nonzero >= 2;
}

}  // namespace qon_solver
