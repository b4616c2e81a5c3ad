// Parameters, state and result block of the field-mapping model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fluxgrid/geomag.h"
#include "fluxgrid/qongorv.h"
#include "kvcommon/kvexception.h"
#include "kvcommon/variant.h"

namespace {

// The values are given row by row, and the list must hold r * c of them because setFromArray
// receives only a pointer.
karvex::Matrix matrixOf(KvSize r, KvSize c, std::initializer_list<double> values) {
  karvex::Matrix M(r, c);
  M.setFromArray(values.begin());
  return M;
}

/// Three samples and their verticals.
void loadThree(QonGorvState& s) {
  // Field entry (i, j) is 3i + j + 1, so a swapped row or column changes the value a test reads.
  // The verticals are the z, y and x axes in that order.
  s.loadSamples(matrixOf(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}), matrixOf(3, 3, {0, 0, 1, 0, 1, 0, 1, 0, 0}));
}

}  // namespace

// Only two fields are changed before reset, so the test covers both the values reset restores and
// those it must leave at their defaults.
TEST(QonGorvParams, DefaultsAndReset) {
  QonGorvParams p;
  EXPECT_FALSE(p.isState());
  p.bandCount = 3;
  p.dipAngleDeg = 10.0;
  p.reset();
  EXPECT_EQ(p.eigenRatio, 0.1);
  EXPECT_EQ(p.bandCount, 25);
  EXPECT_EQ(p.cellFactor, 50);
  EXPECT_EQ(p.cellsPerBand2D, 360);
  EXPECT_EQ(p.magneticVariance3D, 0.0009);
  EXPECT_EQ(p.dipVariance, 0.004);
  EXPECT_EQ(p.magneticVariance2D, 0.002);
  EXPECT_EQ(p.verticalVariance, 0.004);
  EXPECT_EQ(p.angleOffsetDeg, 0.0);
  EXPECT_EQ(p.dipAngleDeg, -67.0);
}

// Inclination is positive where the field points down, as in the north. The stored dip drops that
// sign: +65 and -65 both become -65, so southern places get a negative dip as well.
TEST(QonGorvParams, DipFromLocationIsAlwaysMinusTheAbsoluteInclination) {
  struct Case {
    const char* place;
    double latitude, longitude;
    bool northern;  // inclination positive (field pointing down) there
  };
  const std::vector<Case> cases = {
      {"central Europe", 50.0, 10.0, true},
      {"south-east Australia", -37.8, 145.0, false},
      {"northern Canada", 75.0, -100.0, true},
  };
  for (const Case& c : cases) {
    QonGorvParams p;
    // Computed with the same arguments as the call below, which allows the exact comparison.
    const double inclination = geomagDipAngle(2021, 6, 15, c.latitude, c.longitude, 100.0);
    EXPECT_EQ(inclination > 0.0, c.northern) << c.place;
    const double stored = p.setDipFromLocation(2021, 6, 15, c.latitude, c.longitude, 100.0);
    EXPECT_EQ(stored, -std::fabs(inclination)) << c.place;
    EXPECT_EQ(p.dipAngleDeg, stored) << c.place;
    EXPECT_LT(stored, 0.0) << c.place;
  }

  // The model forwards to its parameters.
  QonGorv model;
  EXPECT_EQ(model.setDipFromLocation(2021, 6, 15, 50.0, 10.0, 100.0), model.parameters().dipAngleDeg);
}

// The dip is checked after each throw: a refused place must leave the previous value, here the
// default -67, untouched. NaN and infinity are refused like latitudes beyond 90 degrees.
TEST(QonGorvParams, DipFromAnImpossiblePlaceIsRefused) {
  QonGorvParams p;
  for (double latitude : {91.0, -90.5, std::nan("")}) {
    EXPECT_THROW(p.setDipFromLocation(2021, 1, 1, latitude, 0.0, 0.0), KvException) << latitude;
    EXPECT_EQ(p.dipAngleDeg, -67.0);
  }
  EXPECT_THROW(p.setDipFromLocation(2021, 1, 1, 10.0, INFINITY, 0.0), KvException);
  EXPECT_EQ(p.dipAngleDeg, -67.0);
}

TEST(QonGorvState, NewStateAndSizes) {
  QonGorvState s;
  EXPECT_TRUE(s.isState());
  EXPECT_EQ(s.version, 2u);
  EXPECT_EQ(s.isStatic, 1);
  EXPECT_EQ(s.hardIron.size(), 3u);
  EXPECT_EQ(s.softIron.rows(), 3u);
  EXPECT_EQ(s.rotation.rows(), 3u);
  EXPECT_EQ(s.rawField.rows(), 0u);

  loadThree(s);
  EXPECT_EQ(s.sampleCount, 3u);
  EXPECT_EQ(s.selectionMask.size(), 3u);
  EXPECT_EQ(s.calibratedField.rows(), 3u);
  EXPECT_EQ(s.rawField(2, 1), 8.0);
  EXPECT_EQ(s.vertical(1, 1), 1.0);
  EXPECT_EQ(s.selectionDone, 0);

  s.resizeSelected(2);
  EXPECT_EQ(s.selectionDone, 1);
  EXPECT_EQ(s.selectedCount, 2u);
  EXPECT_EQ(s.magneticResiduals.cols(), 2u);  // planar until the fit says otherwise
  EXPECT_EQ(s.dipResiduals.cols(), 1u);
  EXPECT_EQ(s.modelField.rows(), 2u);
  // resizeSelected picks the width of magneticResiduals from is3D, two columns for planar data and
  // three for spatial. The flag therefore has to be set before the resize.
  s.is3D = 1;
  s.resizeSelected(4);
  EXPECT_EQ(s.magneticResiduals.cols(), 3u);
  EXPECT_EQ(s.verticalResiduals.rows(), 4u);

  s.resizeSamples(5);
  EXPECT_EQ(s.sampleCount, 5u);
  EXPECT_EQ(s.rawField.rows(), 5u);
  EXPECT_EQ(s.selectionMask.size(), 5u);
}

TEST(QonGorvState, ApplyCalibrationNeedsA3x3Map) {
  QonGorvState s;
  loadThree(s);
  s.softIron = matrixOf(2, 3, {1, 0, 0, 0, 1, 0});
  // A marker value: with a 2 x 3 map applyCalibration must return without writing, so 42 has to
  // survive.
  s.calibratedField(0, 0) = 42.0;
  s.applyCalibration();
  EXPECT_EQ(s.calibratedField(0, 0), 42.0);

  s.softIron = matrixOf(3, 3, {2, 0, 0, 0, 1, 0, 0, 1, 1});
  s.hardIron[0] = 0.5;
  s.hardIron[2] = -1.0;
  s.applyCalibration();
  EXPECT_EQ(s.calibratedField(1, 0), 8.5);   // 2 * 4 + 0.5
  EXPECT_EQ(s.calibratedField(1, 2), 10.0);  // 5 + 6 - 1

  // Once a selection exists it is refreshed too.
  s.selectionMask[2] = 1.0;
  s.selectedCount = 1;
  s.gatherSelected();
  // Row 2 is (7, 8, 9). Its calibrated x was 2 * 7 + 0.5 = 14.5 and becomes 14 without the offset,
  // so reading 14 proves that the selected copy was recomputed too.
  s.hardIron[0] = 0.0;
  s.applyCalibration();
  EXPECT_EQ(s.selectedCalibratedField(0, 0), 14.0);
}

TEST(QonGorvState, GatherSelectedCopiesMarkedRowsInOrder) {
  QonGorvState s;
  loadThree(s);
  // The count is set directly, without resizeSelected, so gatherSelected has to size the selected
  // arrays itself.
  s.selectedCount = 2;
  s.gatherSelected();  // nothing marked: zero rows of the right size
  EXPECT_EQ(s.selectionDone, 1);
  EXPECT_EQ(s.selectedRawField.rows(), 2u);
  EXPECT_EQ(s.selectedRawField(0, 0), 0.0);

  s.selectionMask[0] = 1.0;
  s.selectionMask[1] = 1.0;
  s.selectionMask[2] = 1.0;  // beyond selectedCount: not copied
  s.gatherSelected();
  EXPECT_EQ(s.selectedRawField(1, 0), 4.0);
  EXPECT_EQ(s.selectedVertical(1, 1), 1.0);
}

TEST(QonGorvState, SettersKeepShapes) {
  QonGorvState s;
  loadThree(s);
  // Two rows do not match the three loaded samples, so the call is ignored without an error. The
  // number of columns is not held fixed: the 3 x 1 matrix below is accepted.
  s.setRawField(matrixOf(2, 3, {0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.rawField.rows(), 3u);
  EXPECT_EQ(s.rawField(0, 0), 1.0);
  s.setRawField(matrixOf(3, 1, {7, 8, 9}));
  EXPECT_EQ(s.rawField.cols(), 1u);

  s.resizeSelected(2);
  // The element setters take the value first, then the row and column.
  s.setModelFieldElement(3.0, 1, 2);
  s.setModelFieldElement(5.0, 2, 0);  // outside: ignored
  EXPECT_EQ(s.modelField(1, 2), 3.0);
  s.setDipResidualElement(0.25, 1);
  s.setDipResidualElement(0.25, 7);
  EXPECT_EQ(s.dipResiduals(1, 0), 0.25);
  s.setMagneticResidualElement(1.0, 0, 2);  // planar: 2 columns only
  EXPECT_EQ(s.magneticResiduals.cols(), 2u);
}

// Azimuth is measured from x towards y and elevation from the x-y plane. The azimuth of the third
// row is not checked, since a vector along z has none.
TEST(QonGorvState, FieldAngles) {
  QonGorvState s;
  s.resizeSamples(3);
  s.setCalibratedField(matrixOf(3, 3, {1, 0, 0, 0, -1, 0, 0, 0, 1}));
  karvex::Vector az, el;
  s.fieldAngles(az, el);
  ASSERT_EQ(az.size(), 3u);
  EXPECT_EQ(az[0], 0.0);
  EXPECT_NEAR(az[1], -M_PI / 2, 1e-15);
  EXPECT_NEAR(el[2], M_PI / 2, 1e-15);
}

TEST(QonGorvState, AssignCopiesEverythingAndSelfAssignIsHarmless) {
  QonGorvState a;
  loadThree(a);
  a.rotation(0, 1) = 0.5;
  a.coverage = 12.5;
  a.is3D = 1;
  a.softIron(2, 2) = 3.0;
  QonGorvState b(a);
  EXPECT_EQ(b.rotation(0, 1), 0.5);
  // Different data pointers show that the copy owns its storage; equal values alone would also
  // pass if both shared one buffer.
  EXPECT_NE(b.rotation.data(), a.rotation.data());
  EXPECT_EQ(b.coverage, 12.5);
  EXPECT_EQ(b.is3D, 1);
  EXPECT_EQ(b.softIron(2, 2), 3.0);
  EXPECT_EQ(b.rawField(2, 2), 9.0);
  EXPECT_EQ(b.sampleCount, 3u);

  // Self-assignment must not clear or resize the target before reading the source, as they are the
  // same object.
  b.assign(b);
  EXPECT_EQ(b.rotation(0, 1), 0.5);
  EXPECT_EQ(b.rawField(2, 2), 9.0);

  QonGorv model;
  model.assignState(a);
  EXPECT_EQ(model.stateObject()->coverage, 12.5);
}

// The key is the prefix followed directly by the field's name, so the caller supplies the dot. The
// unsigned version is stored as a signed 64-bit value.
TEST(QonGorvState, SaveWritesTheVersion) {
  QonGorvState s;
  SettingsArchive archive;
  s.save(archive, "model.");
  Variant* v = archive.find("model.version", false);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type(), Variant::Int64);
  EXPECT_EQ(v->toInt64(), 2);
}

// assignFrom copies what the state knows: the map, flags, coverage, residual and calibrated field.
// Status, score and valid are given values beforehand to show that they survive it.
TEST(GorvResults, AssignFromLeavesStatusAndScoresAlone) {
  QonGorv model;
  QonGorvState& s = *model.stateObject();
  loadThree(s);
  s.softIron(0, 0) = 2.0;
  s.hardIron[1] = 0.5;
  s.is3D = 1;
  s.coverage = 40.0;
  s.residual = 1.5;
  // Needed before assignFrom, which takes over the calibrated field as it stands; row 2 then
  // starts with 2 * 7 = 14.
  s.applyCalibration();
  GorvResults block;
  block.status = 3;
  block.score = 77.0;
  block.valid = 1;
  block.assignFrom(s);
  EXPECT_EQ(block.softIron(0, 0), 2.0);
  EXPECT_EQ(block.hardIron.m_data[1], 0.5);
  EXPECT_EQ(block.is3D, 1);
  EXPECT_EQ(block.coverage, 40.0);
  EXPECT_EQ(block.residual, 1.5);
  EXPECT_EQ(block.calibratedField.rows(), 3u);
  EXPECT_EQ(block.calibratedField(2, 0), 14.0);
  EXPECT_EQ(block.status, 3);
  EXPECT_EQ(block.score, 77.0);
  EXPECT_EQ(block.valid, 1);
  EXPECT_EQ(block.version, 2u);

  // Coverage was written straight into the state; updateResults carries it into the model's own
  // block, which is separate from the local one above.
  model.updateResults();
  EXPECT_EQ(model.resultBlockRef().coverage, 40.0);
}
