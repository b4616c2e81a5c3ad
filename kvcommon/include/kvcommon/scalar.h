// Scalar helpers that keep trigonometry finite at the edges of its domain.
#pragma once

#include <cmath>

namespace karvex {

inline double square(double x) { return x * x; }
inline bool isFinite(double x) { return std::isfinite(x); }

/// Relative equality: max(|a|, |b|) * 1e-16 >= |a - b|.
inline bool isNearlyEqual(double a, double b) {
  return std::fmax(std::fabs(a), std::fabs(b)) * 1e-16 >= std::fabs(a - b);
}

inline double clampUnit(double x) { return x < -1.0 ? -1.0 : (x > 1.0 ? 1.0 : x); }
inline double acosClamped(double x) { return std::acos(clampUnit(x)); }
inline double asinClamped(double x) { return std::asin(clampUnit(x)); }

/// asin(x)/x, finite at 0 through its series.
inline double asinOverX(double x) {
  x = clampUnit(x);
  if (std::fabs(x) >= 0.015679843745529276) return std::asin(x) / x;
  const double x2 = x * x;
  return 1.0 + x2 * (0.16666666666666666 + x2 * (0.075 + x2 * 0.044642857142857144));
}

/// sin(x)/x, finite at 0 through its series.
inline double sinc(double x) {
  if (std::fabs(x) >= 0.050190914246321355) return std::sin(x) / x;
  const double x2 = x * x;
  return 1.0 + x2 * (-0.16666666666666666 + x2 * (0.008333333333333333 - x2 * 0.0001984126984126984));
}

/// y[i] += a * x[i] for i < n.
void axpy(double* y, const double* x, double a, std::size_t n);

}  // namespace karvex
