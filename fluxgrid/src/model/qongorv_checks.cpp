// Residual and the three checks that decide the status of a batch run. A failing check prints
// its message (no line break) and returns false; none of them throws.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "fluxgrid/qongorv.h"

namespace {

const double kRadToDeg = 57.29577951308232;
const double kOffsetLimit = 65500.0;
const double kMatrixLimit = 1e20;
const double kDeterminantLimit = 0.2;
const double kPlanarDeterminantFloor = 0.1;
const double kDiagonalShare = 0.55;
const double kPlanarSmallDiagonalShare = 0.7;
const double kMeanNormTolerance = 0.02;
const double kNormSpread3D = 0.009;
const double kNormSpread2D = 0.03;

void say(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

void QonGorv::computeResidual() {
  QonGorvState& s = *state;
  s.applyCalibration();
  const karvex::Matrix& F = s.calibratedField;
  double sum = 0.0;
  for (KvSize i = 0; i < F.rows(); ++i) {
    const double n = std::sqrt(F(i, 0) * F(i, 0) + F(i, 1) * F(i, 1) + F(i, 2) * F(i, 2));
    const double r = std::fabs(n - 1.0);
    sum += r * r;
  }
  // No samples: 0/0, a residual that is not a number.
  s.residual = std::sqrt(sum / static_cast<double>(F.rows())) * kRadToDeg;
}

bool QonGorv::isUsable() {
  const QonGorvState& s = *state;
  const karvex::Matrix& D = s.softIron;
  const karvex::Vector& o = s.hardIron;
  if (!D.isFiniteWithin(0) || !o.isFiniteWithin(0)) {
    say("D or o not valid");
    return false;
  }
  // D o of the leading 3 x 3 block and o's first three entries (a lifted map has exactly these).
  double largestOffset = 0.0;
  for (KvSize i = 0; i < D.rows(); ++i) {
    double t = 0.0;
    for (KvSize j = 0; j < D.cols() && j < o.size(); ++j) t += D(i, j) * o[j];
    largestOffset = std::max(largestOffset, std::fabs(t));
  }
  if (largestOffset > kOffsetLimit) {
    say("Offset not usable in FW");
    return false;
  }
  if (D.rows() > 0 && D.cols() > 0 && D.maxAbs() > kMatrixLimit) {
    say("D not usable in FW");
    return false;
  }
  return true;
}

bool QonGorv::checkDeterminant() {
  const QonGorvState& s = *state;
  const karvex::Matrix& D = s.softIron;
  // A D that is not 3 x 3 (a planar map that was never lifted) has no determinant to check.
  const double det = (D.rows() == 3 && D.cols() == 3) ? D.determinant3x3() : std::numeric_limits<double>::quiet_NaN();
  double required = kDiagonalShare;
  if (s.is3D) {
    if (!(det >= kDeterminantLimit)) {
      say("Determinant D too small");
      return false;
    }
  } else if (!(det >= kDeterminantLimit)) {
    say("Determinant D small");
    if (!(det >= kPlanarDeterminantFloor)) return false;
    required = kPlanarSmallDiagonalShare;
  }
  double diagonal = 0.0, total = 0.0;
  for (KvSize i = 0; i < 3; ++i)
    for (KvSize j = 0; j < 3; ++j) {
      total += std::fabs(D(i, j));
      if (i == j) diagonal += std::fabs(D(i, j));
    }
  if (diagonal / total >= required) return true;
  say("Diagonal of D not significant enough");
  return false;
}

bool QonGorv::finalCheck(bool is3D) {
  state->applyCalibration();
  resultBlock->assignFrom(*state);
  const KvMatrix& S = resultBlock->selectedCalibratedField;
  const KvSize C = S.rows();
  double sum = 0.0;
  double lowest = std::numeric_limits<double>::quiet_NaN();
  double highest = std::numeric_limits<double>::quiet_NaN();
  for (KvSize j = 0; j < C; ++j) {
    const double n = std::sqrt(S(j, 0) * S(j, 0) + S(j, 1) * S(j, 1) + S(j, 2) * S(j, 2));
    sum += n;
    lowest = (j == 0 || n < lowest) ? n : lowest;
    highest = (j == 0 || n > highest) ? n : highest;
  }
  const double mean = sum / static_cast<double>(C);
  const bool meanOk = !(std::fabs(mean - 1.0) >= kMeanNormTolerance);
  const double spread = (1.0 - lowest > highest - 1.0) ? 1.0 - lowest : highest - 1.0;
  const double limit = is3D ? kNormSpread3D : kNormSpread2D;
  return meanOk && (limit > spread);
}
