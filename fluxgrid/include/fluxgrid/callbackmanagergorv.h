// Fans every field-mapper callback out to the handler tables the host registered.
#pragma once

#include <cstdint>
#include <vector>

#include "fluxgrid/kvgorvcallback.h"
#include "kvcommon/callbackcalls.h"

/// Handler tables follow the rule of kvcommon/callbackcalls.h: each call of a handler begins only
/// while it is registered; a removal (or clear) that succeeds returns once no call of the removed
/// handler runs on another thread, so the host may free it. The call the caller is itself inside
/// is the exception (a handler may remove itself or others from its call). Where waiting would
/// close a cycle of waits (handlers removing each other from their calls, of one mapper or of two),
/// the removal is refused at once: false, the handler stays registered.
class CallbackManagerGorv : public KvGorvCallback {
 public:
  CallbackManagerGorv();
  ~CallbackManagerGorv() override;

  /// Appends handler unless it is registered already; null does nothing.
  void addCallbackHandler(KvGorvCallbackPlainC* handler, bool chain);
  /// Unregisters handler; one that is not registered changes nothing (true). False when refused,
  /// and for null (nothing changes).
  bool removeCallbackHandler(KvGorvCallbackPlainC* handler, bool chain);
  /// False when refused: every handler stays.
  bool clearCallbackHandlers(bool chain);
  size_t handlerCount() const;

  void onGorvScanDone(const KvDeviceIdArray* found) override;
  void onGorvProcessingDone(const KvDeviceId* id, int resultCode) override;
  void onGorvError(const KvDeviceId* id, KvResultValue code, const KvString* text) override;
  void onGorvTransmissionRequest(int channel, const KvByteArray* data) override;
  void onGorvDeviceList(const KvDeviceIdArray* ids, intptr_t data) override;

 private:
  /// Calls call(table) for each handler in registration order; a handler removed meanwhile is
  /// not called, one added meanwhile is. A handler that throws ends the delivery.
  template <typename Call>
  void deliver(Call call);

  karvex::CallRegistry<KvGorvCallbackPlainC> m_handlers;
  std::vector<CallbackManagerGorv*> m_chained;  // nothing adds to it; kept for the chain argument
};
