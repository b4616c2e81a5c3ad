// The library's current logger (its own or the host's); null while none is set.
#pragma once

class Journaller;

namespace strova {

Journaller* currentLogger();
/// Logs text at level when a logger is set and the level would be logged.
void logLine(int level, const char* text);

}  // namespace strova
