// Parameters and state of the field-mapping model, on the small parameter hierarchy the
// estimation code shares: KarvexParams at the root, ZylParams for settings, ZylState for states.
#pragma once

#include <cstdint>
#include <string>

#include "kvcommon/matrix.h"
#include "kvcommon/settingsarchive.h"
#include "kvcommon/vector.h"

class KarvexParams {
 public:
  KarvexParams() = default;
  KarvexParams(const KarvexParams&) = default;
  KarvexParams& operator=(const KarvexParams&) = default;
  virtual ~KarvexParams() = default;

  virtual void load(SettingsArchive& archive, const std::string& prefix) = 0;
  virtual void save(SettingsArchive& archive, const std::string& prefix) = 0;
  virtual void hook() {}
  virtual bool isState() const = 0;
};

class ZylParams : public KarvexParams {
 public:
  ZylParams() : m_extension(nullptr) {}
  ZylParams(const ZylParams&) = delete;
  ZylParams& operator=(const ZylParams&) = delete;
  ~ZylParams() override { delete m_extension; }

  bool isState() const override { return false; }

 private:
  /// An optional owned companion object; nothing sets it yet.
  KarvexParams* m_extension;
};

class ZylState : public KarvexParams {
 public:
  bool isState() const override { return true; }
};

/// Tuning values of the model with fixed defaults.
class QonGorvParams : public ZylParams {
 public:
  QonGorvParams() { reset(); }

  void load(SettingsArchive& archive, const std::string& prefix) override {
    (void)archive;
    (void)prefix;
  }
  void save(SettingsArchive& archive, const std::string& prefix) override {
    (void)archive;
    (void)prefix;
  }

  /// Every field back to its default.
  void reset();

  /// Stores minus the absolute geomagnetic inclination (degrees) at that date and place in
  /// dipAngleDeg and returns it. Throws KvException, leaving the value unchanged, for a latitude
  /// outside [-90, 90], a non-finite place or a model value that is not finite.
  double setDipFromLocation(int year, int month, int day, double latitudeDeg, double longitudeDeg,
                            double altitudeM);

  double eigenRatio;         ///< 3-D when the smallest eigenvalue exceeds this share of the largest
  int32_t bandCount;         ///< elevation bands of the selection grid
  int32_t cellFactor;        ///< 3-D grid: about bandCount x cellFactor cells
  int32_t cellsPerBand2D;    ///< 2-D grid: azimuth cells in every band
  double magneticVariance3D;
  double dipVariance;
  double magneticVariance2D;
  double verticalVariance;
  double angleOffsetDeg;     ///< heading offset when a 2-D map is lifted to 3-D
  double dipAngleDeg;        ///< non-positive; dip of the earth's field used for 2-D maps
};

/// Samples, the current soft-iron matrix D and hard-iron vector o, the selection and the
/// per-sample results of the model.
class QonGorvState : public ZylState {
 public:
  QonGorvState();
  QonGorvState(const QonGorvState& other);
  QonGorvState& operator=(const QonGorvState& other) {
    assign(other);
    return *this;
  }

  void load(SettingsArchive& archive, const std::string& prefix) override {
    (void)archive;
    (void)prefix;
  }
  /// Stores the version as a 64-bit integer under prefix + "version".
  void save(SettingsArchive& archive, const std::string& prefix) override;

  /// Copies every field; the rotation's values only from another object.
  void assign(const QonGorvState& other);
  /// N = rows of field; the sample matrices become copies of the two inputs.
  void loadSamples(const KvMatrix& field, const KvMatrix& verticalDirections);
  void resizeSamples(KvSize n);
  /// Sizes the selected matrices for C samples and sets selectionDone.
  void resizeSelected(KvSize c);
  /// calibratedField = D b + o per sample (and the selected rows once a selection was made);
  /// nothing while D is not 3 x 3.
  void applyCalibration();
  /// Azimuth atan2(y, x) and elevation atan2(z, |(x, y)|) of every calibrated row, in radians.
  void fieldAngles(KvVector& azimuth, KvVector& elevation) const;
  /// Copies the rows whose mask entry is not 0 into the selected matrices, in sample order.
  void gatherSelected();

  /// These replace the member only when the row counts agree.
  void setRawField(karvex::Matrix m);
  void setVertical(karvex::Matrix m);
  void setSelectedRawField(karvex::Matrix m);
  void setSelectedVertical(karvex::Matrix m);
  void setCalibratedField(karvex::Matrix m);
  void setSelectedCalibratedField(karvex::Matrix m);
  /// These write one element when it lies inside the matrix.
  void setModelFieldElement(double value, KvSize row, KvSize col);
  void setMagneticResidualElement(double value, KvSize row, KvSize col);
  void setVerticalResidualElement(double value, KvSize row, KvSize col);
  void setDipResidualElement(double value, KvSize row);

  uint64_t version;
  uint8_t is3D;
  uint8_t selectionDone;
  uint8_t isStatic;
  double coverage;
  uint8_t coverageReached;
  uint8_t tetrahedronFound;
  karvex::Vector hardIron;
  karvex::Matrix softIron;
  double dipAngle;
  double verticalAngle;
  double residual;
  karvex::Matrix3x3 rotation;
  karvex::Matrix rawField;
  karvex::Matrix vertical;
  karvex::Matrix selectedRawField;
  karvex::Matrix selectedVertical;
  karvex::Matrix calibratedField;
  karvex::Matrix selectedCalibratedField;
  karvex::Matrix modelField;
  karvex::Matrix magneticResiduals;
  karvex::Matrix dipResiduals;
  karvex::Matrix verticalResiduals;
  karvex::Vector selectionMask;
  uint64_t sampleCount;
  uint64_t selectedCount;
};
