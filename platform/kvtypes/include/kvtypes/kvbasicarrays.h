// Arrays of bytes and integers.
#pragma once

#include <cstdint>

#include "kvtypes/kvarray.h"

// Pairs an integer item type with the descriptor by which KvArray_compare compares items, so type
// and descriptor must change together; constructors come from KvArrayImpl.
class KvByteArray : public KvArrayImpl<uint8_t, &g_kvByteArrayDescriptor, KvByteArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};
class KvIntArray : public KvArrayImpl<int, &g_kvIntArrayDescriptor, KvIntArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};
class KvInt64Array : public KvArrayImpl<int64_t, &g_kvInt64ArrayDescriptor, KvInt64Array> {
 public:
  using KvArrayImpl::KvArrayImpl;
};
