// The callback class: table entries forward to virtual handlers; unhandled entries clear themselves.
#include <cstddef>

#include "karvexdeviceapi/kvcallback.h"

namespace {
// Valid only when cb is the base part of a real KvCallback: static_cast checks nothing at run
// time. Table entries set by the constructor must therefore not be copied into a bare
// KvCallbackPlainC, where the cast would be undefined behaviour.
KvCallback* self(KvCallbackPlainC* cb) { return static_cast<KvCallback*>(cb); }
}  // namespace

// Fills the table with lambdas that capture nothing, since only those convert to plain function
// pointers; the object therefore has to come in through cb. The handler is chosen when an event
// arrives, not here, so overrides in a derived class are reached. That holds only once the derived
// constructor has finished: an event delivered earlier would run the handler below and clear the
// entry for good.
KvCallback::KvCallback() {
  // Only cb is tested for null. The device and the other arguments go to the handler as received,
  // so an override has to do its own checks on them.
  m_onDeviceStateChanged = [](KvCallbackPlainC* cb, KvDevice* d, int n, int o) { if (cb) self(cb)->handleDeviceState(d, n, o); };
  m_onLiveDataAvailable = [](KvCallbackPlainC* cb, KvDevice* d, const KvDataPacket* p) { if (cb) self(cb)->handleLiveData(d, p); };
  m_onMissedPackets = [](KvCallbackPlainC* cb, KvDevice* d, int c, int f, int l) { if (cb) self(cb)->handleMissedPackets(d, c, f, l); };
  m_onWakeupReceived = [](KvCallbackPlainC* cb, KvDevice* d) { if (cb) self(cb)->handleWakeup(d); };
  m_onProgressUpdated = [](KvCallbackPlainC* cb, KvDevice* d, int c, int t) { if (cb) self(cb)->handleProgress(d, c, t); };
  // The one entry with a result. A null cb gives 1, the same value as the handler that is not
  // overridden, so both cases look alike to the caller.
  m_onWriteMessageToLogFile = [](KvCallbackPlainC* cb, KvDevice* d, const KvByteArray* m) { return cb ? self(cb)->handleWriteMessageToLogFile(d, m) : 1; };
  m_onBufferedDataAvailable = [](KvCallbackPlainC* cb, KvDevice* d, const KvDataPacket* p) { if (cb) self(cb)->handleBufferedData(d, p); };
  m_onConnectivityChanged = [](KvCallbackPlainC* cb, KvDevice* d, int s) { if (cb) self(cb)->handleConnectivity(d, s); };
  m_onInfoResponse = [](KvCallbackPlainC* cb, KvDevice* d, int r) { if (cb) self(cb)->handleInfoResponse(d, r); };
  m_onError = [](KvCallbackPlainC* cb, KvDevice* d, int e) { if (cb) self(cb)->handleError(d, e); };
  m_onNonDataMessage = [](KvCallbackPlainC* cb, KvDevice* d, const KvMessage* m) { if (cb) self(cb)->handleNonDataMessage(d, m); };
  m_onMessageDetected = [](KvCallbackPlainC* cb, KvDevice* d, int t, const KvByteArray* r) { if (cb) self(cb)->handleMessageDetected(d, t, r); };
  m_onMessageReceivedFromDevice = [](KvCallbackPlainC* cb, KvDevice* d, const KvMessage* m) { if (cb) self(cb)->handleMessageReceived(d, m); };
  m_onMessageSentToDevice = [](KvCallbackPlainC* cb, KvDevice* d, const KvMessage* m) { if (cb) self(cb)->handleMessageSent(d, m); };
  m_onDeviceListChanged = [](KvCallbackPlainC* cb, const KvDevicePtrArray* l, intptr_t x) { if (cb) self(cb)->handleDeviceList(l, x); };
  m_onAllBufferedDataAvailable = [](KvCallbackPlainC* cb, const KvDevicePtrArray* l) { if (cb) self(cb)->handleAllBufferedData(l); };
  m_onDataUnavailable = [](KvCallbackPlainC* cb, KvDevice* d, int64_t id) { if (cb) self(cb)->handleDataUnavailable(d, id); };
  m_onAllDataAvailable = [](KvCallbackPlainC* cb, const KvDevicePtrArray* l) { if (cb) self(cb)->handleAllData(l); };
  m_onRecordedDataAvailable = [](KvCallbackPlainC* cb, KvDevice* d, const KvDataPacket* p) { if (cb) self(cb)->handleRecordedData(d, p); };
  m_onAllRecordedDataAvailable = [](KvCallbackPlainC* cb, const KvDevicePtrArray* l) { if (cb) self(cb)->handleAllRecordedData(l); };
  m_onRestoreCommunication = [](KvCallbackPlainC* cb, const KvString* n, int r) { if (cb) self(cb)->handleRestoreCommunication(n, r); };
  m_onTransmissionRequest = [](KvCallbackPlainC* cb, int ch, const KvByteArray* d) { if (cb) self(cb)->handleTransmissionRequest(ch, d); };
  m_onDataStored = [](KvCallbackPlainC* cb, KvDevice* d) { if (cb) self(cb)->handleDataStored(d); };
}

// The entries are left set, so nothing may call through the table once destruction has begun: the
// overrides of the derived class are already gone by then.
KvCallback::~KvCallback() {}

// Runs when no override exists. The first event goes from the entry to this handler, which nulls
// the entry; whoever calls through the table must test the entry each time, and from the second
// event on finds null and can skip the call. An override that also calls this base version
// switches off its own later events.
void KvCallback::handleDeviceState(KvDevice*, int, int) { m_onDeviceStateChanged = nullptr; }
// The device is ignored because the entry belongs to the callback object: the first packet from
// one device ends this event for every device that shares the object.
void KvCallback::handleLiveData(KvDevice*, const KvDataPacket*) { m_onLiveDataAvailable = nullptr; }
void KvCallback::handleMissedPackets(KvDevice*, int, int, int) { m_onMissedPackets = nullptr; }
void KvCallback::handleWakeup(KvDevice*) { m_onWakeupReceived = nullptr; }
void KvCallback::handleProgress(KvDevice*, int, int) { m_onProgressUpdated = nullptr; }
int KvCallback::handleWriteMessageToLogFile(KvDevice*, const KvByteArray*) {
  m_onWriteMessageToLogFile = nullptr;
  // The entry is already null here, but this first call still needs an answer; later ones get none
  // from this class.
  return 1;
}
void KvCallback::handleBufferedData(KvDevice*, const KvDataPacket*) { m_onBufferedDataAvailable = nullptr; }
void KvCallback::handleConnectivity(KvDevice*, int) { m_onConnectivityChanged = nullptr; }
void KvCallback::handleInfoResponse(KvDevice*, int) { m_onInfoResponse = nullptr; }
void KvCallback::handleError(KvDevice*, int) { m_onError = nullptr; }
void KvCallback::handleNonDataMessage(KvDevice*, const KvMessage*) { m_onNonDataMessage = nullptr; }
void KvCallback::handleMessageDetected(KvDevice*, int, const KvByteArray*) { m_onMessageDetected = nullptr; }
void KvCallback::handleMessageReceived(KvDevice*, const KvMessage*) { m_onMessageReceivedFromDevice = nullptr; }
void KvCallback::handleMessageSent(KvDevice*, const KvMessage*) { m_onMessageSentToDevice = nullptr; }
void KvCallback::handleDeviceList(const KvDevicePtrArray*, intptr_t) { m_onDeviceListChanged = nullptr; }
void KvCallback::handleAllBufferedData(const KvDevicePtrArray*) { m_onAllBufferedDataAvailable = nullptr; }
void KvCallback::handleDataUnavailable(KvDevice*, int64_t) { m_onDataUnavailable = nullptr; }
void KvCallback::handleAllData(const KvDevicePtrArray*) { m_onAllDataAvailable = nullptr; }
void KvCallback::handleRecordedData(KvDevice*, const KvDataPacket*) { m_onRecordedDataAvailable = nullptr; }
void KvCallback::handleAllRecordedData(const KvDevicePtrArray*) { m_onAllRecordedDataAvailable = nullptr; }
void KvCallback::handleRestoreCommunication(const KvString*, int) { m_onRestoreCommunication = nullptr; }
// Unlike the other handlers, this one leaves its entry set, so the entry stays non-null after a
// request that nobody overrides, and each later request still arrives here and is dropped.
void KvCallback::handleTransmissionRequest(int, const KvByteArray*) {}
void KvCallback::handleDataStored(KvDevice*) { m_onDataStored = nullptr; }
