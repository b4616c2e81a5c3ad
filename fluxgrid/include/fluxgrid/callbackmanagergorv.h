// Fans every field-mapper callback out to the handler tables the host registered.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fluxgrid/kvgorvcallback.h"
#include "fluxgrid/reentrantreadwritelock.h"

class CallbackManagerGorv : public KvGorvCallback {
 public:
  CallbackManagerGorv();
  ~CallbackManagerGorv() override;

  /// Appends handler unless it is registered already; null does nothing.
  void addCallbackHandler(KvGorvCallbackPlainC* handler, bool chain);
  /// Unregisters handler; one that is not registered changes nothing. Waits until no other thread
  /// is inside a callback, except when called from inside one: a handler may remove itself (or any
  /// other) there, also while callbacks on other threads do the same.
  void removeCallbackHandler(KvGorvCallbackPlainC* handler, bool chain);
  void clearCallbackHandlers(bool chain);
  size_t handlerCount() const;
  /// From now on no handler is called, also by a delivery in progress. Takes no lock, so it may
  /// come from inside callbacks on several threads at once.
  void mute() { m_muted.store(true); }

  void onGorvScanDone(const KvDeviceIdArray* found) override;
  void onGorvProcessingDone(const KvDeviceId* id, int resultCode) override;
  void onGorvError(const KvDeviceId* id, KvResultValue code, const KvString* text) override;
  void onGorvTransmissionRequest(int channel, const KvByteArray* data) override;
  void onGorvDeviceList(const KvDeviceIdArray* ids, intptr_t data) override;

  ReentrantReadWriteLock& lock() { return *m_lock; }

 private:
  struct Handler {
    uint64_t serial;  // registration order; survives changes made during a delivery
    KvGorvCallbackPlainC* table;
  };
  template <typename Call>
  void deliver(Call call);
  class Change;

  std::unique_ptr<ReentrantReadWriteLock> m_lock;
  std::atomic<bool> m_muted{false};
  // The list itself: changed and walked under this mutex, never held across a handler's call.
  mutable std::mutex m_listMutex;
  std::vector<Handler> m_handlers;
  uint64_t m_nextSerial;
  std::vector<CallbackManagerGorv*> m_chained;  // nothing adds to it; kept for the chain argument
};
