// The 6-byte device real of calibration records of versions 3 and 4: a little-endian int16
// exponent E and a little-endian two's-complement int32 mantissa M; value = M x 2^(E - 31).
#pragma once

#include <cstdint>

namespace karvex {

struct Real48 {
  uint8_t bytes[6];

  /// Rounds to 31 significant bits (halfway away from zero); infinities and NaNs encode as
  /// values that decode to infinities; -0.0 encodes as zero.
  void fromDouble(double x);
  /// Exact for normal results; subnormal results are truncated toward zero.
  double toDouble() const;

  int16_t exponent() const;
  int32_t mantissa() const;
  void set(int16_t exponent, int32_t mantissa);
};

static_assert(sizeof(Real48) == 6, "Real48 is packed");

}  // namespace karvex
