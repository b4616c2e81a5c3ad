// Keeps the math kernels' own threads (OpenBLAS, OpenMP) and the general library's helper tasks
// out of pool tasks: a pool already runs one task per core, and kernels that start threads of
// their own inside those tasks only oversubscribe the cores and spin.
#pragma once

namespace karvex {

/// OpenMP regions started from the calling thread (CHOLMOD's, an OpenMP build of OpenBLAS's)
/// run on that thread alone from now on. No effect in a process without an OpenMP runtime.
void keepOpenMpOnThisThread();

/// While at least one hold exists in the process, a threaded (pthreads) OpenBLAS runs every call
/// on its caller's thread. OpenBLAS's thread count is process-wide: the first hold saves it and
/// sets 1, the last release sets the saved count again unless someone else changed it meanwhile.
/// Holds are counted, so they may nest; each is released on the thread that took it, and one
/// release too many changes nothing. A forked child keeps only the forking thread's holds.
void holdSerialBlas();
void releaseSerialBlas();
/// Holds currently counted (tests).
int serialBlasHolds();

/// Marks the calling thread as a pool worker: the general library's own parallel helpers (the
/// split transpose) then run serially on it.
void markPoolWorkerThread();
/// False on pool workers.
bool mayStartHelperThreads();

}  // namespace karvex
