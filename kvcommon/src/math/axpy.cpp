#include "kvcommon/scalar.h"
#include "matherror.h"

namespace karvex {

// One fused multiply-add per element whichever way the compiler vectorises the loop, so every
// path gives the same result.
void axpy(double* y, const double* x, double a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) y[i] = detail::fmadd(a, x[i], y[i]);
}

}  // namespace karvex
