/*
 * Refuses matrices that cannot be factorised by throwing at the first problem found; returning
 * normally means the matrix passed. The shape is tested first, then non-finite values, then
 * whether anything nonzero is left. Compressed arrays get one cheap summarising pass, and a second
 * pass looks for the position only when the first saw a bad value. A builder is checked on its
 * export as well as on the elements it holds, because summing can hide or create a bad value.
 */
#include "inputchecks.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "densehelpers.h"
#include "qon_solver/protosparse.h"

namespace qon_solver::detail {

namespace {

[[noreturn]] void nonFinite(const char* who, int64_t row, int64_t col, double value) {
  std::ostringstream text;
  text << who << ": the matrix has a non-finite entry (" << value << ") at row " << row << ", column " << col
       << "; it cannot be factorised";
  invalid(text.str());
}

void requireRowsAndColumns(const char* who, int64_t m, int64_t n) {
  if (m == 0 || n == 0)
    invalid(std::string(who) + ": empty matrix (" + std::to_string(m) + " x " + std::to_string(n) +
            "), nothing to factorise");
}

[[noreturn]] void noEntries(const char* who, int64_t m, int64_t n) {
  invalid(std::string(who) + ": the matrix has no nonzero entries (" + std::to_string(m) + " x " + std::to_string(n) +
          "), nothing to factorise");
}

// Infinity fails the comparison too, being larger than the largest double.
bool isFinite(double v) { return std::fabs(v) <= std::numeric_limits<double>::max(); }  // false for NaN

/// One pass over the values: whether all are finite, and whether any is nonzero. Branch-free, so
/// that it costs next to nothing beside the factorisation.
struct ValueSummary {
  bool finite = true;
  bool anyNonzero = false;
};
ValueSummary summarise(const double* v, size_t count) {
  bool finite = true, nonzero = false;
  for (size_t p = 0; p < count; ++p) {
    finite &= isFinite(v[p]);
    // NaN compares unequal to zero and so counts as nonzero here, while -0.0 counts as zero.
    nonzero |= v[p] != 0.0;
  }
  return {finite, nonzero};
}

/// The refusals for arrays whose values s summarises.
void refuseArrays(const CompressedColumns& A, const ValueSummary& s, const char* who) {
  if (!s.finite)
    for (int32_t j = 0; j < A.n; ++j)
      for (int32_t p = A.colPtr[static_cast<size_t>(j)]; p < A.colPtr[static_cast<size_t>(j) + 1]; ++p)
        if (!isFinite(A.values[static_cast<size_t>(p)]))
          nonFinite(who, A.rowIndex[static_cast<size_t>(p)], j, A.values[static_cast<size_t>(p)]);
  // Empty arrays end here too: the summary of no values is finite with nothing nonzero.
  if (!s.anyNonzero) noEntries(who, A.m, A.n);
}

}  // namespace

void checkFactorisationInput(const CompressedColumns& A, const char* who) {
  requireRowsAndColumns(who, A.m, A.n);
  refuseArrays(A, summarise(A.values.data(), A.values.size()), who);
}

void checkExport(const ProtoSparse& A, const CompressedColumns& exported, const char* who) {
  requireRowsAndColumns(who, A.m(), A.n());
  // Dense elements are checked in place, so the first bad one in row order is named, not the first
  // in the export's column order.
  if (A.isDense()) {
    const KvMatrix* inner = A.innerDense();
    for (KvSize i = 0; i < inner->rows(); ++i) {
      const KvReal* row = inner->m_data + i * inner->m_stride;
      for (KvSize j = 0; j < inner->cols(); ++j)
        if (!isFinite(row[j])) nonFinite(who, static_cast<int64_t>(i), static_cast<int64_t>(j), row[j]);
    }
  }
  const ValueSummary s = summarise(exported.values.data(), exported.values.size());
  // A non-finite value the caller added is named in the order of adding.
  if (!s.finite || A.isDense() || exported.values.size() != A.elements().size())
    for (const MatrixElement& e : A.elements())
      if (!isFinite(e.value())) nonFinite(who, e.row(), e.col(), e.value());
  // A non-finite export gets this far only when the elements held are finite: 1e308 + 1e308 sums
  // to infinity and is named by its place in the export. Triplets 1 and -1 at one position leave
  // nothing nonzero and are refused as no entries.
  refuseArrays(exported, s, who);
}

void checkFactorisationInput(const ProtoSparse& A, const char* who) {
  requireRowsAndColumns(who, A.m(), A.n());
  if (A.isDense() || !A.isCompressed()) {
    checkExport(A, A.toCompressedColumns(), who);
    return;
  }
  // The compressed list is the export's content, in the export's order.
  bool anyNonzero = false;
  for (const MatrixElement& e : A.elements()) {
    if (!isFinite(e.value())) nonFinite(who, e.row(), e.col(), e.value());
    anyNonzero |= e.value() != 0.0;
  }
  if (!anyNonzero) noEntries(who, A.m(), A.n());
}

void checkHasEntries(const CompressedColumns& A, const char* who) {
  // Non-finite values are let through: NaN or infinity counts as an entry of the pattern.
  requireRowsAndColumns(who, A.m, A.n);
  if (!summarise(A.values.data(), A.values.size()).anyNonzero) noEntries(who, A.m, A.n);
}

void checkDenseHasEntries(const double* data, int64_t rows, int64_t cols, int64_t stride, const char* who) {
  requireRowsAndColumns(who, rows, cols);
  // Stops at the first nonzero element, so only an all-zero matrix is read in full. With a stride
  // of 5, element (2, 1) is data[11]; padding past cols is not read.
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t j = 0; j < cols; ++j)
      if (data[i * stride + j] != 0.0) return;
  noEntries(who, rows, cols);
}

}  // namespace qon_solver::detail
