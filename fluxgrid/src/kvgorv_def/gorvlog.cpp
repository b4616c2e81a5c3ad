#include "fluxgrid/gorvlog.h"

#include <atomic>
#include <string>

#include "kvcommon/journaller.h"
#include "kvtypes/kvtypes.h"
#include "qoncore/stagesolver.h"

namespace karvex {
namespace {
std::atomic<Journaller*> g_logger{nullptr};
}  // namespace

Journaller* gorvLogger() { return g_logger.load(); }
// The optimisation framework inside the model logs through the same Journaller as the service.
void setGorvLogger(Journaller* logger) {
  g_logger.store(logger);
  qoncore::setJournaller(logger);
}

void gorvLog(int level, const char* operation, const char* message, const KvDeviceId* device) {
  Journaller* logger = g_logger.load();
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
