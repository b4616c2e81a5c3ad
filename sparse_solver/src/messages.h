// Routing of the factorisation libraries' messages into the library's sink.
#pragma once

#include <string>

namespace qon_solver::detail {

/// Passes one message to the current sink.
void emitMessage(int level, const std::string& text);
/// CHOLMOD's error handler: forwards to the sink (CHOLMOD's own printing is switched off).
void cholmodErrorHandler(int status, const char* file, int line, const char* message);

}  // namespace qon_solver::detail
