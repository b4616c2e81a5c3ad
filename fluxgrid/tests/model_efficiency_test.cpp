// Statistical efficiency of the three-dimensional map: over a few noisy recordings the squared
// error of D and o is compared with the Cramer-Rao bound of the same samples, computed here from
// the Fisher information of the measurement model at the truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "fluxgrid/qongorv.h"
#include "model_synthetic.h"

namespace {

/// Bound on E(|D - D0|_F^2 + |o - o0|^2) for samples b = D^-1 (h - o) + N(0, sigma^2 I) whose
/// unit field h makes the known scalar product d with the vertical v: the unknowns are D, o, d and
/// one azimuth about v per sample; the azimuths are eliminated.
double cramerRaoBound(const synth::Recording& rec, const KvVector& mask, const karvex::Matrix& D,
                      const karvex::Vector& o, double sigma) {
  karvex::Matrix Dinv(D);
  Dinv.setInverseSelf();
  const int G = 13;
  karvex::Matrix S(G, G);
  for (KvSize i = 0; i < rec.field.rows(); ++i) {
    if (mask[i] == 0.0) continue;
    double v[3], h[3], y[3], b0[3];
    for (KvSize k = 0; k < 3; ++k) {
      v[k] = rec.vertical(i, k);
      h[k] = rec.truth(i, k);
      y[k] = h[k] - o[k];
    }
    for (KvSize r = 0; r < 3; ++r) b0[r] = Dinv(r, 0) * y[0] + Dinv(r, 1) * y[1] + Dinv(r, 2) * y[2];
    const double d = h[0] * v[0] + h[1] * v[1] + h[2] * v[2];
    const double s = std::sqrt(1.0 - d * d);
    // Horizontal part of h: s (cos psi e1 + sin psi e2); its derivative in psi is v x h.
    double radial[3], dpsi[3], dd[3];
    for (KvSize k = 0; k < 3; ++k) radial[k] = (h[k] - d * v[k]) / s;
    dpsi[0] = v[1] * h[2] - v[2] * h[1];
    dpsi[1] = v[2] * h[0] - v[0] * h[2];
    dpsi[2] = v[0] * h[1] - v[1] * h[0];
    for (KvSize k = 0; k < 3; ++k) dd[k] = v[k] - d / s * radial[k];
    // J: 3 x (13 + 1), columns D row-major, o, d, psi.
    double J[3][14];
    for (KvSize r = 0; r < 3; ++r) {
      for (KvSize j = 0; j < 3; ++j)
        for (KvSize k = 0; k < 3; ++k) J[r][3 * j + k] = -Dinv(r, j) * b0[k];
      for (KvSize k = 0; k < 3; ++k) J[r][9 + k] = -Dinv(r, k);
      J[r][12] = Dinv(r, 0) * dd[0] + Dinv(r, 1) * dd[1] + Dinv(r, 2) * dd[2];
      J[r][13] = Dinv(r, 0) * dpsi[0] + Dinv(r, 1) * dpsi[1] + Dinv(r, 2) * dpsi[2];
    }
    double pp = 0.0, gp[13];
    for (int r = 0; r < 3; ++r) pp += J[r][13] * J[r][13];
    for (int a = 0; a < G; ++a) {
      gp[a] = 0.0;
      for (int r = 0; r < 3; ++r) gp[a] += J[r][a] * J[r][13];
    }
    for (int a = 0; a < G; ++a)
      for (int c = 0; c < G; ++c) {
        double gg = 0.0;
        for (int r = 0; r < 3; ++r) gg += J[r][a] * J[r][c];
        S(static_cast<KvSize>(a), static_cast<KvSize>(c)) += (gg - gp[a] * gp[c] / pp) / (sigma * sigma);
      }
  }
  S.setInverseSelf();
  double bound = 0.0;
  for (KvSize a = 0; a < 12; ++a) bound += S(a, a);
  return bound;
}

TEST(ModelEfficiency, MapErrorStaysNearTheCramerRaoBound) {
  const karvex::Matrix D = synth::trueSoftIron();
  const karvex::Vector o = synth::trueHardIron();
  const double sigma = 0.001;
  const int seeds = 8;
  double squaredError = 0.0, bound = 0.0;
  for (int seed = 0; seed < seeds; ++seed) {
    const synth::Recording rec = synth::sphere(300, D, o, -67.0, sigma, 100 + seed);
    QonGorv model;
    testing::internal::CaptureStdout();
    model.process(rec.field, rec.vertical);
    const std::string output = testing::internal::GetCapturedStdout();
    const GorvResults* r = model.results();
    ASSERT_EQ(r->status, 3) << output;
    for (KvSize i = 0; i < 3; ++i) {
      for (KvSize j = 0; j < 3; ++j) squaredError += std::pow(r->softIron(i, j) - D(i, j), 2);
      squaredError += std::pow(r->hardIron[i] - o[i], 2);
    }
    bound += cramerRaoBound(rec, r->selectionMask, D, o, sigma);
  }
  const double ratio = squaredError / bound;
  std::printf("mean squared error %.3g, Cramer-Rao bound %.3g, ratio %.3f\n", squaredError / seeds, bound / seeds,
              ratio);
  // Eight recordings of twelve parameters: the ratio scatters by about 15 percent.
  EXPECT_LT(ratio, 1.5);
  EXPECT_GT(ratio, 0.6);
}

}  // namespace
