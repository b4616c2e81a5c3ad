// The field-mapping model's result record: the field map (soft-iron matrix D, hard-iron offset o),
// its quality figures, the per-sample matrices and the status of the run.
#pragma once

#include <cstdint>

#include "kvtypes/kvmatrix.h"
#include "kvtypes/kvvector.h"

class QonGorvState;

/// Status of a run; GorvStatus_Running while processing.
enum GorvStatus {
  GorvStatus_Unusable = 0,       ///< D or o unusable, or the run ended with an exception
  GorvStatus_DeterminantFailed = 1,
  GorvStatus_FinalCheckFailed = 2,
  GorvStatus_Accepted = 3,
  GorvStatus_Running = 4
};

struct GorvResults {
  uint8_t valid;     ///< the usability check passed in a batch run (never cleared by the model)
  uint8_t is3D;      ///< the map is three-dimensional
  uint64_t version;  ///< layout version, always 2
  double residual;   ///< RMS deviation of the calibrated norms from 1, degrees
  double coverage;   ///< percentage of occupied direction cells
  double coverageScore;
  double score;
  KvVector hardIron;                  ///< o, 3 elements
  KvMatrix softIron;                  ///< D, 3 x 3
  KvMatrix calibratedField;           ///< N x 3: D b + o per input sample
  KvMatrix selectedCalibratedField;   ///< C x 3
  KvMatrix modelField;                ///< C x 3
  KvVector selectionMask;             ///< N entries, 1 for a selected sample
  KvMatrix magneticResiduals;         ///< C x 3 (C x 2 for a 2-D map)
  KvMatrix dipResiduals;              ///< C x 1 (3-D map)
  KvMatrix verticalResiduals;         ///< C x 3 (2-D map)
  int32_t status;

  static const uint64_t currentVersion = 2;

  GorvResults()
      : valid(0), is3D(0), version(currentVersion), residual(0.0), coverage(0.0), coverageScore(0.0), score(0.0),
        status(GorvStatus_Running) {}
  GorvResults(const GorvResults& other)
      : valid(other.valid), is3D(other.is3D), version(other.version), residual(other.residual),
        coverage(other.coverage), coverageScore(other.coverageScore), score(other.score),
        hardIron(other.hardIron), softIron(other.softIron), calibratedField(other.calibratedField),
        selectedCalibratedField(other.selectedCalibratedField), modelField(other.modelField),
        selectionMask(other.selectionMask), magneticResiduals(other.magneticResiduals),
        dipResiduals(other.dipResiduals), verticalResiduals(other.verticalResiduals), status(other.status) {}
  /// Field-by-field copy; throws std::bad_alloc when a matrix or vector cannot be copied.
  GorvResults& operator=(const GorvResults& other) {
    if (this == &other) return *this;
    valid = other.valid;
    is3D = other.is3D;
    version = other.version;
    residual = other.residual;
    coverage = other.coverage;
    coverageScore = other.coverageScore;
    score = other.score;
    hardIron = other.hardIron;
    softIron = other.softIron;
    calibratedField = other.calibratedField;
    selectedCalibratedField = other.selectedCalibratedField;
    modelField = other.modelField;
    selectionMask = other.selectionMask;
    magneticResiduals = other.magneticResiduals;
    dipResiduals = other.dipResiduals;
    verticalResiduals = other.verticalResiduals;
    status = other.status;
    return *this;
  }

  /// Back to the form of a new block, in place.
  void reset() { *this = GorvResults(); }
  /// Copies D, o, the 3-D flag, residual, coverage and the per-sample matrices of the model's
  /// state; leaves valid, status and the live score fields alone.
  void assignFrom(const QonGorvState& state);
};
