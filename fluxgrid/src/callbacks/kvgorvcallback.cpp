/*
 * Lets a C++ subclass receive events that are delivered through a C table of function pointers.
 * The constructor fills the table with functions that cast it back to the object and call the
 * virtual method of the same name, which does nothing unless overridden.
 */
#include "fluxgrid/kvgorvcallback.h"

namespace {
// The cast is valid only when cb is the base part of a KvGorvCallback. Copying these pointers into
// a bare table would break that.
KvGorvCallback* self(KvGorvCallbackPlainC* cb) { return static_cast<KvGorvCallback*>(cb); }
}  // namespace

KvGorvCallback::KvGorvCallback() {
  // The lambdas capture nothing, as they must to convert to plain function pointers; the object
  // comes back through cb.
  m_onGorvScanDone = [](KvGorvCallbackPlainC* cb, const KvDeviceIdArray* found) {
    if (cb) self(cb)->onGorvScanDone(found);
  };
  // Handlers get their own copy of the id: the caller's may change once the call returns.
  m_onGorvProcessingDone = [](KvGorvCallbackPlainC* cb, const KvDeviceId* id, int resultCode) {
    if (!cb) return;
    KvDeviceId copy;
    if (id) copy = *id;
    self(cb)->onGorvProcessingDone(&copy, resultCode);
  };
  m_onGorvError = [](KvGorvCallbackPlainC* cb, const KvDeviceId* id, KvResultValue code, const KvString* text) {
    if (!cb) return;
    KvDeviceId copy;
    if (id) copy = *id;
    self(cb)->onGorvError(&copy, code, text);
  };
  m_onGorvTransmissionRequest = [](KvGorvCallbackPlainC* cb, int channel, const KvByteArray* data) {
    if (cb) self(cb)->onGorvTransmissionRequest(channel, data);
  };
  m_onGorvDeviceList = [](KvGorvCallbackPlainC* cb, const KvDeviceIdArray* ids, intptr_t data) {
    if (cb) self(cb)->onGorvDeviceList(ids, data);
  };
}

KvGorvCallback::~KvGorvCallback() {}

void KvGorvCallback::onGorvScanDone(const KvDeviceIdArray*) {}
void KvGorvCallback::onGorvProcessingDone(const KvDeviceId*, int) {}
void KvGorvCallback::onGorvError(const KvDeviceId*, KvResultValue, const KvString*) {}
void KvGorvCallback::onGorvTransmissionRequest(int, const KvByteArray*) {}
void KvGorvCallback::onGorvDeviceList(const KvDeviceIdArray*, intptr_t) {}
