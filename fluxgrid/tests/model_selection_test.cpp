// Direction-grid sample selection and the first calibration of planar data.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "fluxgrid/gorvmatrixvariable.h"
#include "fluxgrid/modelvectorops.h"
#include "fluxgrid/qongorv.h"
#include "fluxgrid/selectiongrid.h"

namespace {

karvex::Vector vectorOf(std::initializer_list<double> values) {
  return karvex::Vector(static_cast<KvSize>(values.size()), values.begin());
}

/// A model whose calibration is the identity, loaded with the given directions.
struct IdentityModel {
  QonGorv model;
  QonGorvState& s;

  IdentityModel(const std::vector<std::array<double, 3>>& rows, bool is3D) : s(*model.stateObject()) {
    karvex::Matrix field(rows.size(), 3), vertical(rows.size(), 3);
    for (KvSize i = 0; i < rows.size(); ++i)
      for (KvSize k = 0; k < 3; ++k) field(i, k) = rows[i][k];
    s.loadSamples(field, vertical);
    s.softIron.setScaledIdentity(1.0);
    s.is3D = is3D ? 1 : 0;
    s.applyCalibration();
  }

  std::vector<KvSize> selected() const {
    std::vector<KvSize> out;
    for (KvSize i = 0; i < s.selectionMask.size(); ++i)
      if (s.selectionMask[i] != 0.0) out.push_back(i);
    return out;
  }
};

std::array<double, 3> direction(double azimuth, double elevation) {
  return {std::cos(elevation) * std::cos(azimuth), std::cos(elevation) * std::sin(azimuth), std::sin(elevation)};
}

}  // namespace

TEST(SelectionGrid, BandCellCountsOfTheDefaultGrids) {
  const std::vector<double> g = selectionBandCells(25, 50, 360, true);
  ASSERT_EQ(g.size(), 25u);
  EXPECT_NEAR(g[0], 4.928, 5e-4);
  EXPECT_NEAR(g[24], 4.928, 5e-4);
  EXPECT_NEAR(g[1], 14.707, 5e-4);
  EXPECT_NEAR(g[2], 24.254, 5e-4);
  EXPECT_NEAR(g[12], 78.488, 5e-4);
  EXPECT_NEAR(std::accumulate(g.begin(), g.end(), 0.0), 1250.0, 1e-9);
  EXPECT_EQ(selectionCellTotal(g), 1263u);

  const std::vector<double> flat = selectionBandCells(25, 50, 360, false);
  EXPECT_EQ(flat[7], 360.0);
  EXPECT_EQ(selectionCellTotal(flat), 9000u);

  EXPECT_EQ(selectionCellTotal(selectionBandCells(0, 50, 360, true)), 0u);
}

TEST(SelectionGrid, FractionRule) {
  struct Case {
    double r, fraction;
  };
  for (const Case& c : std::vector<Case>{{0.25, 0.25}, {3.75, 0.75}, {12.0, 0.0}, {0.0, 0.0}, {1.5, 0.5}})
    EXPECT_NEAR(selectionFraction(c.r), c.fraction, 1e-15) << c.r;
}

TEST(SampleSelection, NoSamplesSelectsNothing) {
  IdentityModel m({}, true);
  m.model.selectSamples();
  EXPECT_EQ(m.s.selectedCount, 0u);
  EXPECT_EQ(m.s.coverage, 0.0);
  EXPECT_EQ(m.s.selectionDone, 1);
}

TEST(SampleSelection, OneCellKeepsTheFirstSampleNearestItsCentre) {
  // Band 12 of the default 3-D grid (g = 78.488 cells) at azimuth 0 is cell 38. Elevation
  // pi / 48 puts a sample at the band's middle; samples 1 and 3 are equally near the centre and
  // the first of them wins.
  const double middle = M_PI / 48.0;
  IdentityModel m({direction(0.0, 0.01), direction(0.0, middle), direction(0.001, 0.0), direction(0.0, middle)}, true);
  m.model.selectSamples();
  EXPECT_EQ(m.s.selectedCount, 1u);
  EXPECT_EQ(m.selected(), std::vector<KvSize>{1});
  EXPECT_NEAR(m.s.coverage, 100.0 / 1263.0, 1e-12);
  EXPECT_EQ(m.s.selectedRawField(0, 2), std::sin(middle));
  EXPECT_EQ(m.model.resultBlockRef().coverage, m.s.coverage);
  EXPECT_EQ(m.model.resultBlockRef().selectionMask.m_data[1], 1.0);
}

TEST(SampleSelection, PolesAndTheEdgesOfTheAzimuthRange) {
  // +pi/2 is band 24, -pi/2 band 0; in the narrowest band (g = 4.928) azimuths span cells 0..3.
  IdentityModel m({{0, 0, 1}, {0, 0, -1}, direction(-M_PI + 1e-9, -M_PI / 2 + 0.01), direction(M_PI, -M_PI / 2 + 0.01)},
                  true);
  m.model.selectSamples();
  EXPECT_EQ(m.selected(), (std::vector<KvSize>{0, 1, 2, 3}));
  EXPECT_EQ(m.s.selectedCount, 4u);

  // In the planar grid only azimuth exactly +pi reaches cell 359; just below it is cell 358 and
  // just above -pi cell 0.
  IdentityModel flat({{-1, 0, 0}, direction(-M_PI, 0), direction(M_PI - 1e-4, 0)}, false);
  flat.model.selectSamples();
  EXPECT_EQ(flat.s.selectedCount, 3u);
  EXPECT_NEAR(flat.s.coverage, 300.0 / 9000.0, 1e-12);
  EXPECT_EQ(flat.s.magneticResiduals.cols(), 2u);
}

TEST(SampleSelection, NonFiniteSamplesAreNeverSelected) {
  const double nan = std::nan("");
  IdentityModel m({{nan, 0, 1}, {1, 0, 0}, {INFINITY, 1, 0}, {0, 1, nan}, {0, -1, 0}}, true);
  m.model.selectSamples();
  EXPECT_EQ(m.selected(), (std::vector<KvSize>{1, 4}));
  EXPECT_EQ(m.s.selectedCount, 2u);
}

TEST(SampleSelection, WellSpreadDirectionsCoverTheSphere) {
  // A Fibonacci sphere of 4000 directions fills nearly every one of the 1263 cells.
  std::vector<std::array<double, 3>> rows;
  const int n = 4000;
  for (int i = 0; i < n; ++i) {
    const double z = 1.0 - (i + 0.5) * 2.0 / n;
    rows.push_back(direction(i * 2.399963229728653, std::asin(z)));
  }
  IdentityModel m(rows, true);
  m.model.selectSamples();
  EXPECT_GT(m.s.coverage, 90.0);
  EXPECT_LE(m.s.coverage, 100.0);
  EXPECT_EQ(m.selected().size(), m.s.selectedCount);
  // The selected rows are the marked ones, in sample order.
  const std::vector<KvSize> chosen = m.selected();
  for (KvSize j = 0; j < chosen.size(); j += 97) EXPECT_EQ(m.s.selectedRawField(j, 2), rows[chosen[j]][2]);
}

TEST(PlanarCalibration, SpreadsPlanarSamplesAroundTheHorizontalCircle) {
  // Directions of a horizontal circle, distorted, offset and tilted so that the plane's normal
  // is not the z axis.
  const double distortion[9] = {1.3, 0.2, -0.1, 0.1, 0.8, 0.3, 0.05, -0.2, 1.1};
  const double offset[3] = {0.4, -0.7, 2.0};
  const int n = 720;
  karvex::Matrix field(n, 3), vertical(n, 3);
  for (int i = 0; i < n; ++i) {
    const double a = 2.0 * M_PI * i / n;
    const double u[3] = {std::cos(a), std::sin(a), 0.6};
    for (int r = 0; r < 3; ++r)
      field(i, r) = distortion[3 * r] * u[0] + distortion[3 * r + 1] * u[1] + distortion[3 * r + 2] * u[2] + offset[r];
  }
  QonGorv model;
  QonGorvState& s = *model.stateObject();
  s.loadSamples(field, vertical);
  ASSERT_TRUE(model.firstPlanarCalibration());
  s.applyCalibration();
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(std::hypot(s.calibratedField(i, 0), s.calibratedField(i, 1)), 1.0, 1e-9) << i;
    EXPECT_EQ(s.calibratedField(i, 2), 0.0);
  }
  // The map has the planar variable's form, so that variable reproduces it from D.
  EXPECT_EQ(s.softIron(1, 0), 0.0);
  karvex::Vector normal(3);
  // The plane of the distorted samples is spanned by the images of the circle's axes.
  const double ex[3] = {distortion[0], distortion[3], distortion[6]};
  const double ey[3] = {distortion[1], distortion[4], distortion[7]};
  normal[0] = ex[1] * ey[2] - ex[2] * ey[1];
  normal[1] = ex[2] * ey[0] - ex[0] * ey[2];
  normal[2] = ex[0] * ey[1] - ex[1] * ey[0];
  QonGORV::MatrixVariable2D planar(s.softIron, karvex::VectorF<3>(normal));
  for (KvSize r = 0; r < 2; ++r)
    for (KvSize c = 0; c < 3; ++c) EXPECT_NEAR(planar.value()(r, c), s.softIron(r, c), 1e-9) << r << "," << c;

  // The planar grid now keeps one sample per occupied azimuth cell of band 12: the 720 samples
  // half a degree apart reach all cells but 359, which only azimuth +pi itself reaches.
  s.is3D = 0;
  model.selectSamples();
  EXPECT_EQ(s.selectedCount, 359u);
  EXPECT_NEAR(s.coverage, 359.0 / 90.0, 1e-12);
}

TEST(PlanarCalibration, RefusesDataThatDoNotDetermineOne) {
  QonGorv model;
  QonGorvState& s = *model.stateObject();
  // Too few samples.
  karvex::Matrix few(4, 3), vertical(4, 3);
  for (KvSize i = 0; i < 4; ++i) few(i, 0) = std::cos(i), few(i, 1) = std::sin(i);
  s.loadSamples(few, vertical);
  EXPECT_FALSE(model.firstPlanarCalibration());
  // A plane parallel to the z axis.
  karvex::Matrix upright(40, 3), v40(40, 3);
  for (KvSize i = 0; i < 40; ++i) upright(i, 0) = std::cos(0.3 * i), upright(i, 2) = std::sin(0.3 * i);
  s.loadSamples(upright, v40);
  EXPECT_FALSE(model.firstPlanarCalibration());
  EXPECT_EQ(s.softIron(0, 0), 0.0);
}

TEST(ModelVectorOps, GatherSortUniqueAndFind) {
  karvex::Vector out, index;
  gatherByIndex(out, vectorOf({10, 20, 30}), vectorOf({2, 0, 3, 1, -1, 0.5}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 30.0);
  EXPECT_EQ(out[1], 10.0);
  EXPECT_EQ(out[2], 20.0);

  sortedCopy(out, vectorOf({3, -1, 2}));
  EXPECT_EQ(out[0], -1.0);
  EXPECT_EQ(out[2], 3.0);

  uniqueWithIndex(out, index, vectorOf({5, 3, 5, 1}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], 1.0);
  EXPECT_EQ(out[2], 5.0);
  EXPECT_EQ(index[0], 2.0);
  EXPECT_EQ(index[1], 1.0);
  EXPECT_EQ(index[3], 0.0);
  uniqueWithIndex(out, index, vectorOf({7}));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(index[0], 0.0);

  indicesEqual(out, vectorOf({1, 2, 1, 1}), 1.0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2], 3.0);
}
