#include "fluxgrid/gorvlog.h"

#include <string>

#include "kvcommon/journaller.h"
#include "kvtypes/kvtypes.h"
#include "qoncore/stagesolver.h"

namespace karvex {

// The service logs through the optimisation framework's Journaller: one pointer for the model's
// solver warnings and the service's lines, read once per line.
Journaller* gorvLogger() { return qoncore::journaller(); }
void setGorvLogger(Journaller* logger) { qoncore::setJournaller(logger); }

void gorvLog(int level, const char* operation, const char* message, const KvDeviceId* device) {
  Journaller* logger = qoncore::journaller();
  if (!logger || !logger->wouldLog(level)) return;
  std::string line = std::string(operation) + " " + message;
  if (device) {
    KvString text;
    KvDeviceId_toString(device, &text);
    line += " Device ";
    line += text.c_str();
  }
  logger->log(level, line);
}

}  // namespace karvex
