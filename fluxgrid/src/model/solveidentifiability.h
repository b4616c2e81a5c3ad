// Whether the measurements of a solve determine its free variables: the Gauss-Newton information
// at the current values, with the per-sample variables eliminated, must be well conditioned. A
// rank-deficient system (for example a rotation about an axis no sample constrains) lets the
// Newton iterations wander or stop anywhere, so its result must not be reported as an estimate.
#pragma once

#include <set>
#include <vector>

#include "qoncore/costfunction.h"
#include "qoncore/variable.h"

namespace gorvsolve {

/// Smallest eigenvalue of the information of `globals`, after eliminating `locals` and scaling
/// each variable by its largest diagonal entry. 0 when a variable is not constrained at all or a per-sample block is
/// singular. Variables in neither set are fixed. A cost may touch at most one local variable.
double reducedInformationFloor(const std::vector<qoncore::RadialCostFunction*>& costs,
                               const std::vector<qoncore::Variable*>& globals,
                               const std::set<qoncore::Variable*>& locals);

/// Below this floor the solve is taken as undetermined.
const double kInformationFloor = 1e-9;

}  // namespace gorvsolve
