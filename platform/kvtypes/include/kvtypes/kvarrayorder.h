// Order and comparison helpers of arrays, strings and sync settings.
#pragma once

#include "kvtypes/kvarray.h"
#include "kvtypes/kvdeviceconfig.h"
#include "kvtypes/kvstring.h"

/// Reverses the items in place (items are moved as bytes: what an item owns moves with it).
KVTYPES_API int KvArray_reverse(KvArray* a);
/// Reverses the characters of the text in place; the terminating zero stays last.
KVTYPES_API int KvString_reverse(KvString* s);
/// 0 when every field of the two settings is equal, non-zero otherwise.
KVTYPES_API int KvSyncSetting_compare(const KvSyncSetting* a, const KvSyncSetting* b);
