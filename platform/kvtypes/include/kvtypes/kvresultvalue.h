// Texts of the shared result codes.
#pragma once

#include "kvtypes/kvdefs.h"

/// A short English text for a result code; never null ("Unknown result" for codes without one).
KVTYPES_API const char* KvResultValueToString(KvResultValue result);
