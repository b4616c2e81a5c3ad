// Mappers used from several threads at once: host threads, the pool's tasks and the callbacks
// those raise. Labelled "threads": these also run under the thread sanitizer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/processing/gorvmodelrun.h"
#include "api_host.h"
#include "childprocess.h"
#include "crossingcalls.h"
#include "fluxgrid/fluxgrid64.h"
#include "fluxgrid/kvgorv.h"
#include "kvcommon/threadpool.h"
#include "pooltasks.h"

namespace {

const KvDeviceId kFirst = kvsim::productId("Lorn-M1-300", 0x02880001);
const KvDeviceId kSecond = kvsim::productId("Lorn-M1-300", 0x02880002);

/// A model that accepts any samples at once.
class AcceptingRun : public GorvModelRun {
 public:
  void process(const KvMatrix&, const KvMatrix&) override {
    m_results = GorvResults();
    m_results.softIron = KvMatrix(3, 3);
    m_results.hardIron = KvVector(3);
    m_results.valid = 1;
    m_results.status = 3;
  }
  int processLive(const KvMatrix&, const KvMatrix&) override { return 0; }
  const GorvResults& results() override { return m_results; }

 private:
  GorvResults m_results;
};

struct Mappers : ::testing::Test {
  void SetUp() override {
    kvsim::reset();
    setGorvModelRunFactoryForTesting([]() -> std::unique_ptr<GorvModelRun> { return std::make_unique<AcceptingRun>(); });
  }
  void TearDown() override {
    setGorvModelRunFactoryForTesting(nullptr);
    kvsim::reset();
    for (const std::string& f : files) std::remove(f.c_str());
  }
  /// A log file of one device, by default with enough samples to process.
  KvString logFile(const std::string& name, const KvDeviceId& id, int sampleCount = 20) {
    const std::string path = ::testing::TempDir() + "mapper_threads_" + std::to_string(getpid()) + "_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + name;
    std::vector<apitest::LogSampleSpec> samples;
    for (int i = 0; i < sampleCount; ++i) samples.push_back({{0.3 * i, 1.0 - 0.1 * i, 0.2}, {1, 0, 0, 0}});
    apitest::writeLogFile(path, id, {0x2010, 0xC020}, samples);
    files.push_back(path);
    return KvString(path);
  }
  static int load(KvGorv* h, const KvString& file) {
    KvResultValue code = KRV_ERROR;
    KvDeviceIdArray loaded;
    KvGorv_loadInputFile(h, &code, &file, nullptr, &loaded);
    return code;
  }

  std::vector<std::string> files;
};

}  // namespace

// A reset on one thread while others load a file and start processing it: no task may run on a
// record the reset destroyed, and no load may write into one.
TEST_F(Mappers, AResetWhileOtherThreadsLoadAndStartProcessing) {
  KvGorv* h = KvGorv_construct();
  ASSERT_NE(h, nullptr);
  apitest::Host host;
  KvGorv_addCallbackHandler(h, &host, 1);
  const KvString file = logFile("reset.kvlog", kFirst);
  std::atomic<bool> loading{true};
  std::atomic<int> started{0};
  std::thread loader([&] {
    for (int i = 0; i < 300; ++i) load(h, file);
    loading = false;
  });
  std::thread starter([&] {
    while (loading) started += KvGorv_startProcessing(h, &kFirst);
  });
  std::thread resetter([&] {
    while (loading) KvGorv_reset(h);
  });
  loader.join();
  starter.join();
  resetter.join();
  KvGorv_waitForProcessingComplete(h);
  EXPECT_EQ(host.doneEvents().size(), static_cast<size_t>(started.load()));
  KvGorv_destruct(h);
}

// The host waits for processing while the done callback destroys the mapper: the mapper goes once
// the wait has returned, not under it.
TEST_F(Mappers, ADestructFromADoneCallbackWhileTheHostWaitsForProcessing) {
  struct Destroying : KvGorvCallbackPlainC {
    KvGorv* mapper = nullptr;
    std::atomic<pid_t> host{0};  // the host's thread, set as it goes into its wait
    std::atomic<int> calls{0};
    Destroying() {
      m_onGorvScanDone = nullptr;
      m_onGorvError = nullptr;
      m_onGorvTransmissionRequest = nullptr;
      m_onGorvDeviceList = nullptr;
      m_onGorvProcessingDone = [](KvGorvCallbackPlainC* cb, const KvDeviceId*, int) {
        Destroying* self = static_cast<Destroying*>(cb);
        ++self->calls;
        // The host sleeps in its wait first.
        self->host.wait(0);
        const std::atomic<bool> never{false};
        EXPECT_TRUE(pooltest::seenAsleep(self->host.load(), never)) << "the host never waited";
        KvGorv_destruct(self->mapper);
      };
    }
  } destroying;
  for (int round = 0; round < 3; ++round) {
    destroying.mapper = KvGorv_construct();
    ASSERT_NE(destroying.mapper, nullptr);
    destroying.host = 0;
    KvGorv_addCallbackHandler(destroying.mapper, &destroying, 1);
    ASSERT_EQ(load(destroying.mapper, logFile("wait.kvlog", kFirst)), KRV_OK);
    ASSERT_EQ(KvGorv_startProcessing(destroying.mapper, &kFirst), 1);
    destroying.host = pooltest::threadId();
    destroying.host.notify_all();
    KvGorv_waitForProcessingComplete(destroying.mapper);  // the mapper is gone once this returns
    EXPECT_EQ(destroying.calls.load(), round + 1);
  }
}

namespace {

/// A handler that meets its partner inside its first processing-done call (on a pool thread) and
/// then removes target from target's mapper (crossingcalls.h).
struct Remover : KvGorvCallbackPlainC, crossing::Side {
  KvGorv* targetsMapper = nullptr;
  KvGorvCallbackPlainC* target = nullptr;

  Remover() {
    m_onGorvScanDone = nullptr;
    m_onGorvError = nullptr;
    m_onGorvTransmissionRequest = nullptr;
    m_onGorvDeviceList = nullptr;
    m_onGorvProcessingDone = [](KvGorvCallbackPlainC* cb, const KvDeviceId*, int) {
      auto* self = static_cast<Remover*>(cb);
      self->firstCall([self] { return KvGorv_removeCallbackHandler(self->targetsMapper, self->target, 1); }, 1);
    };
  }
};

/// A handler that meets its partner inside its first error call and then waits for the mapper's
/// processing (crossingcalls.h).
struct ProcessingWaiter : KvGorvCallbackPlainC, crossing::Side {
  KvGorv* mapper = nullptr;

  ProcessingWaiter() {
    m_onGorvScanDone = nullptr;
    m_onGorvProcessingDone = nullptr;
    m_onGorvTransmissionRequest = nullptr;
    m_onGorvDeviceList = nullptr;
    m_onGorvError = [](KvGorvCallbackPlainC* cb, const KvDeviceId*, KvResultValue, const KvString*) {
      auto* self = static_cast<ProcessingWaiter*>(cb);
      self->firstCall([self] { return KvGorv_waitForProcessingComplete(self->mapper); }, 1);
    };
  }
};

}  // namespace

// The promise of a removal: once it returns 1, the removed handler runs on no other thread. Two
// handlers that remove each other from their calls would each wait for the other: one removal is
// refused (0, the handler stays registered), the other returns once the refused one's call has
// ended. So for two handlers of one mapper and for handlers of two mappers.
TEST_F(Mappers, HandlersRemovingEachOtherFromTheirCallsOneIsRefusedTheOtherWaits) {
  for (bool twoMappers : {false, true}) {
    SCOPED_TRACE(twoMappers ? "two mappers" : "one mapper");
    KvGorv* mappers[2] = {KvGorv_construct(), nullptr};
    mappers[1] = twoMappers ? KvGorv_construct() : mappers[0];
    ASSERT_NE(mappers[0], nullptr);
    ASSERT_NE(mappers[1], nullptr);
    crossing::Meeting meeting;
    Remover removers[2];
    crossing::pair(meeting, removers[0], removers[1]);
    for (int i = 0; i < 2; ++i) {
      removers[i].targetsMapper = mappers[1 - i];
      removers[i].target = &removers[1 - i];
      KvGorv_addCallbackHandler(mappers[i], &removers[i], 1);
    }
    // One task per device, so that the two first calls come on two threads.
    ASSERT_EQ(load(mappers[0], logFile("first.kvlog", kFirst)), KRV_OK);
    ASSERT_EQ(load(mappers[1], logFile("second.kvlog", kSecond)), KRV_OK);
    ASSERT_EQ(KvGorv_startProcessing(mappers[0], &kFirst), 1);
    ASSERT_EQ(KvGorv_startProcessing(mappers[1], &kSecond), 1);
    EXPECT_TRUE(meeting.bothActedThenLetGo()) << "a removal hangs";
    int removed = 0;
    for (Remover& r : removers) {
      if (r.result == 1) {
        ++removed;
        EXPECT_FALSE(r.partnerRunningAtReturn) << "a removal returned while the removed handler still ran";
      } else {
        EXPECT_EQ(r.result.load(), 0);
      }
    }
    EXPECT_EQ(removed, 1);
    for (KvGorv* h : mappers) KvGorv_waitForProcessingComplete(h);
    KvGorv_destruct(mappers[0]);
    if (twoMappers) KvGorv_destruct(mappers[1]);
  }
}

// A wait for the mapper's processing from an error handler on the host's thread, while the task's
// done handler removes that error handler: each would wait for the other. Both are waits of the
// callback rule, so one of them is refused (0) and the other returns once the refused one's call
// has ended.
TEST_F(Mappers, AWaitForProcessingFromAHandlerThatATaskRemovesOneIsRefused) {
  KvGorv* h = KvGorv_construct();
  ASSERT_NE(h, nullptr);
  crossing::Meeting meeting;
  ProcessingWaiter waiter;
  Remover remover;
  crossing::pair(meeting, waiter, remover);
  waiter.mapper = h;
  remover.targetsMapper = h;
  remover.target = &waiter;
  KvGorv_addCallbackHandler(h, &waiter, 1);
  KvGorv_addCallbackHandler(h, &remover, 1);
  ASSERT_EQ(load(h, logFile("wait.kvlog", kFirst)), KRV_OK);
  ASSERT_EQ(KvGorv_startProcessing(h, &kFirst), 1);
  // The loaded record has no device to stop: the error comes on the stopping thread.
  std::thread host([&] { EXPECT_EQ(KvGorv_stopLogging(h, &kFirst), 0); });
  EXPECT_TRUE(meeting.bothActedThenLetGo()) << "a wait hangs";
  host.join();
  EXPECT_EQ(waiter.result + remover.result, 1) << "wait " << waiter.result << ", removal " << remover.result;
  for (crossing::Side* side : {static_cast<crossing::Side*>(&waiter), static_cast<crossing::Side*>(&remover)}) {
    if (side->result == 1) {
      EXPECT_FALSE(side->partnerRunningAtReturn) << "returned while the other still ran";
    }
  }
  EXPECT_EQ(KvGorv_waitForProcessingComplete(h), 1);
  EXPECT_EQ(KvGorv_destruct(h), 1);
}

// A host that leaves its mapper, with a scan queued, to a static destructor, which runs once
// exit() has destroyed the main thread's thread-locals: the destruct waits for the scan and the
// process ends cleanly (a child process, so that a crash at its exit is a failure of this test).
TEST(MapperProcessExit, AMapperDestructedFromAStaticDestructorEndsCleanly) {
  EXPECT_EQ(childprocess::run(KV_FLUXGRID_EXIT_CHILD, ""), "exit code 0");
}

// A host that returns from main while processing runs on and on (each run's end starts the next):
// the tasks run while exit() destroys the statics, and must read none that goes. With too few
// samples for the model the runs read the mapper's own statics; with a field to map they factorise
// in the math libraries, whose teardown comes after the mapper's tasks have ended.
TEST_F(Mappers, ProcessingWhileTheProcessExitsEndsCleanly) {
  kvsim::FieldModel field;
  field.seed = 5;
  const double distortion[9] = {1.10, 0.05, -0.02, 0.05, 0.92, 0.03, -0.02, 0.03, 1.04};
  std::copy(distortion, distortion + 9, field.softIron);
  field.hardIron[0] = 0.3;
  std::vector<apitest::LogSampleSpec> mapped(400);
  for (int i = 0; i < 400; ++i) kvsim::measuredSample(field, i, mapped[i].field, mapped[i].q);
  const std::string mappedPath = ::testing::TempDir() + "mapper_threads_exit_" + std::to_string(getpid()) + ".kvlog";
  apitest::writeLogFile(mappedPath, kFirst, {0x2010, 0xC020}, mapped);
  files.push_back(mappedPath);
  const struct {
    const char* what;
    std::string file;
    int runs;
  } cases[] = {{"too few samples", logFile("exit.kvlog", kFirst, 4).toStdString(), 5},
               {"a field to map", mappedPath, 20}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    for (int run = 0; run < k.runs; ++run)
      ASSERT_EQ(childprocess::run(KV_FLUXGRID_EXIT_CHILD, k.file.c_str()), "exit code 0") << "run " << run;
  }
}

// One mapper on several threads: a file loaded again while its device's tasks read its name, and
// the loaded ids read while loads change them.
TEST_F(Mappers, LoadsOnOneThreadWhileTasksAndAnotherThreadReadWhatTheyChange) {
  KvGorv* h = KvGorv_construct();
  ASSERT_NE(h, nullptr);
  apitest::Host host;
  KvGorv_addCallbackHandler(h, &host, 1);
  const KvString files2[2] = {logFile("a.kvlog", kFirst), logFile("b.kvlog", kFirst)};
  std::atomic<bool> loading{true};
  std::atomic<int> started{0};
  std::thread loader([&] {
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ(load(h, files2[i % 2]), KRV_OK);
      started += KvGorv_startProcessing(h, &kFirst);
    }
    loading = false;
  });
  std::thread reader([&] {
    while (loading) {
      KvDeviceId id;
      KvDeviceIdArray ids;
      KvGorv_loadedDeviceId(h, &id);
      KvGorv_loadedDeviceIds(h, &ids);
      EXPECT_TRUE(ids.empty() || ids[0] == kFirst);
    }
  });
  loader.join();
  reader.join();
  KvGorv_waitForProcessingComplete(h);
  EXPECT_EQ(host.doneEvents().size(), static_cast<size_t>(started.load()));
  KvGorv_destruct(h);
}

namespace {

/// A model whose results all name the number n of samples they were computed from: D = n I,
/// o = (n, n, n), and n rows (n, 0, 0), all selected, in every per-sample field.
class SizedRun : public GorvModelRun {
 public:
  void process(const KvMatrix& field, const KvMatrix&) override {
    const KvSize n = field.rows();
    const double v = static_cast<double>(n);
    m_results = GorvResults();
    m_results.softIron = filled(3, 3, 0.0);
    for (KvSize i = 0; i < 3; ++i) m_results.softIron(i, i) = v;
    m_results.hardIron = KvVector(3);
    for (KvSize i = 0; i < 3; ++i) m_results.hardIron.m_data[i] = v;
    m_results.calibratedField = firstColumn(n, v);
    m_results.modelField = firstColumn(n, v);
    m_results.magneticResiduals = filled(n, 3, 0.1);
    m_results.dipResiduals = filled(n, 1, 0.1);
    m_results.verticalResiduals = filled(n, 3, 0.1);
    m_results.selectionMask = KvVector(n);
    for (KvSize i = 0; i < n; ++i) m_results.selectionMask.m_data[i] = 1.0;
    m_results.valid = 1;
    m_results.is3D = 1;
    m_results.status = 3;
  }
  int processLive(const KvMatrix&, const KvMatrix&) override { return 0; }
  const GorvResults& results() override { return m_results; }

 private:
  static KvMatrix firstColumn(KvSize rows, double value) {
    KvMatrix m = filled(rows, 3, 0.0);
    for (KvSize r = 0; r < rows; ++r) m(r, 0) = value;
    return m;
  }
  static KvMatrix filled(KvSize rows, KvSize cols, double value) {
    KvMatrix m(rows, cols);
    for (KvSize r = 0; r < rows; ++r)
      for (KvSize c = 0; c < cols; ++c) m(r, c) = value;
    return m;
  }
  GorvResults m_results;
};

/// The value all of m's diagonal has, 0 for an empty m, -1 when they differ.
double diagonal(const KvMatrix& m) {
  const double value = m.rows() && m.cols() ? m(0, 0) : 0.0;
  for (KvSize i = 1; i < m.rows() && i < m.cols(); ++i)
    if (m(i, i) != value) return -1.0;
  return value;
}

}  // namespace

// Host threads read every result of a device while a loader loads its files (n = 20 or 30 samples,
// each sample's field (n, 0, 0)) and processes them: each getter sees one whole result, whose parts
// name the same n, never a mix of two or a result being written.
TEST_F(Mappers, GettersOnSeveralThreadsWhileProcessingWritesTheResults) {
  setGorvModelRunFactoryForTesting([]() -> std::unique_ptr<GorvModelRun> { return std::make_unique<SizedRun>(); });
  KvGorv* h = KvGorv_construct();
  ASSERT_NE(h, nullptr);
  apitest::Host host;
  KvGorv_addCallbackHandler(h, &host, 1);
  KvString sized[2];
  for (int k = 0; k < 2; ++k) {
    const int n = 20 + 10 * k;
    const std::string path = ::testing::TempDir() + "mapper_threads_" + std::to_string(getpid()) + "_sized" +
                             std::to_string(n) + ".kvlog";
    std::vector<apitest::LogSampleSpec> samples(n, {{static_cast<double>(n), 0, 0}, {1, 0, 0, 0}});
    apitest::writeLogFile(path, kFirst, {0x2010, 0xC020}, samples);
    files.push_back(path);
    sized[k] = KvString(path);
  }
  auto isN = [](double v) { return v == 0.0 || v == 20.0 || v == 30.0; };
  std::atomic<bool> running{true};
  std::atomic<int> started{0}, readerCount{0};
  std::thread loader([&] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(load(h, sized[i % 2]), KRV_OK);
      started += KvGorv_startProcessing(h, &kFirst);
    }
    KvGorv_waitForProcessingComplete(h);
    running = false;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      const std::string resultFile = files[0] + ".result" + std::to_string(readerCount.fetch_add(1));
      do {
        KvMatrix m;
        KvVector v;
        const double d = diagonal(*KvGorv_getSoftIronCompensation(h, &m, &kFirst));
        EXPECT_TRUE(isN(d)) << d;
        KvGorv_getHardIronCompensation(h, &v, &kFirst);
        EXPECT_TRUE(v.m_size == 0 || (isN(v.m_data[0]) && v.m_data[1] == v.m_data[0] && v.m_data[2] == v.m_data[0]));
        // Selected rows come from the mask of the result and the samples it was computed from.
        for (KvMatrix* (*get)(KvGorv*, KvMatrix*, const KvDeviceId*) :
             {KvGorv_getMagFieldMeas, KvGorv_getMagFieldGorv, KvGorv_getGeoSelMagFieldMeas,
              KvGorv_getGeoSelMagFieldGorv, KvGorv_getGeoSelMagFieldGorvModel}) {
          get(h, &m, &kFirst);
          const double n = m.rows() == 0 ? 0.0 : m(0, 0);
          EXPECT_EQ(static_cast<double>(m.rows()), n);
          EXPECT_TRUE(isN(n)) << n;
        }
        KvGorv_getVerticalMeas(h, &m, &kFirst);
        KvGorv_getGeoSelGorv(h, &v, &kFirst);
        for (KvVector* (*get)(KvGorv*, KvVector*, const KvDeviceId*) :
             {KvGorv_getNormMagFieldMeas, KvGorv_getNormMagFieldGorv, KvGorv_getNormGeoSelMagFieldMeas}) {
          get(h, &v, &kFirst);
          EXPECT_TRUE(v.m_size == 0 || v.m_data[0] == static_cast<double>(v.m_size)) << v.m_size;
        }
        for (double (*get)(KvGorv*, const KvDeviceId*) :
             {KvGorv_getAvgValNormGeoSelMagFieldMeas, KvGorv_getAvgValNormGeoSelMagFieldGorv,
              KvGorv_getStdDevNormGeoSelMagFieldMeas, KvGorv_getStdDevNormGeoSelMagFieldGorv,
              KvGorv_getMaxErrorValNormGeoSelMagFieldMeas, KvGorv_getMaxErrorValNormGeoSelMagFieldGorv})
          get(h, &kFirst);
        for (KvVector* (*get)(KvGorv*, KvVector*, const KvDeviceId*) :
             {KvGorv_getNormalizedHistResidualDipAngle, KvGorv_getNormalizedHistResidualMagnetic,
              KvGorv_getNormalizedHistResidualVertical})
          get(h, &v, &kFirst);
        KvGorv_isValid(h, &kFirst);
        KvGorv_isMap3D(h, &kFirst);
        KvVersion version;
        KvGorv_getVersion(h, &version, &kFirst);
        KvString text;
        KvGorv_writeResultToString(h, &text, &kFirst);
        const KvString path(resultFile);
        KvGorv_writeResultToFile(h, &kFirst, &path);
      } while (running.load());
      std::remove(resultFile.c_str());
    });
  }
  loader.join();
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(host.doneEvents().size(), static_cast<size_t>(started.load()));
  KvMatrix d;
  const double last = diagonal(*KvGorv_getSoftIronCompensation(h, &d, &kFirst));
  EXPECT_TRUE(last == 20.0 || last == 30.0) << last;
  KvGorv_destruct(h);
}

// Getters that reach the device through its record (firmware version, master) on several threads,
// while scans, each resetting the mapper first, destroy the records and close their devices.
TEST_F(Mappers, DeviceGettersOnSeveralThreadsWhileScansReplaceTheRecords) {
  kvsim::addPort(apitest::lornPort("/dev/ttyKV0", kFirst, kvsim::FieldModel()));
  KvGorv* h = KvGorv_construct();
  ASSERT_NE(h, nullptr);
  apitest::Host host;
  KvGorv_addCallbackHandler(h, &host, 1);
  std::atomic<bool> running{true};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      do {
        KvVersion version;
        KvGorv_getFirmwareVersion(h, &version, &kFirst);
        EXPECT_TRUE(version.m_major == 0 || version.m_major == 4) << version.m_major;
        KvDeviceId master;
        KvGorv_master(h, &master, &kFirst);
        EXPECT_TRUE(master == KvDeviceId() || master == kFirst);
      } while (running.load());
    });
  }
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(KvGorv_scanGorvDevices(h), 1);
    if (host.waitForScan() != std::vector<KvDeviceId>{kFirst}) {
      ADD_FAILURE() << "scan " << i << " did not find the device";
      break;
    }
  }
  running = false;
  for (std::thread& r : readers) r.join();
  KvGorv_destruct(h);
}

// With no thread to be had for it, a scan runs on the caller's thread: its end is still reported.
TEST_F(Mappers, AScanWithoutAPoolThreadStillReportsItsEnd) {
  kvsim::addPort(apitest::lornPort("/dev/ttyKV0", kFirst, kvsim::FieldModel()));
  KvGorv* h = KvGorv_construct();
  ASSERT_NE(h, nullptr);
  apitest::Host host;
  KvGorv_addCallbackHandler(h, &host, 1);
  KvGorv::setTaskPoolForTesting([]() -> ThreadPool* { return nullptr; });
  EXPECT_EQ(KvGorv_scanGorvDevices(h), 1);
  KvGorv::setTaskPoolForTesting(nullptr);
  EXPECT_EQ(host.waitForScan(), std::vector<KvDeviceId>{kFirst});
  KvGorv_destruct(h);
}

// Hosts that start processing many devices at once, each wanting a different number of workers:
// the pool ends with the most any of them wanted. A start never shrinks it (a shrink from a host
// call would also wait there for the surplus workers' steps).
TEST_F(Mappers, ConcurrentStartsOfManyDevicesOnlyGrowThePool) {
  static ThreadPool* pool = nullptr;
  ThreadPool tasksPool;
  pool = &tasksPool;
  KvGorv::setTaskPoolForTesting([] { return pool; });
  constexpr int kHosts = 8;
  KvGorv* mappers[kHosts];
  KvDeviceIdArray ids[kHosts];
  for (int m = 0; m < kHosts; ++m) {
    mappers[m] = KvGorv_construct();
    ASSERT_NE(mappers[m], nullptr);
    // A worker per device and 4 more: 13 to 16 workers wanted.
    for (int i = 0; i < 9 + m % 4; ++i) ids[m].push_back(kvsim::productId("Lorn-M1-300", 0x02890000 + i));
  }
  std::vector<std::string> shrunk;
  for (int round = 0; round < 200; ++round) {
    tasksPool.setThreadCount(12);
    std::latch go(kHosts);
    std::vector<std::thread> hosts;
    for (int m = 0; m < kHosts; ++m)
      hosts.emplace_back([&, m] {
        go.arrive_and_wait();
        KvGorv_startProcessing_1(mappers[m], &ids[m]);  // unknown devices: 0, the pool grows all the same
      });
    for (std::thread& t : hosts) t.join();
    if (const uint32_t workers = tasksPool.threadCount(); workers != 16)
      shrunk.push_back("round " + std::to_string(round) + ": " + std::to_string(workers));
  }
  EXPECT_TRUE(shrunk.empty()) << shrunk.size() << " rounds ended with fewer than 16 workers, first " << shrunk[0];
  KvGorv::setTaskPoolForTesting(nullptr);
  for (KvGorv* h : mappers) KvGorv_destruct(h);
}
