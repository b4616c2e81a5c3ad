#include "inputchecks.h"

#include <cmath>
#include <sstream>
#include <string>

#include "densehelpers.h"
#include "qon_solver/protosparse.h"

namespace qon_solver::detail {

namespace {

[[noreturn]] void nonFinite(int64_t row, int64_t col, double value) {
  std::ostringstream text;
  text << "Solver::solveGeneric: the matrix has a non-finite entry (" << value << ") at row " << row << ", column "
       << col << "; it cannot be factorised";
  invalid(text.str());
}

}  // namespace

namespace {

void requireRowsAndColumns(int64_t m, int64_t n) {
  if (m == 0 || n == 0)
    invalid("Solver::solveGeneric: empty matrix (" + std::to_string(m) + " x " + std::to_string(n) +
            "), nothing to factorise");
}

}  // namespace

void checkFactorisationInput(const CompressedColumns& A) {
  requireRowsAndColumns(A.m, A.n);
  for (int32_t j = 0; j < A.n; ++j)
    for (int32_t p = A.colPtr[static_cast<size_t>(j)]; p < A.colPtr[static_cast<size_t>(j) + 1]; ++p)
      if (!std::isfinite(A.values[static_cast<size_t>(p)]))
        nonFinite(A.rowIndex[static_cast<size_t>(p)], j, A.values[static_cast<size_t>(p)]);
}

void checkFactorisationInput(const ProtoSparse& A) {
  requireRowsAndColumns(A.m(), A.n());
  for (const MatrixElement& e : A.elements())
    if (!std::isfinite(e.value())) nonFinite(e.row(), e.col(), e.value());
  const KvMatrix* inner = A.isDense() ? A.innerDense() : nullptr;
  if (!inner) return;
  for (KvSize i = 0; i < inner->rows(); ++i) {
    const KvReal* row = inner->m_data + i * inner->m_stride;
    for (KvSize j = 0; j < inner->cols(); ++j)
      if (!std::isfinite(row[j])) nonFinite(static_cast<int64_t>(i), static_cast<int64_t>(j), row[j]);
  }
}

}  // namespace qon_solver::detail
