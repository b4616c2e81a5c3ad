// The field-mapping model: soft-iron matrix D and hard-iron vector o from magnetometer samples
// and the vertical direction of each sample, so that D b + o has unit length.
#pragma once

#include <cstdint>

#include "fluxgrid/gorvresults.h"
#include "fluxgrid/qongorvparams.h"
#include "kvcommon/intlist.h"
#include "kvtypes/kvmatrix.h"

class QonGorv {
 public:
  QonGorv();
  QonGorv(const QonGorv&) = delete;
  QonGorv& operator=(const QonGorv&) = delete;
  virtual ~QonGorv();

  virtual void notify() {}

  /// Fits the quadric of the raw samples and decides whether they span three dimensions. For
  /// 3-D data D and o come from the quadric; for planar data from an ellipse fit in the plane
  /// (firstPlanarCalibration). Throws KvException when the quadric is not an ellipsoid or the
  /// solve fails; D and o then keep their previous values. Samples that cannot determine the
  /// quadric (none, fewer than 9, all equal or all zero) are refused with KRV_NODATA before the
  /// solve.
  void fitEllipsoid();
  /// Keeps at most one sample per direction cell of the calibrated field and sets the coverage.
  void selectSamples();

  /// D and o for planar samples: the 2 x 3 map [A | A t] (A upper triangular, t from the plane
  /// normal n, so that n maps to zero) that puts the samples on the unit circle of the x-y plane,
  /// in the third row zero. Returns false, changing nothing, when the samples do not determine
  /// one (fewer than five, a plane parallel to the z axis, no ellipse).
  bool firstPlanarCalibration();

  // Batch and live entry points, the solves, checks and live score (field-map pipeline).
  /// Runs the whole pipeline on N x 3 field samples and their vertical directions; the outcome
  /// is the result block's status (0 unusable or failed, 1 determinant, 2 final check, 3 ok).
  void process(const KvMatrix& field, const KvMatrix& verticalDirections);
  /// Progress score 0 to 100 for the samples collected so far.
  int processLive(const KvMatrix& field, const KvMatrix& verticalDirections);
  /// Refreshes the calibrated matrices and the block from the state; the block is the model's own.
  GorvResults* results();

  void solveOrientation3D();
  void solveMap3D();
  void solveOrientation2D();
  void solveMap2D();
  /// Lifts the 2 x 3 map of the planar solve to a 3 x 3 D and a 3-vector o.
  void applyAngleOffset();

  void computeResidual();
  bool isUsable();
  bool checkDeterminant();
  bool finalCheck(bool is3D);

  bool isStaticData();
  bool hasTetrahedron();
  bool searchTetrahedron(karvex::IntList& chosen, int candidate);

  /// As QonGorvParams::setDipFromLocation on the model's parameters.
  double setDipFromLocation(int year, int month, int day, double latitudeDeg, double longitudeDeg,
                            double altitudeM);
  void loadSamples(const KvMatrix& field, const KvMatrix& verticalDirections);
  void assignState(const QonGorvState& other);
  QonGorvState* stateObject() { return state; }
  /// The result block filled from the state, without recomputing anything.
  void updateResults();

  QonGorvParams& parameters() { return *params; }
  const GorvResults& resultBlockRef() const { return *resultBlock; }

 protected:
  QonGorvState* state;
  GorvResults* resultBlock;
  QonGorvParams* params;
  uint8_t initialised;
};
