// Sorting and summing of matrix elements, serially or on several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qon_solver/matrixelement.h"

namespace qon_solver::detail {

/// Threads that compress uses for a list of `count` elements (1 for short lists).
unsigned sortThreads(size_t count);

/// Stable sort of [first, first + count) by key. With threads > 1 the range is cut into chunks
/// sorted concurrently, then merged pairwise (also concurrently); the order equals a serial
/// stable sort, so sums of duplicates do not depend on the thread count.
void sortByKey(MatrixElement* first, size_t count, unsigned threads);

/// Sorts [first, first + count) by key (column-major), stable, then sums every run of equal keys
/// in list order into one element and keeps it when |sum| >= minMagnitude (NaN sums are dropped).
/// The kept elements are written to the front of the range; returns their number. The result
/// equals sortByKey followed by that merge bit for bit, whatever the thread count. Elements with
/// indices inside an m x n matrix are bucketed in linear time; any element outside it sends the
/// whole list through sortByKey, so the order of such elements stays that of their keys.
size_t sortAndSum(MatrixElement* first, size_t count, int32_t m, int32_t n, unsigned threads, double minMagnitude);

}  // namespace qon_solver::detail
