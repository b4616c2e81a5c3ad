// Processing simulated devices of ten minutes each (100 Hz, 60,000 samples) in one call through
// the fluxgrid64 interface: wall time against the number of devices processed at once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fluxgrid/fluxgrid64.h"
#include "karvexdeviceapi/kvsimulation.h"

namespace {

const int kSamples = 60000;

KvDeviceId deviceId(int k) { return kvsim::productId("Lorn-M1-300", 0x02880100 + static_cast<uint64_t>(k)); }

/// A log file of one Lorn device whose samples are the simulator's distorted 3-D field.
std::string writeLog(int k) {
  const std::string path = "/tmp/fluxgrid_process_bench_" + std::to_string(k) + ".kvlog";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return path;
  auto put = [&](const void* p, size_t n) { std::fwrite(p, 1, n, f); };
  const KvDeviceId id = deviceId(k);
  const char magic[8] = {'K', 'V', 'L', 'O', 'G', 0, 0, 1};
  put(magic, 8);
  const uint32_t count = 1, outputs = 2, none = 0;
  const int32_t parent = -1, bus = 1, rate = 100;
  const uint8_t relation = 0;
  put(&count, 4);
  put(&id.m_deviceId, 8);
  put(id.m_productCode, 24);
  put(&id.m_productVariant, 4);
  put(&id.m_hardwareVersion, 2);
  put(&id.m_subDevice, 2);
  put(&parent, 4);
  put(&relation, 1);
  put(&bus, 4);
  put(&rate, 4);
  put(&outputs, 4);
  const uint16_t out[4] = {0x2010, 100, 0xC020, 100};
  put(out, 8);
  put(&none, 4);
  kvsim::FieldModel model;
  model.seed = static_cast<uint32_t>(k + 1);
  const double s[9] = {1.10, 0.05, -0.02, 0.05, 0.92, 0.03, -0.02, 0.03, 1.04};
  for (int i = 0; i < 9; ++i) model.softIron[i] = s[i];
  model.hardIron[0] = 0.3;
  for (int i = 0; i < kSamples; ++i) {
    double field[3], q[4];
    kvsim::measuredSample(model, i, field, q);
    const uint16_t index = 0;
    const uint32_t status = 0, t = static_cast<uint32_t>(i) * 100;
    put(&index, 2);
    put(field, 24);
    put(q, 32);
    put(&status, 4);
    put(&t, 4);
  }
  std::fclose(f);
  return path;
}

const std::vector<std::string>& logFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> v;
    for (int k = 0; k < 8; ++k) v.push_back(writeLog(k));
    return v;
  }();
  return files;
}

void BM_ProcessDevicesAtOnce(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const std::vector<std::string>& files = logFiles();
  for (auto _ : state) {
    state.PauseTiming();
    KvGorv* h = KvGorv_construct();
    static KvGorvCallbackPlainC table{};
    table.m_onGorvError = [](KvGorvCallbackPlainC*, const KvDeviceId*, KvResultValue code, const KvString* text) {
      std::fprintf(stderr, "error %d %s\n", code, text->c_str());
    };
    KvGorv_addCallbackHandler(h, &table, 0);
    KvDeviceIdArray ids;
    for (int k = 0; k < devices; ++k) {
      KvResultValue code;
      KvDeviceIdArray loaded;
      const KvString name(files[static_cast<size_t>(k)]);
      KvGorv_loadInputFile(h, &code, &name, nullptr, &loaded);
      if (code != KRV_OK) std::fprintf(stderr, "log file %s not loaded: %d\n", name.c_str(), code);
      ids.push_back(deviceId(k));
    }
    state.ResumeTiming();
    KvGorv_startProcessing_1(h, &ids);
    KvGorv_waitForProcessingComplete(h);
    state.PauseTiming();
    for (const KvDeviceId& id : ids)
      if (!KvGorv_isValid(h, &id)) std::fprintf(stderr, "a device was not processed\n");
    KvGorv_destruct(h);
    state.ResumeTiming();
  }
  state.counters["samples"] = static_cast<double>(devices) * kSamples;
}

}  // namespace

BENCHMARK(BM_ProcessDevicesAtOnce)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(3);

BENCHMARK_MAIN();
