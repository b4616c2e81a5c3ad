#include "analysis.h"

#include <mutex>
#include <vector>

#include "locks.h"

namespace qon_solver::detail {

namespace {

/// Analyses with the given ordering in place of the configured first method, which comes back
/// afterwards whatever happens.
class GivenOrdering {
 public:
  explicit GivenOrdering(cholmod_common* c) : m_c(c), m_configured(c->method[0].ordering) {
    c->method[0].ordering = CHOLMOD_GIVEN;
  }
  ~GivenOrdering() { m_c->method[0].ordering = m_configured; }
  GivenOrdering(const GivenOrdering&) = delete;
  GivenOrdering& operator=(const GivenOrdering&) = delete;

 private:
  cholmod_common* m_c;
  int m_configured;
};

}  // namespace

cholmod_factor* analyseInTurn(cholmod_sparse* A, cholmod_common* c) {
  const bool nestedDissectionOnly = c->nmethods == 1 && c->method[0].ordering == CHOLMOD_NESDIS && A->stype != 0;
  if (!nestedDissectionOnly) {
    std::lock_guard<std::mutex> turn(metisTurn());
    return cholmod_analyze(A, c);
  }
  const size_t n = A->nrow;
  std::vector<int32_t> order(n), separatorParent(n), component(n);
  long components;
  {
    std::lock_guard<std::mutex> turn(metisTurn());
    c->current = 0;  // the ordering reads its settings from the method being tried
    components = cholmod_nested_dissection(A, nullptr, 0, order.data(), separatorParent.data(), component.data(), c);
  }
  if (components < 0 || c->status < CHOLMOD_OK) {
    // The library's own way then decides what follows (it falls back to another ordering).
    c->status = CHOLMOD_OK;
    std::lock_guard<std::mutex> turn(metisTurn());
    return cholmod_analyze(A, c);
  }
  cholmod_factor* L;
  {
    GivenOrdering given(c);
    L = cholmod_analyze_p(A, order.data(), nullptr, 0, c);
  }
  if (L) L->ordering = CHOLMOD_NESDIS;  // as the whole analysis labels it
  c->called_nd = 1;
  return L;
}

}  // namespace qon_solver::detail
