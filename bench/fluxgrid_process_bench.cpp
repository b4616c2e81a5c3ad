// Field-mapper processing of 1, 2, 4 and 8 simulated devices at once through the fluxgrid64
// interface (ten minutes each: 100 Hz, 60,000 samples): wall time, process CPU time and the cores
// kept busy (CPU / wall), against the time of one device.
//
// Run:   build/release/bin/fluxgrid_process_bench [rounds] [devices]
//        (default 7 rounds of 1, 2, 4 and 8 devices; a device count alone, e.g. for a profiler)
//        FLUXGRID_BENCH_DUMP=file writes the results of one more run of every device count into
//        file as raw bytes, and says where a device's results differ from its results when run
//        alone. Cost functions are summed in the order of their addresses, so the last bits of a
//        result follow the heap layout (allocation changes, devices running beside it); for a
//        bit comparison of two builds run both with the ordered heap, one round:
//          export LD_PRELOAD=build/release/lib/liborderedheap.so FLUXGRID_BENCH_DUMP=a.bin
//          build/release/bin/fluxgrid_process_bench 1      (about 4 GB; then cmp a.bin b.bin)
//
// Leave OPENBLAS_NUM_THREADS and OMP_NUM_THREADS unset: the libraries keep the math kernels inside
// a processing task on its own thread. Each round measures every device count once, in rising
// order on even rounds and falling order on odd ones; the table gives medians over the rounds and
// the load average (1, 5, 15 minutes) before and after. "busy" is CPU / wall: on an idle machine
// eight devices should keep about eight cores busy; on a loaded one the wall times grow but CPU
// per device stays the figure to compare. So do the page faults (minor faults of the process,
// getrusage) and the context switches per device: both only grow with the device count when the
// tasks meet in the kernel (faults, mapping changes) or wait for each other.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "benchclock.h"
#include "fluxgrid/fluxgrid64.h"
#include "karvexdeviceapi/kvsimulation.h"

namespace {

const int kSamples = 60000;
std::vector<int> g_counts = {1, 2, 4, 8};

KvDeviceId deviceId(int k) { return kvsim::productId("Lorn-M1-300", 0x02880100 + static_cast<uint64_t>(k)); }

/// A log file of one Lorn device whose samples are the simulator's distorted 3-D field.
std::string writeLog(const std::string& dir, int k) {
  const std::string path = dir + "/device_" + std::to_string(k) + ".kvlog";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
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

int processThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

int g_maxThreads = 0;

/// Wall and CPU time with the process's page faults and context switches over the same span.
struct Run {
  benchclock::Span span;
  double minorFaults = 0, majorFaults = 0, voluntarySwitches = 0, involuntarySwitches = 0;
};

rusage usageNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u;
}

/// Raw bytes of every result getter of one device, in a fixed order.
void appendResults(std::string& out, KvGorv* h, const KvDeviceId& id) {
  auto putMatrix = [&](const KvMatrix& m) {
    const uint64_t shape[2] = {m.m_rows, m.m_cols};
    out.append(reinterpret_cast<const char*>(shape), sizeof shape);
    for (KvSize r = 0; r < m.m_rows; ++r)
      out.append(reinterpret_cast<const char*>(m.m_data + r * m.m_stride), m.m_cols * sizeof(double));
  };
  auto putVector = [&](const KvVector& v) {
    const uint64_t size = v.m_size;
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out.append(reinterpret_cast<const char*>(v.m_data), v.m_size * sizeof(double));
  };
  auto putDouble = [&](double x) { out.append(reinterpret_cast<const char*>(&x), sizeof x); };
  const int flags[2] = {KvGorv_isValid(h, &id), KvGorv_isMap3D(h, &id)};
  out.append(reinterpret_cast<const char*>(flags), sizeof flags);
  KvMatrix m;
  KvVector v;
  putMatrix(*KvGorv_getSoftIronCompensation(h, &m, &id));
  putVector(*KvGorv_getHardIronCompensation(h, &v, &id));
  for (auto get : {KvGorv_getMagFieldMeas, KvGorv_getMagFieldGorv, KvGorv_getVerticalMeas,
                   KvGorv_getGeoSelMagFieldMeas, KvGorv_getGeoSelMagFieldGorv, KvGorv_getGeoSelMagFieldGorvModel})
    putMatrix(*get(h, &m, &id));
  for (auto get : {KvGorv_getGeoSelGorv, KvGorv_getNormMagFieldMeas, KvGorv_getNormMagFieldGorv,
                   KvGorv_getNormGeoSelMagFieldMeas, KvGorv_getNormalizedHistResidualDipAngle,
                   KvGorv_getNormalizedHistResidualMagnetic, KvGorv_getNormalizedHistResidualVertical})
    putVector(*get(h, &v, &id));
  for (auto get : {KvGorv_getAvgValNormGeoSelMagFieldMeas, KvGorv_getAvgValNormGeoSelMagFieldGorv,
                   KvGorv_getStdDevNormGeoSelMagFieldMeas, KvGorv_getStdDevNormGeoSelMagFieldGorv,
                   KvGorv_getMaxErrorValNormGeoSelMagFieldMeas, KvGorv_getMaxErrorValNormGeoSelMagFieldGorv})
    putDouble(get(h, &id));
  KvString text;
  KvGorv_writeResultToString(h, &text, &id);
  const uint64_t length = text.length();
  out.append(reinterpret_cast<const char*>(&length), sizeof length);
  out.append(text.c_str(), length);
}

/// Processes the first `devices` files at once; the span covers start and wait, not the loading.
/// With `results`, the raw results of every device are appended to it.
Run processAtOnce(const std::vector<std::string>& files, int devices, std::string* results = nullptr) {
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
  const rusage before = usageNow();
  const benchclock::Span span = benchclock::measure([&] {
    KvGorv_startProcessing_1(h, &ids);
    // Sampled while the tasks run: the pool's workers and whatever the kernels started.
    const int threads = processThreads();
    if (threads > g_maxThreads) g_maxThreads = threads;
    KvGorv_waitForProcessingComplete(h);
  });
  const rusage after = usageNow();
  for (const KvDeviceId& id : ids)
    if (!KvGorv_isValid(h, &id)) std::fprintf(stderr, "a device was not processed\n");
  if (results)
    for (const KvDeviceId& id : ids) appendResults(*results, h, id);
  KvGorv_destruct(h);
  Run run;
  run.span = span;
  run.minorFaults = static_cast<double>(after.ru_minflt - before.ru_minflt);
  run.majorFaults = static_cast<double>(after.ru_majflt - before.ru_majflt);
  run.voluntarySwitches = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
  run.involuntarySwitches = static_cast<double>(after.ru_nivcsw - before.ru_nivcsw);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = benchclock::repetitions(argc, argv, 7);
  if (argc > 2) {
    const int only = std::atoi(argv[2]);
    if (only < 1 || only > 8) {
      std::fprintf(stderr, "devices: 1 to 8\n");
      return 2;
    }
    g_counts = {only};
  }
  char dirTemplate[] = "/tmp/fluxgrid_process_bench.XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  std::vector<std::string> files;
  for (int k = 0; k < 8; ++k) files.push_back(writeLog(dir, k));

  const char* blas = std::getenv("OPENBLAS_NUM_THREADS");
  const char* omp = std::getenv("OMP_NUM_THREADS");
  std::printf("fluxgrid processing, %d samples a device, %d rounds, %ld cores online\n", kSamples, rounds,
              sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("OPENBLAS_NUM_THREADS=%s OMP_NUM_THREADS=%s\n", blas ? blas : "(unset)", omp ? omp : "(unset)");
  std::printf("threads before the first run: %d\n", processThreads());
  std::printf("load average before: %s\n", benchclock::loadText().c_str());

  processAtOnce(files, 1);  // warm-up: first use of the pool, the page cache, the allocators
  std::map<int, std::vector<double>> wall, cpu, faults, majors, voluntary, involuntary;
  std::map<int, std::vector<double>> load;
  for (int r = 0; r < rounds; ++r) {
    const size_t kinds = g_counts.size();
    for (size_t i = 0; i < kinds; ++i) {
      const int n = g_counts[r % 2 == 0 ? i : kinds - 1 - i];
      const Run s = processAtOnce(files, n);
      wall[n].push_back(s.span.wall);
      cpu[n].push_back(s.span.cpu);
      faults[n].push_back(s.minorFaults);
      majors[n].push_back(s.majorFaults);
      voluntary[n].push_back(s.voluntarySwitches);
      involuntary[n].push_back(s.involuntarySwitches);
      load[n].push_back(benchclock::loadAverage());
    }
  }

  const double wall1 = benchclock::median(wall[g_counts.front()]);
  std::printf("\n%8s %10s %10s %8s %14s %10s %6s %14s %10s %10s\n", "devices", "wall ms", "CPU ms", "busy",
              "CPU/device ms", "wall ratio", "load", "faults/device", "vcsw/dev", "ivcsw/dev");
  for (int n : g_counts) {
    const double w = benchclock::median(wall[n]), c = benchclock::median(cpu[n]);
    std::printf("%8d %10.1f %10.1f %8.2f %14.1f %10.2f %6.2f %14.0f %10.0f %10.0f\n", n, 1e3 * w, 1e3 * c, c / w,
                1e3 * c / n, w / wall1, benchclock::median(load[n]), benchclock::median(faults[n]) / n,
                benchclock::median(voluntary[n]) / n, benchclock::median(involuntary[n]) / n);
  }
  double majorTotal = 0;
  for (const auto& [n, v] : majors)
    for (double x : v) majorTotal += x;
  std::printf("\nmajor page faults in all measured runs: %.0f\n", majorTotal);
  std::printf("\nmost threads seen in the process while processing: %d\n", g_maxThreads);
  std::printf("load average after: %s\n", benchclock::loadText().c_str());

  if (const char* dump = std::getenv("FLUXGRID_BENCH_DUMP")) {
    // One run of each count; a device's results must not depend on how many ran beside it.
    std::string all, single;
    for (int n : g_counts) {
      std::string results;
      processAtOnce(files, n, &results);
      if (n == g_counts.front()) single = results;
      if (results.compare(0, single.size(), single) != 0)
        std::fprintf(stderr, "results of %d devices at once differ from those of %d\n", n, g_counts.front());
      all += results;
    }
    std::FILE* out = std::fopen(dump, "wb");
    if (!out || std::fwrite(all.data(), 1, all.size(), out) != all.size() || std::fclose(out) != 0) {
      std::fprintf(stderr, "cannot write %s\n", dump);
      return 1;
    }
    std::printf("results (%zu bytes) written to %s\n", all.size(), dump);
  }

  for (const std::string& f : files) std::remove(f.c_str());
  rmdir(dir.c_str());
  return 0;
}
