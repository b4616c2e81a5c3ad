/*
 * Keeps a matrix as a list of (row, column, value) elements, an optional inner dense matrix, or
 * both at once, its value being the sum of the two. Adding elements only appends to the list, so
 * it may be unsorted and hold several entries for one position. Compression settles this: without
 * a dense matrix it sorts the list by column, then row, and sums duplicates; with one it pours the
 * list into that matrix and empties it. Several queries and conversions compress first and so
 * change the object, while the compressed-column export is const and works on a copy when needed.
 */
#include "qon_solver/protosparse.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "densehelpers.h"
#include "kvcommon/kernelthreads.h"
#include "parallelsort.h"

namespace qon_solver {

using detail::invalid;

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;          // 2^-52

// Used when values enter or leave the list: NaN is dropped like a zero, but an infinity passes and
// stays visible to getInvalidIndex.
bool isZeroOrNaN(double v) { return v == 0.0 || std::isnan(v); }
// The bound is absolute and strict: a value of exactly 2^-52 does not count, nor does an infinity
// or NaN.
bool counts(double v) { return std::isfinite(v) && std::fabs(v) > kEpsilon; }

void checkSize(int32_t m, int32_t n) {
  if (m < 0 || n < 0)
    invalid("ProtoSparse: negative size " + std::to_string(m) + " x " + std::to_string(n));
}

// Two 32-bit numbers take at most 11 characters each, so with the punctuation and the terminator
// 27 bytes are enough.
std::string position(const MatrixElement& e) {
  char text[48];
  std::snprintf(text, sizeof text, "(%d, %d)", e.row(), e.col());
  return text;
}

}  // namespace

// Number of list elements to reserve: 32 m n for small sizes, at least 1024, and 32 (m + n) once
// the product passes 9999. For example 5 x 5 gives 800, raised to 1024; 10 x 20 gives 6400; 20 x
// 20 gives 12800, which is replaced by 32 * 40 = 1280.
int64_t defaultReservation(int32_t m, int32_t n) {
  const int64_t mm = std::max<int64_t>(m, 0), nn = std::max<int64_t>(n, 0);
  // 32 m n overflows for sizes near 2^31; any such product is far above the cap anyway.
  int64_t c = mm != 0 && nn > std::numeric_limits<int64_t>::max() / 32 / mm ? std::numeric_limits<int64_t>::max()
                                                                           : 32 * mm * nn;
  if (c < 1024) c = 1024;
  if (c > 9999) c = 32 * (mm + nn);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Construction

ProtoSparse::ProtoSparse() { m_elements.reserve(1024); }

ProtoSparse::ProtoSparse(int32_t m, int32_t n) : ProtoSparse(m, n, (m == 1 || n == 1) ? Dense : Sparse) {}

ProtoSparse::ProtoSparse(int32_t m, int32_t n, Mode mode) : m_m(m), m_n(n), m_mode(mode) {
  checkSize(m, n);
  if (mode == Dense) m_dense = detail::zeroMatrix(m, n);
  // Must follow the creation of m_dense: reserveAndClear looks at it to decide between reserving
  // list space and releasing it.
  reserveAndClear(0);
}

// Copies M or its transpose. A single row or column becomes a dense matrix with every value kept,
// NaN included; other shapes become a list without zeros and NaN.
ProtoSparse::ProtoSparse(const KvMatrix& M, bool transpose) {
  const int64_t r = static_cast<int64_t>(M.rows()), c = static_cast<int64_t>(M.cols());
  if (r > std::numeric_limits<int32_t>::max() || c > std::numeric_limits<int32_t>::max())
    invalid("ProtoSparse: matrix too large");
  m_m = static_cast<int32_t>(transpose ? c : r);
  m_n = static_cast<int32_t>(transpose ? r : c);
  if (r == 1 || c == 1) {
    m_mode = Dense;
    m_dense = detail::zeroMatrix(m_m, m_n);
    for (int64_t i = 0; i < r; ++i)
      for (int64_t j = 0; j < c; ++j) {
        if (transpose)
          (*m_dense)(j, i) = M(i, j);
        else
          (*m_dense)(i, j) = M(i, j);
      }
    return;
  }
  m_mode = Sparse;
  m_elements.reserve(static_cast<size_t>(defaultReservation(m_m, m_n)));
  // Column-major over the result, so the list comes out compressed.
  for (int32_t col = 0; col < m_n; ++col)
    for (int32_t row = 0; row < m_m; ++row) {
      const double v = transpose ? M(col, row) : M(row, col);
      if (!isZeroOrNaN(v)) m_elements.emplace_back(row, col, v);
    }
}

ProtoSparse::ProtoSparse(const ProtoSparse& other)
    : m_elements(other.m_elements), m_m(other.m_m), m_n(other.m_n), m_mode(other.m_mode) {
  if (other.m_dense) m_dense = std::make_unique<KvMatrix>(*other.m_dense);
}

// Copies first and swaps afterwards, so if an allocation throws while copying, this object still
// has its old contents.
ProtoSparse& ProtoSparse::operator=(const ProtoSparse& other) {
  if (this == &other) return *this;
  ProtoSparse copy(other);
  m_elements.swap(copy.m_elements);
  m_dense.swap(copy.m_dense);
  m_m = copy.m_m;
  m_n = copy.m_n;
  m_mode = copy.m_mode;
  return *this;
}

ProtoSparse::~ProtoSparse() = default;

// ---------------------------------------------------------------------------------------------
// Filling

void ProtoSparse::addElement(int32_t row, int32_t col, double v) {
  // Indices are not checked here. An element outside the matrix stays in the list until a
  // conversion such as makeDense or toCompressedColumns rejects it.
  if (isZeroOrNaN(v)) return;
  m_elements.emplace_back(row, col, v);
}

void ProtoSparse::addDenseElement(int32_t row, int32_t col, double v) {
  if (!m_dense || row < 0 || col < 0 || row >= m_m || col >= m_n)
    invalid("ProtoSparse::addDenseElement: no inner matrix or index out of range");
  (*m_dense)(row, col) += v;
}

void ProtoSparse::addDenseMatrix(const KvMatrix& M, int32_t row, int32_t col, bool transpose) {
  const int64_t r = static_cast<int64_t>(M.rows()), c = static_cast<int64_t>(M.cols());
  if (m_dense) {
    const int64_t br = transpose ? c : r, bc = transpose ? r : c;
    // The block's extents are 64-bit, so row + br and col + bc cannot wrap around for large
    // offsets.
    if (row < 0 || col < 0 || row + br > m_m || col + bc > m_n)
      invalid("ProtoSparse::addDenseMatrix: block outside the matrix");
    for (int64_t i = 0; i < r; ++i)
      for (int64_t j = 0; j < c; ++j) {
        if (transpose)
          (*m_dense)(row + j, col + i) += M(i, j);
        else
          (*m_dense)(row + i, col + j) += M(i, j);
      }
    return;
  }
  // Column-major over the block as it lands in this matrix.
  if (transpose) {
    for (int64_t i = 0; i < r; ++i)
      for (int64_t j = 0; j < c; ++j) addElement(static_cast<int32_t>(row + j), static_cast<int32_t>(col + i), M(i, j));
  } else {
    for (int64_t j = 0; j < c; ++j)
      for (int64_t i = 0; i < r; ++i) addElement(static_cast<int32_t>(row + i), static_cast<int32_t>(col + j), M(i, j));
  }
}

// Adds v downwards from (row, col) when direction is Column, and along the row for any other
// value. Bounds are checked only when there is an inner dense matrix; otherwise the entries go
// through addElement.
void ProtoSparse::addDenseVector(const KvVector& v, int32_t row, int32_t col, int direction) {
  const int64_t s = static_cast<int64_t>(v.size());
  const bool down = direction == Column;
  if (m_dense) {
    if (row < 0 || col < 0 || (down ? row + s > m_m || col >= m_n : col + s > m_n || row >= m_m))
      invalid("ProtoSparse::addDenseVector: vector outside the matrix");
    for (int64_t i = 0; i < s; ++i) {
      if (down)
        (*m_dense)(row + i, col) += v[i];
      else
        (*m_dense)(row, col + i) += v[i];
    }
    return;
  }
  for (int64_t i = 0; i < s; ++i) {
    if (down)
      addElement(static_cast<int32_t>(row + i), col, v[i]);
    else
      addElement(row, static_cast<int32_t>(col + i), v[i]);
  }
}

// Size, mode and storage stay: the dense matrix is set to zero rather than freed, and the list
// keeps its capacity.
void ProtoSparse::clear() {
  if (m_dense) KvMatrix_setZero(m_dense.get());
  m_elements.clear();
}

void ProtoSparse::reserveAndClear(int64_t count) {
  clear();
  if (m_dense) {
    // clear() leaves the capacity in place; swapping with an empty vector gives the memory back,
    // as the values now live in the dense matrix.
    std::vector<MatrixElement>().swap(m_elements);
    return;
  }
  const int64_t c = count > 0 ? count : defaultReservation(m_m, m_n);
  m_elements.reserve(static_cast<size_t>(c));
}

void ProtoSparse::scalarMultiplication(double s) {
  // Both parts are scaled because the matrix is their sum. With s = 0 the elements remain in the
  // list as zeros, and nz() still counts them until a later step removes them.
  for (auto& e : m_elements) e.value() *= s;
  if (m_dense)
    for (KvSize i = 0; i < m_dense->rows(); ++i)
      for (KvSize j = 0; j < m_dense->cols(); ++j) (*m_dense)(i, j) *= s;
}

void ProtoSparse::setSize(int32_t m, int32_t n) {
  checkSize(m, n);
  if (m < m_m || n < m_n) {
    // remove_if keeps the order of the remaining elements, so a compressed list is still
    // compressed after shrinking. Growing removes nothing.
    auto keep = std::remove_if(m_elements.begin(), m_elements.end(),
                               [m, n](const MatrixElement& e) { return e.row() >= m || e.col() >= n; });
    m_elements.erase(keep, m_elements.end());
  }
  m_m = m;
  m_n = n;
  if (m_dense) detail::changeSize(*m_dense, m, n);
  if (!m_dense && m_elements.empty()) reserveAndClear(0);
}

void ProtoSparse::transposeSelf() {
  std::swap(m_m, m_n);
  // Swapping the indices generally breaks the column-major order, so the list has to be sorted
  // again by the next compress.
  for (auto& e : m_elements) e.set(e.col(), e.row(), e.value());
  if (m_dense) detail::transposeSelf(*m_dense);
}

// ---------------------------------------------------------------------------------------------
// Mode and compression

void ProtoSparse::compress() { compressWith(0); }

// threads = 0 lets the list's length decide the number. The result is the same for any number, so
// callers may choose it for speed alone.
void ProtoSparse::compressWith(unsigned threads) {
  if (m_elements.empty()) return;
  if (m_dense) {
    makeDense();
    return;
  }
  // One element has nothing to be sorted or merged with, so it stays as it is, whatever its
  // magnitude.
  if (m_elements.size() < 2) return;
  // Inside a pool task the cores are the pool's already (see kernelthreads.h): the work stays on
  // this thread, with the same result.
  if (!karvex::mayStartHelperThreads()) threads = 1;
  sortAndMerge(threads == 0 ? detail::sortThreads(m_elements.size()) : threads);
}

// Sums duplicates and cuts off the tail. The list (0,0)=1, (1,0)=2, (0,0)=3 becomes (0,0)=4,
// (1,0)=2, provided both sums reach the threshold; kept is then 2 and the third slot is dropped.
void ProtoSparse::sortAndMerge(unsigned threads) {
  const size_t kept =
      detail::sortAndSum(m_elements.data(), m_elements.size(), m_m, m_n, threads, kMergeThreshold);
  m_elements.resize(kept);
}

// Serves both as the switch to dense mode and as the step by which compress adds pending elements
// to an existing matrix. The += sums duplicates with each other and with what is already there.
void ProtoSparse::makeDense() {
  if (!m_dense) {
    m_dense = detail::zeroMatrix(m_m, m_n);
    m_mode = Dense;
  }
  // All elements are checked before the first is added. Otherwise a throw halfway would leave some
  // of them both in the matrix and in the list, and the next attempt would add them twice.
  for (const auto& e : m_elements)
    if (e.row() < 0 || e.col() < 0 || e.row() >= m_m || e.col() >= m_n)
      invalid("ProtoSparse: element " + position(e) + " outside the " + std::to_string(m_m) + " x " +
              std::to_string(m_n) + " matrix");
  for (const auto& e : m_elements) (*m_dense)(e.row(), e.col()) += e.value();
  m_elements.clear();
}

// Elements still pending in the list stay there and the dense values are appended behind them, so
// a position can occur twice. Compressing sums these; with doCompress false the caller gets the
// list unmerged.
void ProtoSparse::makeSparse(bool doCompress) {
  m_mode = Sparse;
  if (m_dense) {
    for (KvSize j = 0; j < m_dense->cols(); ++j)
      for (KvSize i = 0; i < m_dense->rows(); ++i) {
        const double v = (*m_dense)(i, j);
        if (!isZeroOrNaN(v)) m_elements.emplace_back(static_cast<int32_t>(i), static_cast<int32_t>(j), v);
      }
    // Must come before compress(), which would otherwise see the dense matrix and pour the list
    // straight back into it.
    m_dense.reset();
  }
  if (doCompress) compress();
}

void ProtoSparse::setMode(int mode) {
  if (mode == Sparse)
    makeSparse(true);
  else if (mode == Dense)
    makeDense();
}

// Keys must rise strictly, so equal neighbours, which are duplicates, also make the list
// uncompressed. With a dense matrix it means that no elements are pending.
bool ProtoSparse::isCompressed() const {
  if (m_dense) return m_elements.empty();
  for (size_t i = 1; i < m_elements.size(); ++i)
    if (m_elements[i - 1].key() >= m_elements[i].key()) return false;
  return true;
}

// The reference is to the internal list, so later changes to this object show through it and may
// invalidate its iterators. With an inner dense matrix the list is empty after compress.
const std::vector<MatrixElement>& ProtoSparse::singleElements() {
  compress();
  return m_elements;
}

KvMatrix* ProtoSparse::innerDense() {
  compress();
  return m_dense.get();
}

// Unlike the non-const overload this cannot compress, so elements still pending in the list are
// not yet in the matrix returned. Null without an inner matrix.
const KvMatrix* ProtoSparse::innerDense() const { return m_dense.get(); }

// ---------------------------------------------------------------------------------------------
// Queries

int64_t ProtoSparse::nz() const {
  // Counts stored entries without merging: two elements at (0,0) count as 2 until compress joins
  // them, and pending elements are counted on top of the dense entries.
  int64_t count = static_cast<int64_t>(m_elements.size());
  if (m_dense)
    for (KvSize i = 0; i < m_dense->rows(); ++i)
      for (KvSize j = 0; j < m_dense->cols(); ++j)
        if (!isZeroOrNaN((*m_dense)(i, j))) ++count;
  return count;
}

void ProtoSparse::getDiagonal(KvVector& d) {
  const int32_t k = std::min(m_m, m_n);
  detail::assignZero(d, k);
  if (m_dense) {
    compress();
    for (int32_t i = 0; i < k; ++i) d[i] = (*m_dense)(i, i);
    return;
  }
  // Needs no sorting, since += sums duplicates on the way: (1,1)=2 and (1,1)=3 give d[1] = 5.
  for (const auto& e : m_elements)
    if (e.row() == e.col() && e.row() >= 0 && e.row() < k) d[e.row()] += e.value();
}

void ProtoSparse::getEmptyRowsAndCols(std::vector<int32_t>& rows, std::vector<int32_t>& cols) {
  rows.clear();
  cols.clear();
  std::vector<char> rowUsed(static_cast<size_t>(m_m), 0), colUsed(static_cast<size_t>(m_n), 0);
  if (m_dense) {
    for (int32_t i = 0; i < m_m; ++i)
      for (int32_t j = 0; j < m_n; ++j)
        if (counts((*m_dense)(i, j))) rowUsed[i] = colUsed[j] = 1;
  } else {
    // Duplicates must be judged by their sum: 1 and -1 at the same position cancel and do not make
    // the row or column used.
    compress();
    for (const auto& e : m_elements)
      if (counts(e.value()) && e.row() >= 0 && e.row() < m_m && e.col() >= 0 && e.col() < m_n)
        rowUsed[e.row()] = colUsed[e.col()] = 1;
  }
  for (int32_t i = 0; i < m_m; ++i)
    if (!rowUsed[i]) rows.push_back(i);
  for (int32_t j = 0; j < m_n; ++j)
    if (!colUsed[j]) cols.push_back(j);
}

// Returns -1 when all values are finite. Otherwise the meaning depends on the storage: row * n +
// column for a dense matrix, the position in the compressed list for a sparse one.
// isCompletelyValid decodes both.
int64_t ProtoSparse::getInvalidIndex() {
  compress();
  if (m_dense) {
    for (int32_t i = 0; i < m_m; ++i)
      for (int32_t j = 0; j < m_n; ++j)
        if (!std::isfinite((*m_dense)(i, j))) return int64_t(i) * m_n + j;
    return -1;
  }
  for (size_t p = 0; p < m_elements.size(); ++p)
    if (!std::isfinite(m_elements[p].value())) return static_cast<int64_t>(p);
  return -1;
}

// First diagonal position whose value is not finite or not above 2^-52 in magnitude, or -1. An
// absent diagonal element reads as 0 and is therefore reported.
int64_t ProtoSparse::invalidDiagIndex() {
  KvVector d;
  getDiagonal(d);
  for (KvSize i = 0; i < d.size(); ++i)
    if (!counts(d[i])) return static_cast<int64_t>(i);
  return -1;
}

bool ProtoSparse::isValid() { return invalidDiagIndex() < 0; }

// Checks the diagonal first, then every stored value. row and col are written only when the result
// is false.
bool ProtoSparse::isCompletelyValid(int& row, int& col) {
  const int64_t diag = invalidDiagIndex();
  if (diag >= 0) {
    row = col = static_cast<int>(diag);
    return false;
  }
  const int64_t bad = getInvalidIndex();
  if (bad < 0) return true;
  if (m_dense) {
    // Undoes the row-major numbering: with 3 columns, index 5 gives row 5 / 3 = 1 and column 5 % 3
    // = 2.
    row = static_cast<int>(bad / m_n);
    col = static_cast<int>(bad % m_n);
  } else {
    // The position is still right because getInvalidIndex compressed the list and nothing has
    // changed it since.
    row = m_elements[static_cast<size_t>(bad)].row();
    col = m_elements[static_cast<size_t>(bad)].col();
  }
  return false;
}

bool ProtoSparse::isEqual(ProtoSparse& other, double tol) {
  compress();
  other.compress();
  if (isDense() != other.isDense()) return false;
  if (m_elements.size() != other.m_elements.size()) return false;
  // Written as a negated <= so that a NaN difference also counts as unequal, as when both values
  // are the same infinity.
  for (size_t p = 0; p < m_elements.size(); ++p)
    if (!(std::fabs(m_elements[p].value() - other.m_elements[p].value()) <= tol)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Dense conversions and products

void ProtoSparse::toDenseMatrix(KvMatrix& M, bool transpose) {
  const int64_t r = transpose ? m_n : m_m, c = transpose ? m_m : m_n;
  if (m_dense) {
    compress();
    detail::assignZero(M, r, c);
    for (int32_t i = 0; i < m_m; ++i)
      for (int32_t j = 0; j < m_n; ++j) {
        if (transpose)
          M(j, i) = (*m_dense)(i, j);
        else
          M(i, j) = (*m_dense)(i, j);
      }
    return;
  }
  // Checked before M is touched, so a bad element leaves the caller's matrix as it was.
  for (const auto& e : m_elements)
    if (e.row() < 0 || e.col() < 0 || e.row() >= m_m || e.col() >= m_n)
      invalid("ProtoSparse::toDenseMatrix: element " + position(e) + " outside the matrix");
  detail::assignZero(M, r, c);
  for (const auto& e : m_elements) {
    if (transpose)
      M(e.col(), e.row()) += e.value();
    else
      M(e.row(), e.col()) += e.value();
  }
}

void ProtoSparse::toDenseVector(KvVector& v) { toDenseVectorSub(v, 0, int64_t(m_m) * m_n); }

void ProtoSparse::toDenseVectorSub(KvVector& v, int64_t first, int64_t count) {
  const int64_t total = int64_t(m_m) * m_n;
  // Comparing count with total - first avoids forming first + count, which could overflow.
  if (first < 0 || count < 0 || first > total || count > total - first)
    invalid("ProtoSparse::toDenseVectorSub: range outside the matrix");
  KvMatrix M;
  toDenseMatrix(M, false);
  detail::assignZero(v, count);
  for (int64_t k = 0; k < count; ++k) {
    const int64_t idx = first + k;
    // Entries are numbered row by row. With 3 columns, first = 2 and count = 3 read (0,2), (1,0)
    // and (1,1). With no columns the range can only be empty, so there is no division by zero.
    v[k] = M(idx / m_n, idx % m_n);
  }
}

// Y = A X. Y must already have the right shape and is overwritten, not added to. X and Y must not
// share storage, because Y is written while X is still being read.
void ProtoSparse::multiplyDense(const KvMatrix& X, KvMatrix& Y) {
  const KvSize k = X.cols();
  if (X.rows() != static_cast<KvSize>(m_n) || Y.rows() != static_cast<KvSize>(m_m) || Y.cols() != k)
    invalid("ProtoSparse::multiplyDense: shapes do not match");
  if (m_dense) {
    compress();
    for (int32_t i = 0; i < m_m; ++i)
      for (KvSize c = 0; c < k; ++c) {
        double s = 0.0;
        for (int32_t j = 0; j < m_n; ++j) s += (*m_dense)(i, j) * X(j, c);
        Y(i, c) = s;
      }
    return;
  }
  for (const auto& e : m_elements)
    if (e.row() < 0 || e.col() < 0 || e.row() >= m_m || e.col() >= m_n)
      invalid("ProtoSparse::multiplyDense: element " + position(e) + " outside the matrix");
  for (KvSize i = 0; i < Y.rows(); ++i)
    for (KvSize c = 0; c < k; ++c) Y(i, c) = 0.0;
  // The list need not be compressed, as the products of duplicates simply add up. The row pointers
  // rely on the entries of one row lying next to each other in memory.
  for (const auto& e : m_elements) {
    const double v = e.value();
    const double* xr = &X(e.col(), 0);
    double* yr = &Y(e.row(), 0);
    for (KvSize c = 0; c < k; ++c) yr[c] += v * xr[c];
  }
}

void ProtoSparse::multiplyDense(const KvVector& x, KvVector& y) {
  // Both vectors are viewed as one-column matrices over their own storage, so the product lands
  // directly in y, which must already have m entries. The const_cast only satisfies the view's
  // constructor; X is read, never written.
  const KvMatrix X(const_cast<KvReal*>(x.data()), x.size(), 1, 1, 0);
  KvMatrix Y(y.data(), y.size(), 1, 1, 0);
  multiplyDense(X, Y);
}

// ---------------------------------------------------------------------------------------------
// Compressed-column export

CompressedColumns ProtoSparse::toCompressedColumns() const {
  // Being const, this compresses a copy instead. The copy is then compressed, so the call recurses
  // only once.
  if (!isCompressed()) {
    ProtoSparse copy(*this);
    copy.compress();
    return copy.toCompressedColumns();
  }
  CompressedColumns cc;
  cc.m = m_m;
  cc.n = m_n;
  cc.colPtr.assign(static_cast<size_t>(m_n) + 1, 0);
  if (m_dense) {
    int64_t count = 0;
    // Counting first allows the 32-bit limit to be checked before anything is stored, and the
    // exact space to be reserved. NaN fails the comparison and is left out; an infinity is kept.
    for (int32_t j = 0; j < m_n; ++j)
      for (int32_t i = 0; i < m_m; ++i)
        if (std::fabs((*m_dense)(i, j)) > kEpsilon) ++count;
    if (count > std::numeric_limits<int32_t>::max()) detail::fail("ProtoSparse: too many entries for 32-bit indices");
    cc.values.reserve(static_cast<size_t>(count));
    cc.rowIndex.reserve(static_cast<size_t>(count));
    for (int32_t j = 0; j < m_n; ++j) {
      for (int32_t i = 0; i < m_m; ++i) {
        const double v = (*m_dense)(i, j);
        if (std::fabs(v) > kEpsilon) {
          cc.values.push_back(v);
          cc.rowIndex.push_back(i);
        }
      }
      // The number of entries stored so far is where the next column starts, also when this column
      // had none.
      cc.colPtr[static_cast<size_t>(j) + 1] = static_cast<int32_t>(cc.values.size());
    }
    return cc;
  }
  if (m_elements.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    detail::fail("ProtoSparse: too many entries for 32-bit indices");
  cc.values.resize(m_elements.size());
  cc.rowIndex.resize(m_elements.size());
  for (size_t p = 0; p < m_elements.size(); ++p) {
    const MatrixElement& e = m_elements[p];
    // Must precede the counting below, where a column outside the matrix would index past colPtr.
    if (e.row() < 0 || e.col() < 0 || e.row() >= m_m || e.col() >= m_n)
      invalid("ProtoSparse: element " + position(e) + " outside the " + std::to_string(m_m) + " x " +
              std::to_string(m_n) + " matrix");
    cc.values[p] = e.value();
    cc.rowIndex[p] = e.row();
    // Counts column j in slot j + 1, so that the running sum below turns counts into start
    // positions. Column counts 2, 0, 1 are stored as 0, 2, 0, 1 and become 0, 2, 2, 3; the empty
    // column 1 is the range from 2 to 2.
    ++cc.colPtr[static_cast<size_t>(e.col()) + 1];
  }
  for (int32_t j = 0; j < m_n; ++j) cc.colPtr[static_cast<size_t>(j) + 1] += cc.colPtr[static_cast<size_t>(j)];
  return cc;
}

}  // namespace qon_solver
