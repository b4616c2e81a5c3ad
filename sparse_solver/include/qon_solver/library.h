// Version, lifetime and message routing of the sparse solver library.
#pragma once

#include <functional>
#include <string>

#include "kvtypes/kvversion.h"

class Journaller;

namespace qon_solver {

/// 1.0.0, build 345, reposVersion 124107, "built on 2023-06-13".
KvVersion getDllVersion();
/// For hosts that announce their shutdown; nothing depends on it.
void terminate();

/// Receives the factorisation libraries' own warnings and errors (level 2 ALERT for warnings,
/// 3 ERROR for errors, as the Journaller's levels). The default writes to standard error; pass
/// an empty function to drop them. Hosts route them into their Journaller with this.
using MessageSink = std::function<void(int level, const std::string& text)>;
void setMessageSink(MessageSink sink);
/// Routes those messages into the host's Journaller (tagged "qon_solver"); null restores the
/// default sink. The Journaller must stay alive while it is set.
void setJournaller(Journaller* journaller);

}  // namespace qon_solver
