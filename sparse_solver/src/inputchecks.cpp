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

void checkFactorisationInput(const ProtoSparse& A) {
  if (A.m() == 0 || A.n() == 0)
    invalid("Solver::solveGeneric: empty matrix (" + std::to_string(A.m()) + " x " + std::to_string(A.n()) +
            "), nothing to factorise");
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
