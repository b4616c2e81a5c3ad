// The batch pipeline: fit, selection, solves, residual and the checks that set the status.
#include <cstdio>

#include "fluxgrid/qongorv.h"
#include "kvcommon/kvexception.h"

void QonGorv::process(const KvMatrix& field, const KvMatrix& verticalDirections) {
  QonGorvState& s = *state;
  GorvResults& block = *resultBlock;
  block.status = GorvStatus_Running;
  s.loadSamples(field, verticalDirections);
  try {
    fitEllipsoid();
    selectSamples();
    // solveMap3D starts from the D, o and dip angle that solveOrientation3D leaves in the state.
    // The planar solves chain in the same way, and applyAngleOffset then lifts the 2 x 3 map to
    // the 3 x 3 that the checks read.
    if (s.is3D) {
      solveOrientation3D();
      solveMap3D();
    } else {
      solveOrientation2D();
      solveMap2D();
      applyAngleOffset();
    }
    computeResidual();
    if (!isUsable()) {
      block.status = GorvStatus_Unusable;
      return;
    }
    // valid stays 1 when a later check fails; the status tells those outcomes apart.
    block.valid = 1;
    if (!checkDeterminant()) {
      block.status = GorvStatus_DeterminantFailed;
      return;
    }
    block.status = GorvStatus_FinalCheckFailed;
    if (!finalCheck(s.is3D != 0)) return;
    block.status = GorvStatus_Accepted;
  } catch (const KvException& e) {
    block.status = GorvStatus_Unusable;
    std::printf("Caught Exception %s\n", e.what());
    std::fflush(stdout);
  }
}

// The returned block stays owned by this object and is deleted with it.
GorvResults* QonGorv::results() {
  state->applyCalibration();
  resultBlock->assignFrom(*state);
  return resultBlock;
}
