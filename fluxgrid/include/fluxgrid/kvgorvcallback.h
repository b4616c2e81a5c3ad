// The field mapper's callbacks to its host: a table of plain function pointers, each called with
// the table itself first, and a class whose virtual handlers the table forwards to.
#pragma once

#include <cstdint>

#include "kvtypes/kvtypes.h"

/// KvGorvCallback is part of fluxgrid64's interface: hosts derive their handlers from it, so its
/// constructor, destructor, handlers, virtual table and type information are exported.
#ifndef FLUXGRID_CLASS_API
#define FLUXGRID_CLASS_API __attribute__((visibility("default")))
#endif

struct KvGorvCallbackPlainC {
  /// A scan finished; found lists every device the mapper made a record for.
  void (*m_onGorvScanDone)(KvGorvCallbackPlainC* cb, const KvDeviceIdArray* found);
  /// Processing of a device finished, whatever its outcome.
  void (*m_onGorvProcessingDone)(KvGorvCallbackPlainC* cb, const KvDeviceId* id, int resultCode);
  /// An operation failed for a device; text is never null.
  void (*m_onGorvError)(KvGorvCallbackPlainC* cb, const KvDeviceId* id, KvResultValue code, const KvString* text);
  /// The device API wants bytes sent on a host-relayed custom channel.
  void (*m_onGorvTransmissionRequest)(KvGorvCallbackPlainC* cb, int channel, const KvByteArray* data);
  /// The device API reported a list of devices.
  void (*m_onGorvDeviceList)(KvGorvCallbackPlainC* cb, const KvDeviceIdArray* ids, intptr_t data);
};

/// Handlers for the five callbacks; each does nothing unless overridden.
class FLUXGRID_CLASS_API KvGorvCallback : public KvGorvCallbackPlainC {
 public:
  KvGorvCallback();
  KvGorvCallback(const KvGorvCallback&) = delete;
  KvGorvCallback& operator=(const KvGorvCallback&) = delete;
  virtual ~KvGorvCallback();

  virtual void onGorvScanDone(const KvDeviceIdArray* found);
  virtual void onGorvProcessingDone(const KvDeviceId* id, int resultCode);
  virtual void onGorvError(const KvDeviceId* id, KvResultValue code, const KvString* text);
  virtual void onGorvTransmissionRequest(int channel, const KvByteArray* data);
  virtual void onGorvDeviceList(const KvDeviceIdArray* ids, intptr_t data);
};
