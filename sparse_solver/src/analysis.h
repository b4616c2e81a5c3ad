// The symbolic analysis of a Cholesky factorisation, with METIS used by one thread at a time.
#pragma once

#include <cholmod.h>

namespace qon_solver::detail {

/// cholmod_analyze(A, c), with the same result. METIS keeps its random generator in process-wide
/// state, so orderings computed on several threads at once race on it and come out different from
/// run to run: whatever may call METIS runs in turn with the other threads. For nested
/// dissection, the default ordering, that is only the ordering itself; the rest of the analysis
/// (elimination tree, column counts, supernodes) then runs on the given ordering beside the others.
cholmod_factor* analyseInTurn(cholmod_sparse* A, cholmod_common* c);

}  // namespace qon_solver::detail
