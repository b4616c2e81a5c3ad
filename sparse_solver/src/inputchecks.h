// Checks of a matrix before CHOLMOD or UMFPACK see it: a caller's mistake is reported in the
// caller's terms instead of as a factorisation library's status (or not at all: CHOLMOD factorises
// a matrix with an infinite entry and returns a meaningless solution).
//
// Every refusal is a KvException (KRV_INVALIDPARAM) whose message starts with `who`, the function
// the caller called: a matrix without rows or columns, one with no nonzero entry (none added, or
// all of them zero or cancelled once duplicates are summed), and one with a non-finite entry,
// named by its position, whether it was added so or came from summing duplicates.
#pragma once

#include <cstdint>

namespace qon_solver {
class ProtoSparse;
struct CompressedColumns;
}

namespace qon_solver::detail {

/// The check of the arrays as they go to the factorisation, entries taken column by column: the
/// same messages as for a builder whose compressed export they are.
void checkFactorisationInput(const CompressedColumns& A, const char* who);
/// The check of a builder through its export (toCompressedColumns): the export's values, and
/// what the export may have left out on the way: summing drops sums that are NaN (a NaN or an
/// infinite triplet among them), the dense export drops NaN like a zero. Those are looked for in
/// what A holds, in its order, only where something was summed or A is Dense (a Sparse list whose
/// export holds as many values as it has triplets lost none), or when the export holds a
/// non-finite value (named then as the caller added it; where none was added, the sum is named).
void checkExport(const ProtoSparse& A, const CompressedColumns& exported, const char* who);
/// The whole check for a builder, its export worked out only when the list is not compressed.
void checkFactorisationInput(const ProtoSparse& A, const char* who);
/// The refusals of a matrix without rows or columns and of one with no nonzero entry, for a
/// function that reads only the pattern.
void checkHasEntries(const CompressedColumns& A, const char* who);
/// For a dense matrix (the rows x cols elements from `data` on, rows `stride` apart): the
/// refusals of a matrix without rows or columns and of one whose elements are all zero.
void checkDenseHasEntries(const double* data, int64_t rows, int64_t cols, int64_t stride, const char* who);

}  // namespace qon_solver::detail
