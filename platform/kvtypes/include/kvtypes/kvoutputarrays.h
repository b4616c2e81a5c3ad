// Arrays the device interfaces hand out beside the basic ones: quaternions, string output types
// and CAN output configurations.
#pragma once

#include <cstdint>

#include "kvtypes/kvarray.h"
#include "kvtypes/kvoutputtypes.h"
#include "kvtypes/kvquaternion.h"

class KvQuaternionArray : public KvArrayImpl<KvQuaternion, &g_kvQuaternionArrayDescriptor, KvQuaternionArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};

KVTYPES_API const KvArrayDescriptor g_kvStringOutputTypeArrayDescriptor;
KVTYPES_API const KvArrayDescriptor g_kvCanOutputConfigurationArrayDescriptor;

class KvStringOutputTypeArray
    : public KvArrayImpl<KvStringOutputType, &g_kvStringOutputTypeArrayDescriptor, KvStringOutputTypeArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};
class KvCanOutputConfigurationArray
    : public KvArrayImpl<KvCanOutputConfiguration, &g_kvCanOutputConfigurationArrayDescriptor,
                         KvCanOutputConfigurationArray> {
 public:
  using KvArrayImpl::KvArrayImpl;
};
