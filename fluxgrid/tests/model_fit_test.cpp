// Ellipsoid fit: a known distortion is recovered from noise-free samples up to a rotation, and
// planar samples are recognised and given their first planar calibration.
#include <gtest/gtest.h>

#include <cmath>

#include "fluxgrid/qongorv.h"

namespace {

karvex::Matrix matrixOf(KvSize r, KvSize c, std::initializer_list<double> values) {
  karvex::Matrix M(r, c);
  M.setFromArray(values.begin());
  return M;
}

/// Raw samples x_i = D0^-1 (u_i - o0) for n unit directions u_i spread over the sphere.
karvex::Matrix distortedSphere(const karvex::Matrix& D0, const double* o0, int n) {
  karvex::Matrix inverse(3, 3);
  inverse.setInverseOf(D0);
  karvex::Matrix X(static_cast<KvSize>(n), 3);
  for (int i = 0; i < n; ++i) {
    const double z = 1.0 - (i + 0.5) * 2.0 / n, r = std::sqrt(1.0 - z * z), a = i * 2.399963229728653;
    const double u[3] = {r * std::cos(a) - o0[0], r * std::sin(a) - o0[1], z - o0[2]};
    for (KvSize k = 0; k < 3; ++k)
      X(static_cast<KvSize>(i), k) = inverse(k, 0) * u[0] + inverse(k, 1) * u[1] + inverse(k, 2) * u[2];
  }
  return X;
}

}  // namespace

TEST(EllipsoidFit, RecoversTheDistortionUpToARotation) {
  const karvex::Matrix D0 = matrixOf(3, 3, {2.4, 0.3, -0.2, 0.1, 1.8, 0.25, -0.15, 0.05, 2.1});
  const double o0[3] = {0.3, -0.5, 0.2};
  const karvex::Matrix X = distortedSphere(D0, o0, 300);
  QonGorv model;
  QonGorvState& s = *model.stateObject();
  s.loadSamples(X, karvex::Matrix(300, 3));
  model.fitEllipsoid();
  ASSERT_EQ(s.is3D, 1);

  // D^T D is the metric of the ellipsoid and does not see the rotation; D is upper triangular.
  karvex::Matrix DtD(3, 3), D0tD0(3, 3);
  DtD.setProductAtB(s.softIron, s.softIron);
  D0tD0.setProductAtB(D0, D0);
  for (KvSize i = 0; i < 3; ++i)
    for (KvSize j = 0; j < 3; ++j) EXPECT_NEAR(DtD(i, j), D0tD0(i, j), 1e-7) << i << "," << j;
  EXPECT_EQ(s.softIron(1, 0), 0.0);
  EXPECT_EQ(s.softIron(2, 0), 0.0);
  EXPECT_EQ(s.softIron(2, 1), 0.0);

  // The same centre -D^-1 o, and every calibrated sample of unit length.
  karvex::Vector centre(3), centre0(3);
  karvex::Matrix Dinv(3, 3), D0inv(3, 3);
  Dinv.setInverseOf(s.softIron);
  D0inv.setInverseOf(D0);
  centre.setProduct(Dinv, s.hardIron);
  centre0.setProduct(D0inv, karvex::Vector(3, o0));
  for (KvSize k = 0; k < 3; ++k) EXPECT_NEAR(centre[k], centre0[k], 1e-8) << k;
  for (KvSize i = 0; i < 300; ++i) {
    const double n = std::sqrt(s.calibratedField(i, 0) * s.calibratedField(i, 0) +
                               s.calibratedField(i, 1) * s.calibratedField(i, 1) +
                               s.calibratedField(i, 2) * s.calibratedField(i, 2));
    EXPECT_NEAR(n, 1.0, 1e-8) << i;
  }
  EXPECT_EQ(model.resultBlockRef().is3D, 1);
  EXPECT_EQ(model.resultBlockRef().softIron(0, 0), s.softIron(0, 0));

  // The selection that follows spreads the samples over the 3-D grid.
  model.selectSamples();
  EXPECT_GT(s.selectedCount, 200u);
}

TEST(EllipsoidFit, PlanarSamplesGetTheFirstPlanarCalibration) {
  // A tilted, distorted and offset circle of directions: the quadric degenerates in one
  // direction, so the data are two-dimensional.
  const double distortion[9] = {1.3, 0.2, -0.1, 0.1, 0.8, 0.3, 0.05, -0.2, 1.1};
  const int n = 360;
  karvex::Matrix field(n, 3);
  for (int i = 0; i < n; ++i) {
    const double a = 2.0 * M_PI * i / n;
    const double u[3] = {std::cos(a), std::sin(a), 0.6};
    for (int r = 0; r < 3; ++r)
      field(i, r) = distortion[3 * r] * u[0] + distortion[3 * r + 1] * u[1] + distortion[3 * r + 2] * u[2] + 0.2 * r;
  }
  QonGorv model;
  QonGorvState& s = *model.stateObject();
  s.loadSamples(field, karvex::Matrix(n, 3));
  model.fitEllipsoid();
  EXPECT_EQ(s.is3D, 0);
  for (int i = 0; i < n; i += 17) {
    EXPECT_NEAR(std::hypot(s.calibratedField(i, 0), s.calibratedField(i, 1)), 1.0, 1e-8) << i;
    EXPECT_EQ(s.calibratedField(i, 2), 0.0);
  }
  model.selectSamples();
  EXPECT_GT(s.selectedCount, 300u);
  EXPECT_EQ(s.magneticResiduals.cols(), 2u);
}
