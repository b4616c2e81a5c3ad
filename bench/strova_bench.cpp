// Packets per second through Strova_processBuffer and Strova_processPacket on one core: a
// turning, accelerating sensor at 100 Hz, one fresh packet per message as a host would make it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "snapshotencoder.h"
#include "strova/strovainfo.h"

using namespace strovatest;

namespace {

std::vector<KvByteArray> makePayloads(int count) {
  std::vector<KvByteArray> payloads(count);
  Motion m;
  const double rate[3] = {0.4, -0.7, 1.1}, force[3] = {0.5, 1.0, 9.81};
  for (int i = 0; i < count; ++i) {
    m.advance(rate, force, 0.01, 4);
    SnapshotFields f;
    f.q = m.q;
    for (int k = 0; k < 3; ++k) f.velocityCounts[k] = velocityCounts(m.v[k], 0);
    f.status = 0x200;
    const std::vector<uint8_t> bytes = encode(f);
    KvArray_assign(&payloads[i], bytes.size(), bytes.data());
  }
  return payloads;
}

void BM_StrovaPackets(benchmark::State& state) {
  const std::vector<KvByteArray> payloads = makePayloads(4096);
  Strova* strova = Strova_construct(16, 0, 100.0);
  uint32_t time = 0;
  size_t i = 0;
  for (auto _ : state) {
    KvDataPacket packet;
    KvDataPacket_setSampleTimeFine(&packet, time);
    time += 100;
    benchmark::DoNotOptimize(Strova_processBuffer(strova, &payloads[i], &packet));
    benchmark::DoNotOptimize(Strova_processPacket(strova, &packet));
    i = (i + 1) % payloads.size();
  }
  state.SetItemsProcessed(state.iterations());
  Strova_destruct(strova);
}
BENCHMARK(BM_StrovaPackets);

}  // namespace

BENCHMARK_MAIN();
