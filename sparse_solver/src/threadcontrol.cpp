#include "qon_solver/threadcontrol.h"

#include <omp.h>

namespace qon_solver {

// libgomp keeps max-active-levels per thread (an implicit task's ICV), so this does not reach
// the OpenMP regions of other threads.
int setThreadOpenMpLevels(int levels) {
  const int previous = omp_get_max_active_levels();
  if (levels >= 0 && levels != previous) omp_set_max_active_levels(levels);
  return previous;
}

}  // namespace qon_solver
