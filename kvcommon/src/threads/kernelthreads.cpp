#include "kvcommon/kernelthreads.h"

#include <cblas.h>
#include <pthread.h>

#include <mutex>

// Weak: the general library does not need an OpenMP runtime; when one is loaded (CHOLMOD brings
// libgomp) these resolve to it, otherwise they stay null.
extern "C" {
void omp_set_num_threads(int) __attribute__((weak));
void omp_set_max_active_levels(int) __attribute__((weak));
}

namespace karvex {

namespace {

// OpenBLAS builds: openblas_get_parallel() is 0 sequential, 1 pthreads, 2 OpenMP. Only the
// pthreads build keeps a process-wide count that calls from every thread follow; the OpenMP build
// takes each caller's OpenMP setting, which keepOpenMpOnThisThread covers.
const int kBlasPthreads = 1;

std::mutex g_blasMutex;
int g_blasHolds = 0;
int g_savedBlasThreads = 0;  // the count before the first hold; 0 when nothing was changed
thread_local int t_blasHolds = 0;  // the calling thread's share of g_blasHolds

thread_local bool t_poolWorker = false;

void restoreBlasThreadsLocked() {
  // A host that chose another count while the holds lasted keeps its choice.
  if (g_savedBlasThreads > 1 && openblas_get_num_threads() == 1) openblas_set_num_threads(g_savedBlasThreads);
  g_savedBlasThreads = 0;
}

// The fork rule: the child counts only the forking thread's holds, the other threads' being gone.
void forkPrepare() { g_blasMutex.lock(); }
void forkParent() { g_blasMutex.unlock(); }
void forkChild() {
  g_blasHolds = t_blasHolds;
  if (g_blasHolds == 0) restoreBlasThreadsLocked();
  g_blasMutex.unlock();
}
[[maybe_unused]] const int g_forkRule = pthread_atfork(&forkPrepare, &forkParent, &forkChild);

}  // namespace

void keepOpenMpOnThisThread() {
  // Both are ICVs of the calling thread's implicit task: other threads keep theirs. No active
  // levels also turns a region with an explicit num_threads clause into a team of one.
  if (omp_set_num_threads) omp_set_num_threads(1);
  if (omp_set_max_active_levels) omp_set_max_active_levels(0);
}

void holdSerialBlas() {
  std::lock_guard<std::mutex> lock(g_blasMutex);
  ++t_blasHolds;
  if (g_blasHolds++ > 0) return;
  g_savedBlasThreads = 0;
  if (openblas_get_parallel() != kBlasPthreads) return;
  const int threads = openblas_get_num_threads();
  if (threads > 1) {
    g_savedBlasThreads = threads;
    openblas_set_num_threads(1);
  }
}

void releaseSerialBlas() {
  std::lock_guard<std::mutex> lock(g_blasMutex);
  if (t_blasHolds == 0) return;
  --t_blasHolds;
  if (--g_blasHolds == 0) restoreBlasThreadsLocked();
}

int serialBlasHolds() {
  std::lock_guard<std::mutex> lock(g_blasMutex);
  return g_blasHolds;
}

void markPoolWorkerThread() { t_poolWorker = true; }

bool mayStartHelperThreads() { return !t_poolWorker; }

}  // namespace karvex
