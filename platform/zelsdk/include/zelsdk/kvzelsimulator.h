// Test interface of the simulated sensors behind the SDK (not part of the host interface).
// The settings are described in platform/zelsdk/README.md.
#pragma once

#include "zelsdk/kvzeldefs.h"

struct KvZelCallbackPlainC;

/// One sample as the simulator produced it, before it became a packet.
struct KvZelSimSample {
  int sensorIndex;
  char address[18];
  uint64_t sampleIndex;  ///< counts from 0 for every measurement
  double motionTime;  ///< seconds of the motion model
  uint32_t sampleTimeFine;  ///< sensor clock, microseconds
  uint16_t packetCounter;
  int outputRate;
  int hasOrientation;
  int hasCalibratedData;
  double q[4];  ///< w, x, y, z (ENU, after any heading reset)
  double acc[3];
  double gyr[3];
  double mag[3];
};

typedef void (*KvZelSimSampleObserver)(const KvZelSimSample* sample, void* context);

/// Settings used by managers constructed from now on, in the form of the OMBRIXZEL_SIM variable;
/// null goes back to reading the variable. Returns KRV_INVALIDPARAM (and changes nothing) for a
/// malformed text.
KVZELSDK_API int KvZelSim_configure(const char* settings);
/// Validates a settings text; the error text goes into error (when not null).
KVZELSDK_API int KvZelSim_checkSettings(const char* settings, KvString* error);
/// Called on the sensor's thread for every sample, just before the packet is delivered. Null stops it.
/// Returns KRV_OK once no call of the observer set before runs on another thread (the observer may
/// set it from its own call), or KRV_INVALIDOPERATION, with nothing changed, where that wait would
/// close a cycle of waits. Set it from one thread at a time.
KVZELSDK_API int KvZelSim_setSampleObserver(KvZelSimSampleObserver observer, void* context);

typedef void (*KvZelSimDeliveryHook)(const KvZelCallbackPlainC* table, const char* what, void* context);
/// Called on the delivering thread once a call through a table's registration has begun, just
/// before the SDK calls the table's entry for the event what ("onLiveDataAvailable" and the
/// others): a removal meanwhile does not stop that call. Null stops it; set it while no other hook
/// is being changed.
KVZELSDK_API void KvZelSim_setDeliveryHook(KvZelSimDeliveryHook hook, void* context);
