// The field-mapping model's result block: status, quality figures, the map and per-sample data.
#pragma once

#include <cstdint>

#include "kvcommon/matrix.h"
#include "kvcommon/vector.h"

class QonGorvState;

struct GorvResults {
  GorvResults();

  /// Back to the new form: flags 0, version 2, figures 0, vectors and matrices empty.
  void reset();
  /// Copies D, o, the 3-D flag, residual, coverage and the per-sample matrices of the state;
  /// leaves valid, status and the live score fields alone.
  void assignFrom(const QonGorvState& state);

  uint8_t valid;
  uint8_t is3D;
  uint64_t version;
  double residual;
  double coverage;
  double coverageScore;
  double score;
  karvex::Vector hardIron;
  karvex::Matrix softIron;
  karvex::Matrix calibratedField;
  karvex::Matrix selectedCalibratedField;
  karvex::Matrix modelField;
  karvex::Vector selectionMask;
  karvex::Matrix magneticResiduals;
  karvex::Matrix dipResiduals;
  karvex::Matrix verticalResiduals;
  /// 4 running, 0 unusable or failed, 1 determinant or diagonal check failed, 2 final norm
  /// check failed, 3 accepted; 0 before the first run.
  int32_t status;
};
