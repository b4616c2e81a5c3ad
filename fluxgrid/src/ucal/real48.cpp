/*
 * Converts between double and a six-byte real made of a signed 16-bit exponent E and a two's
 * complement 32-bit mantissa M, both low byte first, with the value M x 2^(E - 31). Both
 * conversions work on the bit pattern of the double. They share normalise, so a nonzero mantissa
 * is brought to one standard form whether it is being stored or read.
 */
#include "fluxgrid/real48.h"

#include <cstring>

namespace karvex {

namespace {

// Shifts M left until bit 30 differs from bit 31, lowering E to keep the value. M must not be 0.
void normalise(uint32_t& m, int32_t& e) {
  // M = 1 with E = 31 takes 30 shifts to 2^30 with E = 1; both mean 1.0. Zero would loop forever,
  // as its two top bits stay equal.
  while (((m >> 30) & 1u) == ((m >> 31) & 1u)) {
    m <<= 1;
    --e;
  }
}

}  // namespace

int16_t Real48::exponent() const {
  return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)));
}

int32_t Real48::mantissa() const {
  const uint32_t m = static_cast<uint32_t>(bytes[2]) | (static_cast<uint32_t>(bytes[3]) << 8) |
                     (static_cast<uint32_t>(bytes[4]) << 16) | (static_cast<uint32_t>(bytes[5]) << 24);
  return static_cast<int32_t>(m);
}

void Real48::set(int16_t exponent, int32_t mantissa) {
  const uint16_t e = static_cast<uint16_t>(exponent);
  const uint32_t m = static_cast<uint32_t>(mantissa);
  bytes[0] = static_cast<uint8_t>(e);
  bytes[1] = static_cast<uint8_t>(e >> 8);
  for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<uint8_t>(m >> (8 * i));
}

void Real48::fromDouble(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const uint32_t e = static_cast<uint32_t>((bits >> 52) & 0x7FF);
  const uint64_t f = bits & ((uint64_t(1) << 52) - 1);
  int32_t exponent;
  uint32_t m;
  bool roundUp;
  if (e != 0) {
    exponent = static_cast<int32_t>(e) - 1022;
    m = (1u << 30) + static_cast<uint32_t>(f >> 22);
    roundUp = ((f >> 21) & 1u) != 0;
  } else {
    // Magnitudes below 2^-1054 would round to a zero mantissa and are stored as plain zero.
    if ((f >> 20) == 0) {
      set(0, 0);
      return;
    }
    exponent = -1022;
    m = static_cast<uint32_t>(f >> 21);
    roundUp = ((f >> 20) & 1u) != 0;
  }
  if (roundUp) {
    // One more would run into the sign bit, so the mantissa is halved to 2^30 and the exponent
    // raised instead.
    if (m == 0x7FFFFFFFu) {
      m = 1u << 30;
      ++exponent;
    } else {
      ++m;
    }
  }
  if (negative) m = 0u - m;
  if (m == 0)
    exponent = 0;
  else
    normalise(m, exponent);
  set(static_cast<int16_t>(exponent), static_cast<int32_t>(m));
}

double Real48::toDouble() const {
  uint32_t m = static_cast<uint32_t>(mantissa());
  int32_t e = exponent();
  if (m == 0) return 0.0;
  normalise(m, e);
  const bool negative = (m >> 31) != 0;
  // The magnitude of -2^31 needs bit 31, but the packing below expects its leading one in bit 30.
  // The same value is therefore written as -2^30 with the exponent one higher.
  if (m == 0x80000000u) {
    if (e >= 1055) return -__builtin_inf();
    ++e;
    m = 0u - (1u << 30);
  }
  const uint64_t a = negative ? static_cast<uint64_t>(0u - m) : m;
  const uint64_t sign = negative ? uint64_t(1) << 63 : 0;
  const int32_t biased = e + 1022;
  uint64_t bits;
  if (biased >= 2047) {
    bits = sign | (uint64_t(0x7FF) << 52);
  } else if (biased >= 1) {
    // Subtracting 2^30 drops the leading one, which a normal double implies; the other 30 bits
    // move to the top of the 52-bit fraction.
    bits = sign | (static_cast<uint64_t>(biased) << 52) | ((a - (uint64_t(1) << 30)) << 22);
  } else {
    // A x 2^(E - 31) in units of 2^-1074, truncated.
    const int32_t shift = -1043 - e;
    uint64_t units;
    // Shifting a 64-bit value by 64 or more is undefined in C++, hence the separate case. To the
    // left it is at most 21 places here, since e is at most -1022.
    if (shift >= 64)
      units = 0;
    else if (shift >= 0)
      units = a >> shift;
    else
      units = a << -shift;
    bits = sign | units;
  }
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace karvex
