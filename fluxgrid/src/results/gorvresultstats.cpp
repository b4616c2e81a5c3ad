/*
 * Numeric helpers that share no state: a mask picks matrix rows, rows reduce to norms, and vectors
 * reduce to a mean, a spread or an error from one. The histogram functions work on equally spaced
 * bin centres such as those range makes. normalizedHistogram scales the counts of
 * residualHistogram to a density, the same unit as modelDensity. Empty input gives NaN, zero or an
 * empty result rather than an error.
 */
#include "gorvresultstats.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace gorvstats {

namespace {
// The tolerance is smaller than the gap between 1 and its neighbouring doubles (about 1.1e-16
// below, 2.2e-16 above), so of the finite values only exactly 1 passes. NaN fails the comparison.
bool isOne(double m) { return std::fabs(m - 1.0) <= std::max(std::fabs(m), 1.0) * 1e-16; }
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

karvex::Matrix selectRows(const KvVector& mask, const KvMatrix& m) {
  const KvSize limit = std::min(mask.m_size, m.rows());
  KvSize count = 0;
  // The matrix gets its size when it is constructed, so a first pass counts the rows and a second
  // one copies them; both must use the same test.
  for (KvSize i = 0; i < limit; ++i)
    if (isOne(mask.m_data[i])) ++count;
  karvex::Matrix out(count, m.cols());
  KvSize r = 0;
  for (KvSize i = 0; i < limit; ++i) {
    if (!isOne(mask.m_data[i])) continue;
    for (KvSize c = 0; c < m.cols(); ++c) out(r, c) = m(i, c);
    ++r;
  }
  return out;
}

karvex::Vector rowNorms(const KvMatrix& m) {
  karvex::Vector out(m.rows());
  for (KvSize i = 0; i < m.rows(); ++i) {
    double s = 0.0;
    for (KvSize c = 0; c < m.cols(); ++c) s += m(i, c) * m(i, c);
    out.m_data[i] = std::sqrt(s);
  }
  return out;
}

double mean(const KvVector& v) {
  if (v.m_size == 0) return kNaN;
  double s = 0.0;
  for (KvSize i = 0; i < v.m_size; ++i) s += v.m_data[i];
  return s / static_cast<double>(v.m_size);
}

double standardDeviation(const KvVector& v) {
  if (v.m_size < 2) return 0.0;
  const double mu = mean(v);
  double s = 0.0;
  for (KvSize i = 0; i < v.m_size; ++i) s += (v.m_data[i] - mu) * (v.m_data[i] - mu);
  return std::sqrt(s / static_cast<double>(v.m_size - 1));
}

double largestErrorFromOne(const KvVector& v) {
  if (v.m_size == 0) return kNaN;
  const double lo = *std::min_element(v.m_data, v.m_data + v.m_size);
  const double hi = *std::max_element(v.m_data, v.m_data + v.m_size);
  return std::max(1.0 - lo, hi - 1.0);
}

karvex::Vector range(double a, double b, double step) {
  // One of the 1.5 is for the inclusive end, the half absorbs rounding: -8 to 8 by 0.2 gives 80 +
  // 1.5, floored to 81, even if the quotient comes out slightly below 80.
  const double n = std::floor((b - a) / step + 1.5);
  const KvSize count = n > 0 ? static_cast<KvSize>(n) : 0;
  karvex::Vector out(count);
  // Multiplying instead of adding step repeatedly keeps rounding errors from piling up along the
  // range.
  for (KvSize i = 0; i < count; ++i) out.m_data[i] = a + static_cast<double>(i) * step;
  return out;
}

karvex::Vector residualBins() { return range(-8.0, 8.0, 0.2); }
karvex::Vector modelBins() { return range(-8.0, 8.0, 0.01); }

karvex::Vector modelDensity() {
  karvex::Vector x = modelBins();
  // The constant is 1 / sqrt(2 pi).
  for (KvSize i = 0; i < x.m_size; ++i) x.m_data[i] = std::exp(-x.m_data[i] * x.m_data[i] / 2.0) * 0.3989422804014327;
  return x;
}

karvex::Vector residualHistogram(const KvMatrix& values, const KvVector& bins) {
  const KvSize nb = bins.m_size;
  karvex::Vector counts(nb);
  for (KvSize j = 0; j < nb; ++j) counts.m_data[j] = 0.0;
  if (nb < 2) return counts;
  const double w = bins.m_data[1] - bins.m_data[0];
  const double h = w / 2.0;
  const KvSize last = nb - 1;
  for (KvSize c = 0; c < values.cols(); ++c) {
    for (KvSize r = 0; r < values.rows(); ++r) {
      const double v = values(r, c);
      // Negated on purpose: comparisons with NaN are false, so NaN lands here and never reaches
      // the index conversion below.
      if (!(v >= bins.m_data[0] + h)) {
        counts.m_data[0] += 1.0;
      } else if (v > bins.m_data[last] - h) {
        counts.m_data[last] += 1.0;
      } else {
        // Equal widths: the candidate bin comes from the position; its open interval decides.
        const double pos = (v - bins.m_data[0]) / w;
        // With bins from -8 by 0.2, v = 0.25 gives pos 41.25 and j = 41, centre 0.2. The
        // neighbours are tried as well because rounding can put the candidate one off; the end
        // bins are left out, being settled above.
        KvSize j = static_cast<KvSize>(std::floor(pos + 0.5));
        for (KvSize k = (j > 1 ? j - 1 : 1); k <= std::min(j + 1, last - 1); ++k) {
          if (bins.m_data[k] - h < v && v < bins.m_data[k] + h) {
            counts.m_data[k] += 1.0;
            break;
          }
        }
      }
    }
  }
  return counts;
}

karvex::Vector normalizedHistogram(const KvMatrix& values, const KvVector& bins) {
  karvex::Vector counts = residualHistogram(values, bins);
  const double n = static_cast<double>(values.rows() * values.cols());
  if (n == 0 || bins.m_size < 2) return karvex::Vector();
  const double w = bins.m_data[1] - bins.m_data[0];
  // 80 of 1000 values in a bin 0.2 wide give 0.4. n includes values that fell on a boundary and
  // were not counted, so the total area can be slightly below 1.
  for (KvSize j = 0; j < counts.m_size; ++j) counts.m_data[j] = counts.m_data[j] / n / w;
  return counts;
}

}  // namespace gorvstats
