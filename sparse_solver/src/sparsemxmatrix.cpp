/*
 * Stores a matrix by compressed columns: column j occupies positions p[j] up to p[j + 1] in i (row
 * indices) and x (values). Operations that change the pattern fill a fresh Arrays object while
 * still reading the old storage; adopt then frees the old arrays, and disown leaves the new ones
 * with a single owner. The owns flag tells whether release frees the arrays or just drops the
 * pointers. Lookup is a binary search, so rows must ascend within each column.
 */
#include "karvex/sparsemxmatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <numeric>
#include <vector>

#include "densehelpers.h"

namespace karvex {

namespace {

constexpr size_t kAlignment = 16;

// Rounds the size up to a multiple of the alignment, as std::aligned_alloc expects: five doubles
// take 40 bytes and get 48. The contents are uninitialised, and a count below one still yields
// room for one element.
template <typename T>
T* alignedArray(int64_t count) {
  if (count < 1) count = 1;
  if (static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max() / sizeof(T) - kAlignment)
    throw std::bad_alloc();
  size_t bytes = static_cast<size_t>(count) * sizeof(T);
  bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  void* block = std::aligned_alloc(kAlignment, bytes);
  if (!block) throw std::bad_alloc();
  return static_cast<T*>(block);
}

template <typename Value>
bool isZeroOrNaN(Value v) {
  return v == Value(0) || std::isnan(v);
}

/// Owned arrays under construction, freed unless handed over.
template <typename Index, typename Value>
struct Arrays {
  Value* x = nullptr;
  Index* i = nullptr;
  Index* p = nullptr;
  Index capacity = 0;
  Arrays(int64_t cap, int64_t ncol) {
    if (cap > std::numeric_limits<Index>::max()) qon_solver::detail::fail("SparseMxMatrix: too many entries");
    capacity = static_cast<Index>(std::max<int64_t>(cap, 1));
    x = alignedArray<Value>(capacity);
    i = alignedArray<Index>(capacity);
    p = alignedArray<Index>(ncol + 1);
    std::fill(p, p + ncol + 1, Index(0));
  }
  Arrays(const Arrays&) = delete;
  Arrays& operator=(const Arrays&) = delete;
  ~Arrays() {
    std::free(x);
    std::free(i);
    std::free(p);
  }
  void disown() { x = nullptr, i = nullptr, p = nullptr; }
};

}  // namespace

template <typename Index, typename Value>
SparseMxMatrix<Index, Value>::SparseMxMatrix(Index nr, Index nc, Index nz, bool own)
    : nrow(nr), ncol(nc), nzmax(0), x(nullptr), i(nullptr), p(nullptr), owns(own) {
  if (nr < 0 || nc < 0) qon_solver::detail::invalid("SparseMxMatrix: negative size");
  if (!own) return;
  Arrays<Index, Value> a(nz, nc);
  adopt(a.x, a.i, a.p, a.capacity);
  a.disown();
}

template <typename Index, typename Value>
SparseMxMatrix<Index, Value>::~SparseMxMatrix() {
  release();
}

template <typename Index, typename Value>
void SparseMxMatrix<Index, Value>::release() {
  if (owns) {
    std::free(x);
    std::free(i);
    std::free(p);
  }
  x = nullptr;
  i = nullptr;
  p = nullptr;
}

// Frees the current arrays first, so callers must have finished reading them. The new ones end up
// in std::free, and nrow and ncol are left for the caller to set.
template <typename Index, typename Value>
void SparseMxMatrix<Index, Value>::adopt(Value* nx, Index* ni, Index* np, Index capacity) {
  release();
  x = nx;
  i = ni;
  p = np;
  nzmax = capacity;
  owns = true;
}

template <typename Index, typename Value>
void SparseMxMatrix<Index, Value>::view(Index nr, Index nc, Index nz, Value* vx, Index* vi, Index* vp) {
  release();
  nrow = nr;
  ncol = nc;
  nzmax = nz;
  x = vx;
  i = vi;
  p = vp;
  owns = false;
}

// Overwrites the arrays in place, pattern included, so a view writes through to the foreign
// storage.
template <typename Index, typename Value>
void SparseMxMatrix<Index, Value>::copyValues(const SparseMxMatrix& other) {
  if (other.nrow != nrow || other.ncol != ncol || !p || other.nnz() > nzmax)
    qon_solver::detail::invalid("SparseMxMatrix::copyValues: shape or capacity does not match");
  const Index nz = other.nnz();
  std::copy(other.p, other.p + ncol + 1, p);
  std::copy(other.x, other.x + nz, x);
  std::copy(other.i, other.i + nz, i);
}

// Both matrices point at the same arrays afterwards. With own set and other owning, the duty to
// free moves here and other becomes a view, valid until this matrix frees or replaces the arrays;
// otherwise this one is the view.
template <typename Index, typename Value>
void SparseMxMatrix<Index, Value>::takeArrays(SparseMxMatrix& other, bool own) {
  if (&other == this) return;
  release();
  nrow = other.nrow;
  ncol = other.ncol;
  nzmax = other.nzmax;
  x = other.x;
  i = other.i;
  p = other.p;
  owns = own && other.owns;
  if (owns) other.owns = false;
}

// Rebuilds every column, taking col from a dense array of nrow values without its zeros and NaN.
// nz is a lower bound for the new capacity.
template <typename Index, typename Value>
void SparseMxMatrix<Index, Value>::replaceColumn(Index col, const Value* column, Index nz) {
  if (col < 0 || col >= ncol) qon_solver::detail::invalid("SparseMxMatrix::replaceColumn: column out of range");
  int64_t count = static_cast<int64_t>(nnz()) - (p[col + 1] - p[col]);
  for (Index r = 0; r < nrow; ++r)
    if (!isZeroOrNaN(column[r])) ++count;
  Arrays<Index, Value> a(std::max<int64_t>(nz, count), ncol);
  Index k = 0;
  for (Index j = 0; j < ncol; ++j) {
    a.p[j] = k;
    if (j == col) {
      for (Index r = 0; r < nrow; ++r)
        if (!isZeroOrNaN(column[r])) {
          a.x[k] = column[r];
          a.i[k++] = r;
        }
    } else {
      for (Index q = p[j]; q < p[j + 1]; ++q) {
        a.x[k] = x[q];
        a.i[k++] = i[q];
      }
    }
  }
  a.p[ncol] = k;
  // Arrays built here are always freed by this object, even when it viewed foreign ones before.
  adopt(a.x, a.i, a.p, a.capacity);
  a.disown();
}

// Returns null for an absent entry, whereas a stored zero gives a valid pointer. The row has no
// range check: one outside the matrix is just not found.
template <typename Index, typename Value>
const Value* SparseMxMatrix<Index, Value>::find(Index row, Index col) const {
  if (col < 0 || col >= ncol) return nullptr;
  const Index* first = i + p[col];
  const Index* last = i + p[col + 1];
  const Index* at = std::lower_bound(first, last, row);
  return (at != last && *at == row) ? x + (at - i) : nullptr;
}

template <typename Index, typename Value>
Value* SparseMxMatrix<Index, Value>::find(Index row, Index col) {
  return const_cast<Value*>(static_cast<const SparseMxMatrix*>(this)->find(row, col));
}

template <typename Index, typename Value>
void SparseMxMatrix<Index, Value>::diagonal(Value* out) const {
  for (Index j = 0; j < ncol; ++j) {
    const Value* v = find(j, j);
    out[j] = v ? *v : Value(0);
  }
}

template <typename Index, typename Value>
void SparseMxMatrix<Index, Value>::setTransposeOf(const SparseMxMatrix& source) {
  const Index nz = source.nnz();
  Arrays<Index, Value> a(nz, source.nrow);
  // Count the entries per row of source, then scatter in column order: each row's entries
  // arrive by increasing column, so the result's columns list rows ascending.
  for (Index q = 0; q < nz; ++q) ++a.p[source.i[q] + 1];
  // Row counts 2, 0, 1 sit in p as 0, 2, 0, 1 and become the offsets 0, 2, 2, 3.
  for (Index r = 0; r < source.nrow; ++r) a.p[r + 1] += a.p[r];
  std::vector<Index> next(a.p, a.p + source.nrow);
  for (Index j = 0; j < source.ncol; ++j)
    for (Index q = source.p[j]; q < source.p[j + 1]; ++q) {
      const Index dst = next[source.i[q]]++;
      a.i[dst] = j;
      a.x[dst] = source.x[q];
    }
  // Both sizes are read before either is assigned: when source is this matrix, setting nrow first
  // would change the value meant for ncol.
  const Index nr = source.ncol, nc = source.nrow;
  adopt(a.x, a.i, a.p, a.capacity);
  a.disown();
  nrow = nr;
  ncol = nc;
}

// map[old row] gives the new row and must be one-to-one, as two rows sent to the same index would
// stay as duplicate entries. Column lengths do not change, so the offsets are copied; the entries
// inside each column are sorted again for find.
template <typename Index, typename Value>
void SparseMxMatrix<Index, Value>::setRowsRenamed(const SparseMxMatrix& source, const Index* map) {
  const Index nz = source.nnz();
  Arrays<Index, Value> a(nz, source.ncol);
  std::copy(source.p, source.p + source.ncol + 1, a.p);
  std::vector<std::pair<Index, Value>> column;
  for (Index j = 0; j < source.ncol; ++j) {
    column.clear();
    for (Index q = source.p[j]; q < source.p[j + 1]; ++q) column.emplace_back(map[source.i[q]], source.x[q]);
    std::sort(column.begin(), column.end(),
              [](const std::pair<Index, Value>& l, const std::pair<Index, Value>& r) { return l.first < r.first; });
    Index k = source.p[j];
    for (const auto& e : column) {
      a.i[k] = e.first;
      a.x[k++] = e.second;
    }
  }
  const Index nr = source.nrow, nc = source.ncol;
  adopt(a.x, a.i, a.p, a.capacity);
  a.disown();
  nrow = nr;
  ncol = nc;
}

template <typename Index, typename Value>
void SparseMxMatrix<Index, Value>::setPermuted(const SparseMxMatrix& source, const Index* rowOrder,
                                               const Index* colOrder) {
  // Column j of a temporary is column colOrder[j] of source.
  SparseMxMatrix tmp(source.nrow, source.ncol, source.nnz(), true);
  Index k = 0;
  for (Index j = 0; j < source.ncol; ++j) {
    tmp.p[j] = k;
    const Index c = colOrder[j];
    for (Index q = source.p[c]; q < source.p[c + 1]; ++q) {
      tmp.i[k] = source.i[q];
      tmp.x[k++] = source.x[q];
    }
  }
  tmp.p[source.ncol] = k;
  // Source row rowOrder[r] becomes row r.
  std::vector<Index> inverse(static_cast<size_t>(source.nrow));
  // setRowsRenamed needs the old-to-new direction, which is the inverse of rowOrder: {2, 0, 1}
  // turns into {1, 2, 0}.
  for (Index r = 0; r < source.nrow; ++r) inverse[rowOrder[r]] = r;
  setRowsRenamed(tmp, inverse.data());
}

// Keeps the shape and stores min(nrow, ncol) entries, even when value is zero. Two rows and three
// columns give the offsets 0, 1, 2, 2: the last column is empty.
template <typename Index, typename Value>
void SparseMxMatrix<Index, Value>::setScaledIdentity(Value value) {
  const Index d = std::min(nrow, ncol);
  Arrays<Index, Value> a(d, ncol);
  for (Index j = 0; j < ncol; ++j) {
    a.p[j] = std::min(j, d);
    if (j < d) {
      a.i[j] = j;
      a.x[j] = value;
    }
  }
  a.p[ncol] = d;
  adopt(a.x, a.i, a.p, a.capacity);
  a.disown();
}

// Adds the dense column s (nrow values) to column col and the dense row r (ncol values) to row
// col. Without copyInputs, s and r serve as work space and the caller finds them changed.
template <typename Index, typename Value>
void SparseMxMatrix<Index, Value>::updateColumn(Index col, Value* s, Value* r, bool copyInputs) {
  if (col < 0 || col >= ncol || col >= nrow) qon_solver::detail::invalid("SparseMxMatrix::updateColumn: column out of range");
  std::vector<Value> sCopy, rCopy;
  if (copyInputs) {
    sCopy.assign(s, s + nrow);
    rCopy.assign(r, r + ncol);
    s = sCopy.data();
    r = rCopy.data();
  }
  for (Index q = p[col]; q < p[col + 1]; ++q) s[i[q]] += x[q];
  // s now collects the whole new column, so the crossing entry takes both parts here: a stored 5
  // with s[col] 1 and r[col] 2 gives 8.
  s[col] += r[col];
  r[col] = 0;

  int64_t count = 0;
  for (Index row = 0; row < nrow; ++row)
    if (!isZeroOrNaN(s[row])) ++count;
  // This is an upper bound: where column f already stores row col, the value from r is merged into
  // it and the extra place stays unused.
  for (Index f = 0; f < ncol; ++f)
    if (f != col) count += (p[f + 1] - p[f]) + (isZeroOrNaN(r[f]) ? 0 : 1);

  Arrays<Index, Value> a(count, ncol);
  Index k = 0;
  for (Index f = 0; f < ncol; ++f) {
    a.p[f] = k;
    if (f == col) {
      for (Index row = 0; row < nrow; ++row)
        if (!isZeroOrNaN(s[row])) {
          a.i[k] = row;
          a.x[k++] = s[row];
        }
      continue;
    }
    const bool add = !isZeroOrNaN(r[f]);
    bool placed = false;
    for (Index q = p[f]; q < p[f + 1]; ++q) {
      const Index row = i[q];
      // The new entry goes before the first larger row to keep the order: with col 3, rows 1, 5
      // become 1, 3, 5.
      if (add && !placed && row > col) {
        a.i[k] = col;
        a.x[k++] = r[f];
        placed = true;
      }
      a.i[k] = row;
      a.x[k] = x[q];
      if (row == col) {
        a.x[k] += r[f];
        placed = true;
      }
      ++k;
    }
    if (add && !placed) {
      a.i[k] = col;
      a.x[k++] = r[f];
    }
  }
  a.p[ncol] = k;
  adopt(a.x, a.i, a.p, a.capacity);
  a.disown();
}

// The members are defined in this source file, so other sources can link only against the types
// instantiated here.
template class SparseMxMatrix<int, double>;

}  // namespace karvex
