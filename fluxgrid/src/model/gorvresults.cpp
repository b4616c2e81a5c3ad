/*
 * Copies the fields of a QonGorvState into the results one by one; a field added to both must be
 * listed here too, or it keeps its old value.
 */
#include "fluxgrid/gorvresults.h"

#include "fluxgrid/qongorvparams.h"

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
