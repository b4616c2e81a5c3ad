// Synthetic field-mapping recordings with a known soft-iron matrix D and hard-iron vector o:
// for each orientation the earth's field h (unit length, at the chosen dip below the horizon)
// and the vertical are taken into sensor coordinates, and the raw sample is b = D^-1 (h - o)
// plus Gaussian noise.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "kvcommon/matrix.h"
#include "kvcommon/quaternion.h"
#include "kvcommon/vector.h"

namespace synth {

struct Recording {
  karvex::Matrix field;     ///< N x 3 raw samples b
  karvex::Matrix vertical;  ///< N x 3 up axis in sensor coordinates
  karvex::Matrix truth;     ///< N x 3 true unit field h in sensor coordinates
};

inline karvex::Matrix trueSoftIron() {
  const double values[9] = {1.10, 0.05, -0.03, 0.02, 0.95, 0.04, -0.01, 0.03, 1.05};
  karvex::Matrix D(3, 3);
  D.setFromArray(values);
  return D;
}

inline karvex::Vector trueHardIron() {
  karvex::Vector o(3);
  o[0] = 0.30;
  o[1] = -0.20;
  o[2] = 0.15;
  return o;
}

/// Rows of R (world-from-sensor): the world's axes in sensor coordinates.
inline void addSample(Recording& rec, KvSize i, const karvex::Matrix& R, double dipDeg, const karvex::Matrix& Dinv,
                      const karvex::Vector& o, double noise, std::mt19937_64& rng) {
  const double dip = dipDeg * M_PI / 180.0;
  // World field: north and, for a negative dip, down (z is up).
  const double hw[3] = {std::cos(dip), 0.0, std::sin(dip)};
  std::normal_distribution<double> gauss(0.0, 1.0);
  double h[3];
  for (KvSize k = 0; k < 3; ++k) {
    h[k] = R(0, k) * hw[0] + R(1, k) * hw[1] + R(2, k) * hw[2];
    rec.vertical(i, k) = R(2, k);
    rec.truth(i, k) = h[k];
  }
  for (KvSize r = 0; r < 3; ++r) {
    double b = 0.0;
    for (KvSize k = 0; k < 3; ++k) b += Dinv(r, k) * (h[k] - o[k]);
    rec.field(i, r) = b + noise * gauss(rng);
  }
}

inline Recording make(KvSize n) {
  Recording rec;
  rec.field = karvex::Matrix(n, 3);
  rec.vertical = karvex::Matrix(n, 3);
  rec.truth = karvex::Matrix(n, 3);
  return rec;
}

/// Orientations drawn uniformly over the rotation group.
inline Recording sphere(KvSize n, const karvex::Matrix& D, const karvex::Vector& o, double dipDeg, double noise,
                        unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  karvex::Matrix Dinv(D);
  Dinv.setInverseSelf();
  Recording rec = make(n);
  karvex::Matrix3x3 R;
  for (KvSize i = 0; i < n; ++i) {
    karvex::Quaternion q(gauss(rng), gauss(rng), gauss(rng), gauss(rng));
    q.normalize();
    R.setFromQuaternion(q);
    addSample(rec, i, R, dipDeg, Dinv, o, noise, rng);
  }
  return rec;
}

/// The sensor turns about its own z axis, which is tilted by tiltDeg from the vertical: the
/// field sweeps a circle and the vertical a narrow cone in sensor coordinates.
inline Recording turntable(KvSize n, const karvex::Matrix& D, const karvex::Vector& o, double dipDeg, double tiltDeg,
                           double noise, unsigned seed) {
  std::mt19937_64 rng(seed);
  karvex::Matrix Dinv(D);
  Dinv.setInverseSelf();
  Recording rec = make(n);
  karvex::Matrix3x3 tilt, spin, R;
  tilt.setRotationX(tiltDeg * M_PI / 180.0);
  for (KvSize i = 0; i < n; ++i) {
    spin.setRotationZ(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n) + 0.1);
    R.setProduct(tilt, spin);
    addSample(rec, i, R, dipDeg, Dinv, o, noise, rng);
  }
  return rec;
}

}  // namespace synth
