// Checks of a problem before its stage solvers run, so that a caller's mistake is reported in the
// caller's terms rather than as the sparse solver's failure on an empty KKT system.
#include "kvcommon/kvexception.h"
#include "qoncore/problem.h"

namespace qoncore {

namespace {

bool isUnknown(const Variable* v) {
  if (v->tangentDimension() <= 0) return false;
  for (const CostFunction* c : v->costFunctions())
    if (c->isActive()) return true;
  for (const EqualityConstraint* c : v->constraints())
    if (c->isActive()) return true;
  return false;
}

}  // namespace

// Stops at the first variable that takes part: normally the first one, so the check costs
// nothing measurable beside a solve.
void Problem::requireUnknowns() const {
  if (m_stages.empty()) return;
  // Any order serves; the groups hold the same variables as the group records.
  for (const auto& group : m_groups)
    for (const Variable* v : group.second)
      if (isUnknown(v)) return;
  throw KvException(KRV_INVALIDOPERATION,
                    m_variableGroup.empty()
                        ? "qoncore::Problem::solve the problem has no unknowns: no variable was added"
                        : "qoncore::Problem::solve the problem has no unknowns: no active cost function or "
                          "constraint uses its variables");
}

}  // namespace qoncore
