// Math kernels inside pool tasks run on the task's own thread; the host's settings come back when
// the pool is idle.
#include "kvcommon/kernelthreads.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>

#include "kvcommon/threadpool.h"
#include "pooltasks.h"

extern "C" {
int openblas_get_num_threads(void);
void openblas_set_num_threads(int);
int openblas_get_parallel(void);
}

namespace {

using CallTask = pooltest::FunctionTask;

int teamOfFour() {
  int team = 0;
#pragma omp parallel num_threads(4)
  {
#pragma omp single
    team = omp_get_num_threads();
  }
  return team;
}

bool threadedBlas() { return openblas_get_parallel() == 1; }

/// Waits until no worker of any pool holds OpenBLAS serial: a worker keeps its hold through the
/// short spin after its last task, and drops it before it sleeps.
bool poolsIdle() {
  return pooltest::eventually([] { return karvex::serialBlasHolds() == 0; });
}

}  // namespace

TEST(KernelThreads, PoolTasksRunOpenMpAndOpenBlasOnTheirOwnThread) {
  ASSERT_TRUE(poolsIdle());
  const int hostBlas = 4;
  if (threadedBlas()) openblas_set_num_threads(hostBlas);
  const int hostBlasSeen = openblas_get_num_threads();

  ThreadPool pool;
  pool.setThreadCount(3);
  std::atomic<int> team{-1}, maxThreads{-1}, blas{-1};
  std::atomic<bool> helpers{true};
  pool.waitForTask(pool.addTask(new CallTask([&] {
    team = teamOfFour();
    maxThreads = omp_get_max_threads();
    blas = openblas_get_num_threads();
    helpers = karvex::mayStartHelperThreads();
  })));
  EXPECT_EQ(team.load(), 1);
  EXPECT_EQ(maxThreads.load(), 1);
  EXPECT_EQ(blas.load(), 1);
  EXPECT_FALSE(helpers.load());
  EXPECT_TRUE(karvex::mayStartHelperThreads());  // the test's own thread is no worker

  // Once every worker sleeps, the host's count is back.
  ASSERT_TRUE(pooltest::asleep(pool, 3));
  EXPECT_EQ(karvex::serialBlasHolds(), 0);
  EXPECT_EQ(openblas_get_num_threads(), hostBlasSeen);
}

TEST(KernelThreads, SerialBlasHoldsNestAndKeepACountTheHostChose) {
  ASSERT_TRUE(poolsIdle());
  ASSERT_TRUE(threadedBlas()) << "OpenBLAS is not its pthreads build (libopenblas-pthread-dev)";
  openblas_set_num_threads(3);
  karvex::holdSerialBlas();
  karvex::holdSerialBlas();
  EXPECT_EQ(openblas_get_num_threads(), 1);
  karvex::releaseSerialBlas();
  EXPECT_EQ(openblas_get_num_threads(), 1);
  karvex::releaseSerialBlas();
  EXPECT_EQ(openblas_get_num_threads(), 3);

  // The host sets another count while held: its choice stays.
  karvex::holdSerialBlas();
  openblas_set_num_threads(2);
  karvex::releaseSerialBlas();
  EXPECT_EQ(openblas_get_num_threads(), 2);
  karvex::releaseSerialBlas();  // one release too many changes nothing
  EXPECT_EQ(karvex::serialBlasHolds(), 0);
  EXPECT_EQ(openblas_get_num_threads(), 2);
}
