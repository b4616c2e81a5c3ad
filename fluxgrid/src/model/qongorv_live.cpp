// Live progress score: coverage of field directions plus two sticky bonuses (coverage reached,
// four selected samples near the corners of a regular tetrahedron).
#include <cmath>
#include <cstdio>

#include "fluxgrid/qongorv.h"
#include "kvcommon/kvexception.h"

namespace {

const KvSize kStaticWindow = 10;
const double kStaticTolerance = 0.1;
const double kCoverageBonusThreshold = 60.0;
const double kCoverageFactor = 1.3333333333333333;
const double kCoverageCap = 80.0;
const double kCoverageBonus = 10.0;
const double kTetrahedronBonus = 10.0;
// Unit vectors to two corners of a regular tetrahedron have the dot product -1/3. The tolerance
// lets the angle of 109.47 degrees be off by about one degree.
const double kTetrahedronTarget = 0.3333333333333333;
const double kTetrahedronTolerance = 0.01773419419138822;
const std::size_t kChosenCapacity = 16;

/// The list has no shrinking call; it holds at most four indices here, so rebuild it.
void dropLast(karvex::IntList& list) {
  unsigned int kept[4];
  const std::size_t n = list.count() - 1;
  for (std::size_t i = 0; i < n && i < 4; ++i) kept[i] = list.get(i);
  list.clear();
  for (std::size_t i = 0; i < n && i < 4; ++i) list.append(kept[i]);
}

}  // namespace

// The score adds at most 80 for coverage and 10 for each bonus, so it ends at 100. Static data,
// planar data and a KvException return 0 before a score is computed.
int QonGorv::processLive(const KvMatrix& field, const KvMatrix& verticalDirections) {
  QonGorvState& s = *state;
  resultBlock->status = 4;
  s.loadSamples(field, verticalDirections);
  try {
    if (s.isStatic) {
      s.isStatic = isStaticData() ? 1 : 0;
      if (s.isStatic) return 0;
    }
    fitEllipsoid();
    if (!s.is3D) return 0;
    selectSamples();
    if (s.coverage > kCoverageBonusThreshold) s.coverageReached = 1;
    if (!s.tetrahedronFound) s.tetrahedronFound = hasTetrahedron() ? 1 : 0;
  } catch (const KvException& e) {
    resultBlock->status = 0;
    std::printf("Caught Exception %s\n", e.what());
    std::fflush(stdout);
    return 0;
  }
  // A coverage of 45 gives 60 points, and 70 once the tetrahedron is found. A coverage of 60
  // already reaches the cap of 80, so beyond it only the bonuses add.
  const double coverageScore = s.coverage * kCoverageFactor;
  resultBlock->coverageScore = coverageScore > kCoverageCap ? kCoverageCap : coverageScore;
  resultBlock->score = (s.tetrahedronFound ? kTetrahedronBonus : 0.0) + resultBlock->coverageScore +
                       (s.coverageReached ? kCoverageBonus : 0.0);
  return static_cast<int>(resultBlock->score);
}

// Compares the mean vertical of the first and the last ten samples, and a change above 0.1 on one
// axis counts as movement. Ten samples or fewer, or missing vertical rows, count as static. With
// 11 samples the windows overlap: rows 0 to 9 and 1 to 10.
bool QonGorv::isStaticData() {
  const QonGorvState& s = *state;
  const KvSize N = static_cast<KvSize>(s.sampleCount);
  if (N <= kStaticWindow || s.vertical.rows() < N) return true;
  for (KvSize j = 0; j < 3; ++j) {
    double first = 0.0, last = 0.0;
    for (KvSize i = 0; i < kStaticWindow; ++i) {
      first += s.vertical(i, j);
      last += s.vertical(N - kStaticWindow + i, j);
    }
    first /= static_cast<double>(kStaticWindow);
    last /= static_cast<double>(kStaticWindow);
    if (std::fabs(first - last) > kStaticTolerance) return false;
  }
  return true;
}

bool QonGorv::hasTetrahedron() {
  karvex::IntList chosen(kChosenCapacity);
  searchTetrahedron(chosen, -1);
  return !chosen.isEmpty();
}

// Depth-first search over ascending sample indices; candidate -1 is the root and adds nothing
// itself. On success chosen keeps the four indices. On failure it is left as it was found, which
// hasTetrahedron relies on when it tests for an empty list.
bool QonGorv::searchTetrahedron(karvex::IntList& chosen, int candidate) {
  const karvex::Matrix& r = state->selectedCalibratedField;
  const int C = static_cast<int>(r.rows());
  if (candidate >= C) return false;
  for (unsigned int k : chosen) {
    const KvSize a = static_cast<KvSize>(candidate), b = k;
    const double dot = r(b, 0) * r(a, 0) + r(b, 1) * r(a, 1) + r(b, 2) * r(a, 2);
    // A comparison with a non-number rejects the candidate.
    if (!(std::fabs(dot + kTetrahedronTarget) < kTetrahedronTolerance)) return false;
  }
  if (candidate != -1) chosen.append(static_cast<unsigned int>(candidate));
  if (chosen.count() == 4) return true;
  for (int i = candidate + 1; i < C; ++i)
    if (searchTetrahedron(chosen, i)) return true;
  if (candidate != -1 && chosen.count() > 0) dropLast(chosen);
  return false;
}
