// Plain function interface of the packet processor library strova64. Nothing thrown inside
// leaves these functions: failures come back as null, 0 or no effect.
#pragma once

#include <cstdint>

#include "kvtypes/kvbasicarrays.h"
#include "kvtypes/kvdatapacket.h"
#include "kvtypes/kvstring.h"
#include "kvtypes/kvversion.h"

#define STROVA_API extern "C" __attribute__((visibility("default")))

class Strova;
class Journaller;
class ThreadPool;

/// A processor for one device's packet stream; null for a sample rate that is not finite, not
/// above 0 or above 10,000 Hz, for wrapBits outside 0..47 or syncBit outside 0..32.
STROVA_API Strova* Strova_construct(int32_t wrapBits, int32_t syncBit, double sampleRate);
/// Null does nothing.
STROVA_API void Strova_destruct(Strova* strova);
/// Stores a wireless snapshot payload (25 bytes, or 31 and more with the magnetic field) in the
/// packet; 0 and nothing stored for other lengths or null arguments.
STROVA_API int32_t Strova_processBuffer(Strova* strova, const KvByteArray* payload, KvDataPacket* packet);
/// Replaces the packet's snapshot by interval and calibrated data; 0 on failure.
STROVA_API int32_t Strova_processPacket(Strova* strova, KvDataPacket* packet);

/// "plenko.log"
STROVA_API const char* svDefaultLogFileName();
/// The library file's full name; out is emptied when it cannot be found. Null does nothing.
STROVA_API void svDllPath(KvString* out);
/// Logs to folder/plenko.log from now on ("\" taken as "/").
STROVA_API void svSetLogPath(const KvString* folder);
/// Logs into the host's journaller (the library's own log is copied there and deleted); null
/// returns to the library's own logging. The host's journaller is never destroyed here.
STROVA_API void svSetLogger(Journaller* logger);
STROVA_API void svSetThreadPoolInstance(ThreadPool* pool);
/// Releases the library's logger, pool and log folder; later calls do nothing.
STROVA_API void svTerminate();
/// Null does nothing.
STROVA_API void svVersion(KvVersion* version);
