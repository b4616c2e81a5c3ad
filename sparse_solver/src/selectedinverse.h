// The entries of a symmetric positive-definite matrix's inverse on its Cholesky factor's pattern.
#pragma once

#include <cstdint>
#include <memory>

#include "karvex/sparsemxmatrix.h"
#include "qon_solver/protosparse.h"

namespace qon_solver::detail {

/// Values of the dense strip of the inverse that one supernode gathers at a time (32 MB): wider
/// separators are gathered in narrower panels, so the working memory beside the factor stays
/// bounded.
constexpr int64_t kStripValues = int64_t(1) << 22;

/// The factor the inversion works on: supernodal or simplicial as CHOLMOD chooses, or forced.
enum class FactorKind { Automatic, Simplicial, Supernodal };

/// W(i, j) = (A^-1)(i, j) for every (i, j) on the pattern of P^T (L + L^T) P, L being CHOLMOD's
/// factor of P A P^T, in A's ordering, lower triangle only (i >= j). Throws KvException as
/// partialInverseChol.
std::unique_ptr<karvex::SparseMxMatrix<int, double>> selectedInverse(const ProtoSparse& A,
                                                                     FactorKind kind = FactorKind::Automatic,
                                                                     int64_t stripValues = kStripValues);

}  // namespace qon_solver::detail
