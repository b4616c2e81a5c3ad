// Small element loops shared by the variable kinds; they honour the matrices' strides.
#pragma once

#include "kvtypes/kvmatrix.h"

namespace qoncore {
namespace detail {

inline void clear(KvMatrix& m) {
  for (KvSize i = 0; i < m.rows(); ++i)
    for (KvSize j = 0; j < m.cols(); ++j) m(i, j) = 0.0;
}

/// Cleared, then value on the diagonal.
inline void setScaledIdentity(KvMatrix& m, double value) {
  clear(m);
  for (KvSize i = 0; i < m.rows() && i < m.cols(); ++i) m(i, i) = value;
}

}  // namespace detail
}  // namespace qoncore
