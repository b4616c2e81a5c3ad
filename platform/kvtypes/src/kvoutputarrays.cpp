/*
 * Defines the element descriptors for arrays of string output types and of CAN output
 * configurations. The first supplies no callbacks; the second supplies default construction and
 * equality, and leaves its copy and destruct slots null.
 */
#include "kvtypes/kvoutputarrays.h"

#include <new>

namespace {
void canInit(void* item) { new (item) KvCanOutputConfiguration(); }
int canEqual(const void* a, const void* b) {
  return *static_cast<const KvCanOutputConfiguration*>(a) == *static_cast<const KvCanOutputConfiguration*>(b) ? 1 : 0;
}
}  // namespace

const KvArrayDescriptor g_kvStringOutputTypeArrayDescriptor = {sizeof(KvStringOutputType), nullptr, nullptr, nullptr,
                                                               nullptr, "KvStringOutputTypeArray"};
const KvArrayDescriptor g_kvCanOutputConfigurationArrayDescriptor = {
    sizeof(KvCanOutputConfiguration), canInit, nullptr, nullptr, canEqual, "KvCanOutputConfigurationArray"};
