// Thread control for the factorisation libraries.
//
// CHOLMOD's supernodal factorisation opens OpenMP parallel regions with a fixed team of four
// threads (whatever OMP_NUM_THREADS says) to clear and scatter supernodes. Those regions do
// memory work only, but libgomp's team threads spin-wait between them: on a loaded machine a
// factorisation of a few thousand unknowns then takes seconds instead of milliseconds. The
// solver runs every CHOLMOD call inside a SerialOpenMpScope, so these regions run on the
// calling thread alone. The setting is per thread; other threads and the BLAS threads are
// untouched (OpenBLAS's thread count is process-wide: see the README).
#pragma once

namespace qon_solver {

/// Sets the calling thread's OpenMP max-active-levels (0 runs every parallel region the thread
/// opens with one thread, whatever num_threads asks for) and returns the previous value. A
/// negative value only reads it.
int setThreadOpenMpLevels(int levels);

/// Keeps the OpenMP regions opened on the calling thread serial while it lives, then restores
/// the previous setting. Nests.
class SerialOpenMpScope {
 public:
  SerialOpenMpScope() : m_previous(setThreadOpenMpLevels(0)) {}
  ~SerialOpenMpScope() { setThreadOpenMpLevels(m_previous); }
  SerialOpenMpScope(const SerialOpenMpScope&) = delete;
  SerialOpenMpScope& operator=(const SerialOpenMpScope&) = delete;

 private:
  int m_previous;
};

}  // namespace qon_solver
