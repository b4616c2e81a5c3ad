// Stable sort of matrix elements by key on several threads.
#pragma once

#include <cstddef>

#include "qon_solver/matrixelement.h"

namespace qon_solver::detail {

/// Threads that compress uses for a list of `count` elements (1 for short lists).
unsigned sortThreads(size_t count);

/// Stable sort of [first, first + count) by key. With threads > 1 the range is cut into chunks
/// sorted concurrently, then merged pairwise (also concurrently); the order equals a serial
/// stable sort, so sums of duplicates do not depend on the thread count.
void sortByKey(MatrixElement* first, size_t count, unsigned threads);

}  // namespace qon_solver::detail
