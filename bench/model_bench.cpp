// Field-mapping model: the direction-grid selection should grow linearly with the number of
// samples (one sort per band), the ellipsoid fit with one dense solve over all of them.
#include <benchmark/benchmark.h>

#include <cmath>

#include "fluxgrid/qongorv.h"

namespace {

/// n calibrated directions spread over the sphere, with an identity calibration.
void loadSphere(QonGorv& model, int n) {
  karvex::Matrix field(static_cast<KvSize>(n), 3), vertical(static_cast<KvSize>(n), 3);
  for (int i = 0; i < n; ++i) {
    const double z = 1.0 - (i + 0.5) * 2.0 / n, r = std::sqrt(1.0 - z * z), a = i * 2.399963229728653;
    field(static_cast<KvSize>(i), 0) = 1.5 * r * std::cos(a) + 0.2;
    field(static_cast<KvSize>(i), 1) = 0.8 * r * std::sin(a) - 0.1;
    field(static_cast<KvSize>(i), 2) = 1.1 * z + 0.3;
  }
  QonGorvState& s = *model.stateObject();
  s.loadSamples(field, vertical);
  s.softIron.setScaledIdentity(1.0);
  s.is3D = 1;
  s.applyCalibration();
}

void BM_SelectSamples(benchmark::State& state) {
  QonGorv model;
  loadSphere(model, static_cast<int>(state.range(0)));
  for (auto _ : state) model.selectSamples();
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SelectSamples)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

void BM_FitEllipsoid(benchmark::State& state) {
  QonGorv model;
  loadSphere(model, static_cast<int>(state.range(0)));
  for (auto _ : state) model.fitEllipsoid();
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FitEllipsoid)->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
