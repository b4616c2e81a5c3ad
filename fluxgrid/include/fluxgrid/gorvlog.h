// Logging of the field-mapper service through the host's Journaller. Nothing is logged while no
// Journaller is set; the library never deletes the one it is given.
#pragma once

class Journaller;
struct KvDeviceId;

namespace karvex {

Journaller* gorvLogger();
/// Also the optimisation framework's Journaller, so the model's solver warnings reach the host.
void setGorvLogger(Journaller* logger);

/// One line "<operation> <message>", followed by " Device <id>" when device is given, written
/// when the Journaller passes lines of that level to its file or its debugger output.
void gorvLog(int level, const char* operation, const char* message, const KvDeviceId* device = nullptr);

}  // namespace karvex
