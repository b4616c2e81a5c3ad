/*
 * Holds the tuning values of a field-mapping solve and the data that solve works on. Samples enter
 * through loadSamples or resizeSamples, the samples marked in selectionMask are copied out by
 * gatherSelected, and applyCalibration maps raw rows to calibrated ones, which fieldAngles turns
 * into directions. Sizing comes first: the whole-matrix setters ignore a different row count and
 * the element setters ignore an index outside the matrix, so a write made before sizing is lost
 * without an error.
 */
#include "fluxgrid/qongorvparams.h"

#include <cmath>

#include "fluxgrid/geomag.h"
#include "kvcommon/kvexception.h"
#include "kvcommon/variant.h"

namespace {

// A matrix that already has the right shape keeps its contents, so callers must overwrite old
// values themselves; in exchange a repeat run of the same size allocates nothing.
void resizeMatrix(karvex::Matrix& m, KvSize rows, KvSize cols) {
  if (m.rows() != rows || m.cols() != cols) m = karvex::Matrix(rows, cols);
}

void resizeVector(karvex::Vector& v, KvSize size) {
  if (v.size() != size) v = karvex::Vector(size);
}

// Moves from m only on a match, and compares rows alone: the column count is the caller's duty.
void setIfSameRows(karvex::Matrix& member, karvex::Matrix& m) {
  if (member.rows() == m.rows()) member = std::move(m);
}

void setElement(karvex::Matrix& m, double value, KvSize row, KvSize col) {
  if (row < m.rows() && col < m.cols()) m(row, col) = value;
}

}  // namespace

// ---- QonGorvParams

void QonGorvParams::reset() {
  eigenRatio = 0.1;
  bandCount = 25;
  cellFactor = 50;
  cellsPerBand2D = 360;
  magneticVariance3D = 0.0009;
  dipVariance = 0.004;
  magneticVariance2D = 0.002;
  verticalVariance = 0.004;
  angleOffsetDeg = 0.0;
  dipAngleDeg = -67.0;
}

// Both signs of the inclination give the same setting: 65 and -65 each store and return -65. The
// field is written last, so a throw leaves the earlier angle in place.
double QonGorvParams::setDipFromLocation(int year, int month, int day, double latitudeDeg, double longitudeDeg,
                                         double altitudeM) {
  static const char* const prefix = "QonGorvParams::setDipFromLocation ";
  // Written as a negated range test because comparisons with NaN are false, which makes a NaN
  // latitude throw as well.
  if (!(latitudeDeg >= -90.0 && latitudeDeg <= 90.0) || !std::isfinite(longitudeDeg) || !std::isfinite(altitudeM))
    throw KvException(std::string(prefix) + "location out of range");
  const double inclination = geomagDipAngle(year, month, day, latitudeDeg, longitudeDeg, altitudeM);
  if (!std::isfinite(inclination)) throw KvException(std::string(prefix) + "inclination is not finite");
  dipAngleDeg = -std::fabs(inclination);
  return dipAngleDeg;
}

// ---- QonGorvState

QonGorvState::QonGorvState()
    : version(2),
      is3D(0),
      selectionDone(0),
      isStatic(1),
      coverage(0.0),
      coverageReached(0),
      tetrahedronFound(0),
      hardIron(3),
      softIron(3, 3),
      dipAngle(0.0),
      verticalAngle(0.0),
      residual(0.0),
      rotation(),
      sampleCount(0),
      selectedCount(0) {}

QonGorvState::QonGorvState(const QonGorvState& other) : QonGorvState() { assign(other); }

void QonGorvState::save(SettingsArchive& archive, const std::string& prefix) {
  archive.setValue(prefix, "version", Variant(static_cast<int64_t>(version)));
}

// Copies member by member, and the copy constructor relies on it, so a field added to the class
// must be added here too.
void QonGorvState::assign(const QonGorvState& other) {
  if (&other == this) return;
  version = other.version;
  is3D = other.is3D;
  selectionDone = other.selectionDone;
  isStatic = other.isStatic;
  coverage = other.coverage;
  coverageReached = other.coverageReached;
  tetrahedronFound = other.tetrahedronFound;
  hardIron = other.hardIron;
  softIron = other.softIron;
  dipAngle = other.dipAngle;
  verticalAngle = other.verticalAngle;
  residual = other.residual;
  rotation = other.rotation;  // copies the nine values; the header stays this state's own
  rawField = other.rawField;
  vertical = other.vertical;
  selectedRawField = other.selectedRawField;
  selectedVertical = other.selectedVertical;
  calibratedField = other.calibratedField;
  selectedCalibratedField = other.selectedCalibratedField;
  modelField = other.modelField;
  magneticResiduals = other.magneticResiduals;
  dipResiduals = other.dipResiduals;
  verticalResiduals = other.verticalResiduals;
  selectionMask = other.selectionMask;
  sampleCount = other.sampleCount;
  selectedCount = other.selectedCount;
}

// Only field decides sampleCount; verticalDirections is copied with its own row count. The mask
// and calibratedField may still hold values from an earlier run of the same size.
void QonGorvState::loadSamples(const KvMatrix& field, const KvMatrix& verticalDirections) {
  // As resizeSamples, except that the two copied matrices are not cleared first only to be
  // overwritten.
  const KvSize n = field.rows();
  sampleCount = n;
  resizeVector(selectionMask, n);
  resizeMatrix(calibratedField, n, 3);
  rawField = field;
  vertical = verticalDirections;
}

void QonGorvState::resizeSamples(KvSize n) {
  sampleCount = n;
  resizeVector(selectionMask, n);
  resizeMatrix(calibratedField, n, 3);
  resizeMatrix(rawField, n, 3);
  resizeMatrix(vertical, n, 3);
}

void QonGorvState::resizeSelected(KvSize c) {
  selectionDone = 1;
  selectedCount = c;
  resizeMatrix(selectedRawField, c, 3);
  resizeMatrix(selectedVertical, c, 3);
  resizeMatrix(selectedCalibratedField, c, 3);
  resizeMatrix(verticalResiduals, c, 3);
  resizeMatrix(modelField, c, 3);
  // The width follows is3D, so that flag must be set before this call: 40 selected samples give 40
  // x 2 when it is 0 and 40 x 3 otherwise.
  resizeMatrix(magneticResiduals, c, is3D ? 3 : 2);
  resizeMatrix(dipResiduals, c, 1);
}

namespace {

/// out row i = D in row i + o for i < count (bounded by both matrices).
void calibrateRows(karvex::Matrix& out, const karvex::Matrix& in, KvSize count, const karvex::Matrix& D,
                   const karvex::Vector& o) {
  double offset[3] = {0.0, 0.0, 0.0};
  for (KvSize k = 0; k < 3 && k < o.size(); ++k) offset[k] = o[k];
  const KvSize rows = std::min(count, std::min(out.rows(), in.rows()));
  if (out.cols() < 3 || in.cols() < 3) return;
  for (KvSize i = 0; i < rows; ++i) {
    // The input row is read in full before the output row is written, so both may be the same
    // matrix. With D = 2 on the diagonal, 0 elsewhere and o = (1, 0, 0), the row (3, 4, 5) becomes
    // (7, 8, 10).
    const double x = in(i, 0), y = in(i, 1), z = in(i, 2);
    for (KvSize k = 0; k < 3; ++k) out(i, k) = D(k, 0) * x + D(k, 1) * y + D(k, 2) * z + offset[k];
  }
}

}  // namespace

void QonGorvState::applyCalibration() {
  if (softIron.rows() != 3 || softIron.cols() != 3) return;
  calibrateRows(calibratedField, rawField, sampleCount, softIron, hardIron);
  if (selectionDone) calibrateRows(selectedCalibratedField, selectedRawField, selectedCount, softIron, hardIron);
}

void QonGorvState::fieldAngles(KvVector& azimuth, KvVector& elevation) const {
  const KvSize n = calibratedField.rows();
  KvVector_assign(&azimuth, n, nullptr);
  KvVector_assign(&elevation, n, nullptr);
  // The assign calls have no status checked here, so a missing buffer is the sign of a failed
  // allocation; with n = 0 it is accepted.
  if (n != 0 && (!azimuth.m_data || !elevation.m_data)) throw std::bad_alloc();
  for (KvSize i = 0; i < n; ++i) {
    const double x = calibratedField(i, 0), y = calibratedField(i, 1), z = calibratedField(i, 2);
    // Radians: a row (1, 1, sqrt 2) has azimuth pi/4 and, as its horizontal length is sqrt 2,
    // elevation pi/4 as well.
    azimuth.m_data[i] = std::atan2(y, x);
    elevation.m_data[i] = std::atan2(z, std::sqrt(x * x + y * y));
  }
}

// Needs selectedCount set beforehand and packs the marked rows to the front in sample order: mask
// 1, 0, 0, 1 with selectedCount 2 puts samples 0 and 3 in rows 0 and 1. Marks beyond selectedCount
// are ignored.
void QonGorvState::gatherSelected() {
  resizeMatrix(selectedRawField, selectedCount, 3);
  resizeMatrix(selectedVertical, selectedCount, 3);
  resizeMatrix(selectedCalibratedField, selectedCount, 3);
  KvSize next = 0;
  for (KvSize i = 0; i < selectionMask.size() && next < selectedCount; ++i) {
    if (selectionMask[i] == 0.0) continue;
    for (KvSize k = 0; k < 3; ++k) {
      selectedRawField(next, k) = i < rawField.rows() ? rawField(i, k) : 0.0;
      selectedVertical(next, k) = i < vertical.rows() ? vertical(i, k) : 0.0;
      selectedCalibratedField(next, k) = i < calibratedField.rows() ? calibratedField(i, k) : 0.0;
    }
    ++next;
  }
  selectionDone = 1;
}

void QonGorvState::setRawField(karvex::Matrix m) { setIfSameRows(rawField, m); }
void QonGorvState::setVertical(karvex::Matrix m) { setIfSameRows(vertical, m); }
void QonGorvState::setSelectedRawField(karvex::Matrix m) { setIfSameRows(selectedRawField, m); }
void QonGorvState::setSelectedVertical(karvex::Matrix m) { setIfSameRows(selectedVertical, m); }
void QonGorvState::setCalibratedField(karvex::Matrix m) { setIfSameRows(calibratedField, m); }
void QonGorvState::setSelectedCalibratedField(karvex::Matrix m) { setIfSameRows(selectedCalibratedField, m); }

void QonGorvState::setModelFieldElement(double value, KvSize row, KvSize col) { setElement(modelField, value, row, col); }
void QonGorvState::setMagneticResidualElement(double value, KvSize row, KvSize col) {
  setElement(magneticResiduals, value, row, col);
}
void QonGorvState::setVerticalResidualElement(double value, KvSize row, KvSize col) {
  setElement(verticalResiduals, value, row, col);
}
void QonGorvState::setDipResidualElement(double value, KvSize row) { setElement(dipResiduals, value, row, 0); }
