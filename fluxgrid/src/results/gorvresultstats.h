// Selections, norms, statistics and histograms over a record's samples and residuals.
#pragma once

#include "kvcommon/matrix.h"
#include "kvcommon/vector.h"

namespace gorvstats {

/// Rows i < min(mask size, rows of m) whose mask entry is 1, in order.
karvex::Matrix selectRows(const KvVector& mask, const KvMatrix& m);
/// Euclidean norm of every row.
karvex::Vector rowNorms(const KvMatrix& m);
/// NaN for no values.
double mean(const KvVector& v);
/// Sample standard deviation (n - 1); 0 for fewer than two values.
double standardDeviation(const KvVector& v);
/// max(1 - min, max - 1); NaN for no values.
double largestErrorFromOne(const KvVector& v);

/// floor((b - a) / s + 1.5) values a + i s.
karvex::Vector range(double a, double b, double step);
/// 81 bin centres -8 .. 8 in steps of 0.2.
karvex::Vector residualBins();
/// 1601 points -8 .. 8 in steps of 0.01.
karvex::Vector modelBins();
/// Standard normal density at every model bin.
karvex::Vector modelDensity();
/// Counts per bin of every element of values (column by column): below the first bin's upper edge
/// (or NaN) to the first bin, above the last bin's lower edge to the last, others to the inner bin
/// whose open interval holds them; values on an inner boundary are not counted.
karvex::Vector residualHistogram(const KvMatrix& values, const KvVector& bins);
/// Counts / (number of values) / bin width; empty for no values.
karvex::Vector normalizedHistogram(const KvMatrix& values, const KvVector& bins);

}  // namespace gorvstats
