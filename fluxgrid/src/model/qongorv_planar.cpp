// First calibration of planar field data: without one every calibrated direction of a new model
// is zero and the selection keeps a single sample. The map takes the form the planar field-map
// variable holds (an upper-triangular 2 x 2 block acting on the samples moved along the plane
// normal into the x-y plane), so that the later planar solve can start from it.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "fluxgrid/qongorv.h"

namespace {

/// Below this |nz| of the unit plane normal the map [A | A t] cannot express the plane.
const double kMinNormalZ = 1e-6;

}  // namespace

bool QonGorv::firstPlanarCalibration() {
  QonGorvState& s = *state;
  const karvex::Matrix& X = s.rawField;
  const KvSize N = std::min<KvSize>(s.sampleCount, X.rows());
  if (X.cols() < 3) return false;

  // Mean and scatter of the finite samples.
  double mean[3] = {0.0, 0.0, 0.0};
  KvSize count = 0;
  auto finiteRow = [&X](KvSize i) {
    return std::isfinite(X(i, 0)) && std::isfinite(X(i, 1)) && std::isfinite(X(i, 2));
  };
  for (KvSize i = 0; i < N; ++i) {
    if (!finiteRow(i)) continue;
    for (KvSize k = 0; k < 3; ++k) mean[k] += X(i, k);
    ++count;
  }
  if (count < 5) return false;
  for (double& m : mean) m /= static_cast<double>(count);
  karvex::Matrix3x3 scatter;
  for (KvSize i = 0; i < N; ++i) {
    if (!finiteRow(i)) continue;
    for (KvSize a = 0; a < 3; ++a)
      for (KvSize b = 0; b < 3; ++b) scatter(a, b) += (X(i, a) - mean[a]) * (X(i, b) - mean[b]);
  }
  double values[3];
  karvex::Matrix3x3 vectors;
  karvex::eigenSymmetric3x3(scatter, values, &vectors);
  const double nx = vectors(0, 0), ny = vectors(1, 0), nz = vectors(2, 0);
  if (!(std::fabs(nz) >= kMinNormalZ)) return false;
  const double t0 = -nx / nz, t1 = -ny / nz;

  // The samples moved along the normal into the x-y plane, centred and scaled for the fit.
  std::vector<double> y0, y1;
  y0.reserve(count);
  y1.reserve(count);
  double c0 = 0.0, c1 = 0.0;
  for (KvSize i = 0; i < N; ++i) {
    if (!finiteRow(i)) continue;
    y0.push_back(X(i, 0) + t0 * X(i, 2));
    y1.push_back(X(i, 1) + t1 * X(i, 2));
    c0 += y0.back();
    c1 += y1.back();
  }
  c0 /= static_cast<double>(count);
  c1 /= static_cast<double>(count);
  double spread = 0.0;
  for (KvSize i = 0; i < count; ++i) spread += (y0[i] - c0) * (y0[i] - c0) + (y1[i] - c1) * (y1[i] - c1);
  const double rho = std::sqrt(spread / static_cast<double>(count));
  if (!(rho > 0.0) || !std::isfinite(rho)) return false;

  // Conic z^T A z + b . z + c = 0 with trace(A) = 1, A = [[p, q], [q, 1 - p]], by least squares.
  karvex::Matrix rows(count, 5);
  karvex::Vector rhs(count);
  for (KvSize i = 0; i < count; ++i) {
    const double z0 = (y0[i] - c0) / rho, z1 = (y1[i] - c1) / rho;
    rows(i, 0) = z0 * z0 - z1 * z1;
    rows(i, 1) = 2.0 * z0 * z1;
    rows(i, 2) = z0;
    rows(i, 3) = z1;
    rows(i, 4) = 1.0;
    rhs[i] = -z1 * z1;
  }
  karvex::Vector w(5);
  w.setLeastSquaresSolution(rhs, rows);
  const double p = w[0], q = w[1], b0 = w[2], b1 = w[3], c = w[4];

  // A = L L^T; the compensated point s (L^T z + u) with u = L^-1 b / 2 has unit length.
  if (!(p > 0.0)) return false;
  const double l00 = std::sqrt(p), l10 = q / l00;
  const double d11 = 1.0 - p - l10 * l10;
  if (!(d11 > 0.0)) return false;
  const double l11 = std::sqrt(d11);
  const double u0 = 0.5 * b0 / l00, u1 = (0.5 * b1 - l10 * u0) / l11;
  const double k = u0 * u0 + u1 * u1 - c;
  if (!(k > 0.0)) return false;
  const double scale = 1.0 / std::sqrt(k);

  // Back to the unscaled, uncentred coordinates: D2 = s L^T / rho, o2 = s u - D2 centre.
  const double a = scale * l00 / rho, b = scale * l10 / rho, cc = scale * l11 / rho;
  const double o0 = scale * u0 - (a * c0 + b * c1), o1 = scale * u1 - cc * c1;
  karvex::Matrix D(3, 3);
  D(0, 0) = a;
  D(0, 1) = b;
  D(0, 2) = a * t0 + b * t1;
  D(1, 1) = cc;
  D(1, 2) = cc * t1;
  karvex::Vector o(3);
  o[0] = o0;
  o[1] = o1;
  if (!D.isFiniteWithin(0.0) || !o.isFiniteWithin(0.0)) return false;
  s.softIron = std::move(D);
  s.hardIron = std::move(o);
  return true;
}
