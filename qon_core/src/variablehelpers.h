// Small element loops shared by the variable kinds; they honour the matrices' strides.
#pragma once

#include <vector>

#include "kvtypes/kvmatrix.h"

namespace qoncore {
namespace detail {

inline void clear(KvMatrix& m) {
  for (KvSize i = 0; i < m.rows(); ++i)
    for (KvSize j = 0; j < m.cols(); ++j) m(i, j) = 0.0;
}

/// Room for one more element, so that a following push_back cannot throw. Grows geometrically:
/// reserving exactly one more each time copies the whole list on every append.
template <class T>
void reserveForAppend(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(v.size() < 4 ? 4 : 2 * v.size());
}

/// Cleared, then value on the diagonal.
inline void setScaledIdentity(KvMatrix& m, double value) {
  clear(m);
  for (KvSize i = 0; i < m.rows() && i < m.cols(); ++i) m(i, i) = value;
}

}  // namespace detail
}  // namespace qoncore
