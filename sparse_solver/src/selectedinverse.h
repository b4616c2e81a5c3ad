// The entries of a symmetric positive-definite matrix's inverse on its Cholesky factor's pattern.
#pragma once

#include <memory>

#include "karvex/sparsemxmatrix.h"
#include "qon_solver/protosparse.h"

namespace qon_solver::detail {

/// W(i, j) = (A^-1)(i, j) for every (i, j) on the pattern of P^T (L + L^T) P, in A's ordering,
/// lower triangle only (i >= j). Throws KvException as partialInverseChol.
std::unique_ptr<karvex::SparseMxMatrix<int, double>> selectedInverse(const ProtoSparse& A);

}  // namespace qon_solver::detail
