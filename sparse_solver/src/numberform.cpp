/*
 * Formats a value at float precision, trying NaN, whole numbers, zero and infinity before scaling
 * the magnitude to one leading digit.
 */
#include "numberform.h"

#include <cmath>
#include <cstdio>

namespace qon_solver::detail {

std::string numberForm(double value) {
  const float x = static_cast<float>(value);
  if (std::isnan(x)) return "nan";
  float a = std::fabs(x);
  if (a < 1e-18f) a = 0.0f;
  char buffer[64];
  if (a >= 1.0f && a < 10000000.0f) {
    const float rounded = std::floor(x + 0.5f);
    if (std::fabs(rounded / x - 1.0f) < 1e-7f) {
      std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(rounded));
      return buffer;
    }
  }
  if (a == 0.0f) return "0";
  const char* sign = x < 0.0f ? "-" : "";
  if (a >= 1e35f) {
    std::snprintf(buffer, sizeof buffer, "%sinf", sign);
    return buffer;
  }
  // Zero and infinity have returned by here; scaling changes neither, so a loop below would never
  // end.
  float b = a;
  int e = 0;
  while (b >= 10.0f) {
    b *= 0.1f;
    ++e;
  }
  while (b < 1.0f) {
    b *= 10.0f;
    --e;
  }
  int d = static_cast<int>(b);
  int f = static_cast<int>((b - static_cast<float>(d)) * 1000000.0f);
  // A last digit of 9 is bumped: 499999 becomes 500000, and 999999 carries into d.
  if (f % 10 == 9) {
    ++f;
    if (f == 1000000) {
      f = 0;
      ++d;
    }
  }
  std::snprintf(buffer, sizeof buffer, "%s%d.%06dE%d", sign, d, f, e);
  return buffer;
}

}  // namespace qon_solver::detail
