/*
 * Turns CHOLMOD and UMFPACK status codes into text that carries both the number and the name of
 * the library's constant, and decides which UMFPACK codes count as a failure.
 */
#include "statustext.h"

#include <cholmod.h>
#include <umfpack.h>

namespace qon_solver::detail {

// The number stays next to the name, so a code without a case here can still be looked up: 99
// gives "CHOLMOD status 99 unknown status", while 1 gives "CHOLMOD status 1 CHOLMOD_NOT_POSDEF".
std::string cholmodStatusText(int status) {
  const char* name = "unknown status";
  switch (status) {
    case CHOLMOD_OK: name = "CHOLMOD_OK"; break;
    case CHOLMOD_NOT_INSTALLED: name = "CHOLMOD_NOT_INSTALLED"; break;
    case CHOLMOD_OUT_OF_MEMORY: name = "CHOLMOD_OUT_OF_MEMORY"; break;
    case CHOLMOD_TOO_LARGE: name = "CHOLMOD_TOO_LARGE"; break;
    case CHOLMOD_INVALID: name = "CHOLMOD_INVALID"; break;
    case CHOLMOD_GPU_PROBLEM: name = "CHOLMOD_GPU_PROBLEM"; break;
    case CHOLMOD_NOT_POSDEF: name = "CHOLMOD_NOT_POSDEF"; break;
    case CHOLMOD_DSMALL: name = "CHOLMOD_DSMALL"; break;
    default: break;
  }
  return std::string("CHOLMOD status ") + std::to_string(status) + " " + name;
}

// The cases cover warnings as well as errors, because the text is built without asking whether the
// status is a failure; umfpackFailed decides that separately.
std::string umfpackStatusText(int status) {
  const char* name = "unknown status";
  switch (status) {
    case UMFPACK_OK: name = "UMFPACK_OK"; break;
    case UMFPACK_WARNING_singular_matrix: name = "UMFPACK_WARNING_singular_matrix"; break;
    case UMFPACK_WARNING_determinant_underflow: name = "UMFPACK_WARNING_determinant_underflow"; break;
    case UMFPACK_WARNING_determinant_overflow: name = "UMFPACK_WARNING_determinant_overflow"; break;
    case UMFPACK_ERROR_out_of_memory: name = "UMFPACK_ERROR_out_of_memory"; break;
    case UMFPACK_ERROR_invalid_Numeric_object: name = "UMFPACK_ERROR_invalid_Numeric_object"; break;
    case UMFPACK_ERROR_invalid_Symbolic_object: name = "UMFPACK_ERROR_invalid_Symbolic_object"; break;
    case UMFPACK_ERROR_argument_missing: name = "UMFPACK_ERROR_argument_missing"; break;
    case UMFPACK_ERROR_n_nonpositive: name = "UMFPACK_ERROR_n_nonpositive"; break;
    case UMFPACK_ERROR_invalid_matrix: name = "UMFPACK_ERROR_invalid_matrix"; break;
    case UMFPACK_ERROR_different_pattern: name = "UMFPACK_ERROR_different_pattern"; break;
    case UMFPACK_ERROR_invalid_system: name = "UMFPACK_ERROR_invalid_system"; break;
    case UMFPACK_ERROR_invalid_permutation: name = "UMFPACK_ERROR_invalid_permutation"; break;
    case UMFPACK_ERROR_internal_error: name = "UMFPACK_ERROR_internal_error"; break;
    case UMFPACK_ERROR_file_IO: name = "UMFPACK_ERROR_file_IO"; break;
    case UMFPACK_ERROR_ordering_failed: name = "UMFPACK_ERROR_ordering_failed"; break;
    default: break;
  }
  return std::string("UMFPACK status ") + std::to_string(status) + " " + name;
}

// UMFPACK numbers its errors below zero and its warnings above, so the sign finds the errors. The
// singular-matrix warning is 1 and has to be tested by name; the determinant warnings 2 and 3 give
// false.
bool umfpackFailed(int status) {
  return status < 0 || status == UMFPACK_WARNING_singular_matrix;
}

}  // namespace qon_solver::detail
