// Readable status texts of CHOLMOD and UMFPACK for error messages.
#pragma once

#include <string>

namespace qon_solver::detail {

std::string cholmodStatusText(int status);
std::string umfpackStatusText(int status);
/// Errors and the singular-matrix warning; the determinant under/overflow warnings are harmless.
bool umfpackFailed(int status);

}  // namespace qon_solver::detail
