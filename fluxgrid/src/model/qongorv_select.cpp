// Direction-grid sample selection: at most one sample per occupied cell, the one nearest the
// cell's centre, and the share of occupied cells as the coverage.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "fluxgrid/qongorv.h"
#include "fluxgrid/selectiongrid.h"

namespace {

const double kPi = 3.141592653589793;
/// Beyond this a band or cell coordinate cannot be a whole int64 index.
const double kIndexLimit = 4.0e18;

bool usableCoordinate(double r) { return std::isfinite(r) && std::fabs(r) < kIndexLimit; }

}  // namespace

std::vector<double> selectionBandCells(int32_t bandCount, int32_t cellFactor, int32_t cellsPerBand2D, bool is3D) {
  const int K = std::max(bandCount, 0);
  std::vector<double> g(static_cast<std::size_t>(K), 0.0);
  const double perSteradian = static_cast<double>(K) * static_cast<double>(cellFactor) / (4.0 * kPi);
  double previous = 0.0;  // theta_-1
  for (int k = 0; k < K; ++k) {
    if (!is3D) {
      g[k] = static_cast<double>(cellsPerBand2D);
      continue;
    }
    const double theta = (k + 1) * kPi / K;
    g[k] = 2.0 * kPi * std::fabs(std::cos(theta) - std::cos(previous)) * perSteradian;
    previous = theta;
  }
  return g;
}

uint64_t selectionCellTotal(const std::vector<double>& bandCells) {
  uint64_t total = 0;
  for (double g : bandCells)
    if (g > 0.0) total += static_cast<uint64_t>(std::ceil(g));
  return total;
}

double selectionFraction(double r) {
  const double f = std::floor(r);
  return f != 0.0 ? std::fmod(r, f) : r;
}

void QonGorv::selectSamples() {
  QonGorvState& s = *state;
  const int K = std::max(params->bandCount, 0);
  const std::vector<double> g = selectionBandCells(params->bandCount, params->cellFactor, params->cellsPerBand2D,
                                                   s.is3D != 0);
  const uint64_t T = selectionCellTotal(g);

  karvex::Vector azimuth, elevation;
  s.fieldAngles(azimuth, elevation);
  const KvSize N = s.sampleCount;
  const KvSize angleCount = std::min<KvSize>(N, azimuth.size());

  // Band of every sample, bucketed in ascending sample order. Samples whose calibrated direction
  // is not finite have no band and are never selected.
  std::vector<std::vector<KvSize>> bands(static_cast<std::size_t>(K));
  std::vector<double> bandFraction(angleCount, 0.0);
  for (KvSize i = 0; i < angleCount; ++i) {
    const double t = (K - 1) * (1.0 / kPi) * elevation[i] + (K - 1) * 0.5;
    if (!usableCoordinate(t)) continue;
    const double band = std::floor(t);
    if (band < 0.0 || band >= K) continue;
    bandFraction[i] = selectionFraction(t);
    bands[static_cast<std::size_t>(band)].push_back(i);
  }

  s.selectionMask = karvex::Vector(N);
  KvSize C = 0;
  struct Candidate {
    int64_t cell;
    KvSize sample;
    double distance;
  };
  std::vector<Candidate> candidates;
  for (int k = 0; k < K; ++k) {
    const std::vector<KvSize>& members = bands[static_cast<std::size_t>(k)];
    if (members.empty()) continue;
    candidates.clear();
    for (KvSize i : members) {
      const double v = (g[k] - 1.0) / (2.0 * kPi) * azimuth[i] + (g[k] - 1.0) * 0.5;
      if (!usableCoordinate(v)) continue;
      const double cf = selectionFraction(v) - 0.5, bf = bandFraction[i] - 0.5;
      candidates.push_back({static_cast<int64_t>(std::floor(v)), i, cf * cf + bf * bf});
    }
    // Members are in ascending sample order, so a stable sort keeps that order within a cell.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.cell < b.cell; });
    for (std::size_t first = 0; first < candidates.size();) {
      std::size_t last = first;
      double best = 1000.0;
      KvSize chosen = candidates[first].sample;
      bool found = false;
      for (; last < candidates.size() && candidates[last].cell == candidates[first].cell; ++last)
        if (candidates[last].distance < best) {
          best = candidates[last].distance;
          chosen = candidates[last].sample;
          found = true;
        }
      if (found) s.selectionMask[chosen] = 1.0;
      ++C;
      first = last;
    }
  }

  s.coverage = T != 0 ? (100.0 / static_cast<double>(T)) * static_cast<double>(C) : 0.0;
  s.resizeSelected(C);
  s.gatherSelected();
  resultBlock->assignFrom(s);
}
