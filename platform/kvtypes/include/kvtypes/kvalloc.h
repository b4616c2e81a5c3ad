// Storage of the type library. Every record allocation goes through these two functions so that
// tests can make allocations fail on purpose (KvTypes_failAllocations).
#pragma once

#include "kvtypes/kvdefs.h"

/// malloc/realloc that honour the failure switch; null on failure.
KVTYPES_API void* KvTypes_allocate(KvSize bytes);
KVTYPES_API void* KvTypes_reallocate(void* block, KvSize bytes);
KVTYPES_API void KvTypes_free(void* block);

/// Test switch: the next `count` allocations of the type library fail (0 turns failures off).
KVTYPES_API void KvTypes_failAllocations(int count);
/// Test switch: after `skip` successful allocations, the next `count` fail.
KVTYPES_API void KvTypes_failAllocationsAfter(int skip, int count);
