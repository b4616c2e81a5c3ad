// Checks of a matrix before CHOLMOD or UMFPACK see it: a caller's mistake is reported in the
// caller's terms instead of as a factorisation library's status (or not at all: CHOLMOD factorises
// a matrix with an infinite entry and returns a meaningless solution).
#pragma once

namespace qon_solver {
class ProtoSparse;
struct CompressedColumns;
}

namespace qon_solver::detail {

/// Throws KvException (KRV_INVALIDPARAM) for a matrix without rows or columns and for a
/// non-finite entry, naming its position. One pass over the stored values: the triplets and, in
/// Dense mode, the inner matrix (whose export would drop a NaN silently).
void checkFactorisationInput(const ProtoSparse& A);
/// The same for compressed-column arrays, the entries taken column by column: the same message
/// as for a builder whose compressed export they are.
void checkFactorisationInput(const CompressedColumns& A);

}  // namespace qon_solver::detail
