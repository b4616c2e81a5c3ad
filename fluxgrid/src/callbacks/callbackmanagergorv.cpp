/*
 * Passes mapper events on to registered handlers, which are plain structs of function pointers.
 * Adding, removing and clearing change one registry, and each event walks it through deliver,
 * skipping handlers that left the pointer for that event null. With chain set, a change of
 * registration also reaches the chained managers, whereas an event goes to this manager's own
 * handlers alone.
 */
#include "fluxgrid/callbackmanagergorv.h"

namespace {
// Handed to every handler of an error raised without text; lives until the process ends.
const KvString& emptyText() {
  static const KvString* text = new KvString();
  return *text;
}
}  // namespace

CallbackManagerGorv::CallbackManagerGorv() = default;

CallbackManagerGorv::~CallbackManagerGorv() = default;

void CallbackManagerGorv::addCallbackHandler(KvGorvCallbackPlainC* handler, bool chain) {
  if (!handler) return;
  // Chained managers are served first, and each passes the handler on to its own chain, so the
  // chain must not contain a cycle or this would not end.
  if (chain)
    for (CallbackManagerGorv* m : m_chained) m->addCallbackHandler(handler, true);
  m_handlers.add(handler);
}

bool CallbackManagerGorv::removeCallbackHandler(KvGorvCallbackPlainC* handler, bool chain) {
  if (!handler) return false;  // the interface's null rule: refused, nothing changes
  // The registries are gathered first and handed over in one call, which gives a single outcome
  // for all of them; false means it was Refused.
  std::vector<karvex::CallRegistryBase*> registries{&m_handlers};
  if (chain)
    for (CallbackManagerGorv* m : m_chained) registries.push_back(&m->m_handlers);
  return karvex::CallRegistryBase::removeFromEach(registries, handler) != karvex::CallOutcome::Refused;
}

bool CallbackManagerGorv::clearCallbackHandlers(bool chain) {
  std::vector<karvex::CallRegistryBase*> registries{&m_handlers};
  if (chain)
    for (CallbackManagerGorv* m : m_chained) registries.push_back(&m->m_handlers);
  return karvex::CallRegistryBase::clearEach(registries) != karvex::CallOutcome::Refused;
}

size_t CallbackManagerGorv::handlerCount() const { return m_handlers.size(); }

template <typename Call>
void CallbackManagerGorv::deliver(Call call) {
  m_handlers.forEach(call);
}

void CallbackManagerGorv::onGorvScanDone(const KvDeviceIdArray* found) {
  deliver([&](KvGorvCallbackPlainC* h) {
    if (h->m_onGorvScanDone) h->m_onGorvScanDone(h, found);
  });
}

void CallbackManagerGorv::onGorvProcessingDone(const KvDeviceId* id, int resultCode) {
  deliver([&](KvGorvCallbackPlainC* h) {
    if (h->m_onGorvProcessingDone) h->m_onGorvProcessingDone(h, id, resultCode);
  });
}

void CallbackManagerGorv::onGorvError(const KvDeviceId* id, KvResultValue code, const KvString* text) {
  const KvString* message = text ? text : &emptyText();
  deliver([&](KvGorvCallbackPlainC* h) {
    if (!h->m_onGorvError) return;
    KvDeviceId copy;  // a fresh copy for every handler: one handler may not change what the next sees
    // A null id reaches the handler as a default KvDeviceId, so a handler need not test for null.
    if (id) copy = *id;
    h->m_onGorvError(h, &copy, code, message);
  });
}

void CallbackManagerGorv::onGorvTransmissionRequest(int channel, const KvByteArray* data) {
  deliver([&](KvGorvCallbackPlainC* h) {
    if (h->m_onGorvTransmissionRequest) h->m_onGorvTransmissionRequest(h, channel, data);
  });
}

void CallbackManagerGorv::onGorvDeviceList(const KvDeviceIdArray* ids, intptr_t data) {
  deliver([&](KvGorvCallbackPlainC* h) {
    if (h->m_onGorvDeviceList) h->m_onGorvDeviceList(h, ids, data);
  });
}
