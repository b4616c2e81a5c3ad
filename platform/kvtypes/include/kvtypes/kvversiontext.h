// Text form of a version record.
#pragma once

#include "kvtypes/kvversion.h"

/// "major.minor.revision build B rev R", followed by a blank and the extra text when there is one.
/// Returns out.
KVTYPES_API KvString* KvVersion_toKvString(const KvVersion* version, KvString* out);
