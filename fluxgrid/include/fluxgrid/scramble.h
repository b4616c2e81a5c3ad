// The system's byte scrambler for calibration records and field-map result messages.
#pragma once

#include <cstdint>

namespace karvex {

/// Length of the scramble table; position i of a run uses table[(start + i) mod this].
static const int kScrambleTableSize = 213;

const uint8_t* scrambleTable();

/// destination[i] = source[i] XOR table[(start + i) mod 213]; the buffers may be the same.
/// Applying it twice with the same start restores the input. length <= 0 writes nothing.
void scrambleBytes(const uint8_t* source, uint8_t* destination, int length, int start);

}  // namespace karvex
