// The compact number text of the matrix dumps.
#pragma once

#include <string>

namespace qon_solver::detail {

/// The value in single precision: "nan", an integer for whole numbers of moderate size, "0",
/// "inf"/"-inf" from 1e35 on, else a mantissa with six decimals and an exponent ("2.500000E-1").
std::string numberForm(double value);

}  // namespace qon_solver::detail
