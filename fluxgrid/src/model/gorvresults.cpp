#include "fluxgrid/gorvresults.h"

#include "fluxgrid/qongorvparams.h"

GorvResults::GorvResults()
    : valid(0), is3D(0), version(2), residual(0.0), coverage(0.0), coverageScore(0.0), score(0.0), status(0) {}

void GorvResults::reset() {
  valid = 0;
  is3D = 0;
  version = 2;
  residual = 0.0;
  coverage = 0.0;
  coverageScore = 0.0;
  score = 0.0;
  hardIron = karvex::Vector();
  softIron = karvex::Matrix();
  calibratedField = karvex::Matrix();
  selectedCalibratedField = karvex::Matrix();
  modelField = karvex::Matrix();
  selectionMask = karvex::Vector();
  magneticResiduals = karvex::Matrix();
  dipResiduals = karvex::Matrix();
  verticalResiduals = karvex::Matrix();
  status = 0;
}

void GorvResults::assignFrom(const QonGorvState& state) {
  softIron = state.softIron;
  hardIron = state.hardIron;
  is3D = state.is3D;
  residual = state.residual;
  coverage = state.coverage;
  calibratedField = state.calibratedField;
  selectedCalibratedField = state.selectedCalibratedField;
  modelField = state.modelField;
  selectionMask = state.selectionMask;
  magneticResiduals = state.magneticResiduals;
  dipResiduals = state.dipResiduals;
  verticalResiduals = state.verticalResiduals;
}
