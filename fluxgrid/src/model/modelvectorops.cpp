/*
 * Index and ordering helpers on KvVector: picking elements by index, sorting, reducing to distinct
 * values and finding matches. Each one gathers its whole result in local vectors before
 * assignValues writes an output, so an output may also be an input. Positions are zero-based and
 * travel as doubles.
 */
#include "fluxgrid/modelvectorops.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

void assignValues(KvVector& out, const std::vector<double>& values) {
  KvVector_assign(&out, values.size(), values.empty() ? nullptr : values.data());
  if (!values.empty() && !out.m_data) throw std::bad_alloc();
}

/// Ascending with NaN after every number, so that sorting stays a strict weak order.
bool lessNanLast(double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

}  // namespace

// For values {5, 6, 7} and indices {2, 0.5, 0} out becomes {7, 5}, so out can be shorter than
// indices.
void gatherByIndex(KvVector& out, const KvVector& values, const KvVector& indices) {
  std::vector<double> kept;
  kept.reserve(indices.size());
  for (KvSize i = 0; i < indices.size(); ++i) {
    const double k = indices.m_data[i];
    // Negative, fractional and non-finite indices name no element either.
    if (!(k >= 0.0 && k < static_cast<double>(values.size())) || k != std::floor(k)) continue;
    kept.push_back(values.m_data[static_cast<KvSize>(k)]);
  }
  assignValues(out, kept);
}

void sortedCopy(KvVector& out, const KvVector& values) {
  std::vector<double> v(values.m_data, values.m_data + values.size());
  std::sort(v.begin(), v.end(), lessNanLast);
  assignValues(out, v);
}

// Each NaN stays in unique, because NaN does not equal itself, while lower_bound gives all of them
// the position of the first. For {3, 1, 3} unique is {1, 3} and index is {1, 0, 1}.
void uniqueWithIndex(KvVector& unique, KvVector& index, const KvVector& values) {
  const KvSize n = values.size();
  std::vector<double> u(values.m_data, values.m_data + n);
  std::sort(u.begin(), u.end(), lessNanLast);
  u.erase(std::unique(u.begin(), u.end()), u.end());
  std::vector<double> positions(n, 0.0);
  for (KvSize i = 0; i < n; ++i)
    positions[i] = static_cast<double>(std::lower_bound(u.begin(), u.end(), values.m_data[i], lessNanLast) - u.begin());
  assignValues(unique, u);
  assignValues(index, positions);
}

void indicesEqual(KvVector& out, const KvVector& values, double v) {
  std::vector<double> positions;
  for (KvSize i = 0; i < values.size(); ++i)
    if (values.m_data[i] == v) positions.push_back(static_cast<double>(i));
  assignValues(out, positions);
}
