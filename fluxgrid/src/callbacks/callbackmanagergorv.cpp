#include "fluxgrid/callbackmanagergorv.h"

#include <algorithm>

namespace {
// Handed to every handler of an error raised without text; lives until the process ends.
const KvString& emptyText() {
  static const KvString* text = new KvString();
  return *text;
}
}  // namespace

// A change of the registrations: under the write lock, which waits until no other thread is inside
// a callback. From inside a callback the change does not wait for the others: two callbacks each
// waiting for the other to end would never end. The list's own mutex keeps their walks valid.
class CallbackManagerGorv::Change {
 public:
  explicit Change(ReentrantReadWriteLock& lock) : m_lock(lock), m_write(!lock.readByCaller()) {
    if (m_write) m_lock.lockWrite();
  }
  ~Change() {
    if (m_write) m_lock.unlockWrite();
  }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

 private:
  ReentrantReadWriteLock& m_lock;
  bool m_write;
};

CallbackManagerGorv::CallbackManagerGorv() : m_lock(new ReentrantReadWriteLock()), m_nextSerial(1) {}

CallbackManagerGorv::~CallbackManagerGorv() {
  {
    WriteLockGuard guard(*m_lock);
    m_chained.clear();
  }
  m_handlers.clear();
}

void CallbackManagerGorv::addCallbackHandler(KvGorvCallbackPlainC* handler, bool chain) {
  if (!handler) return;
  Change change(*m_lock);
  if (chain)
    for (CallbackManagerGorv* m : m_chained) m->addCallbackHandler(handler, true);
  std::lock_guard<std::mutex> list(m_listMutex);
  for (const Handler& h : m_handlers)
    if (h.table == handler) return;
  m_handlers.push_back(Handler{m_nextSerial++, handler});
}

void CallbackManagerGorv::removeCallbackHandler(KvGorvCallbackPlainC* handler, bool chain) {
  if (!handler) return;
  Change change(*m_lock);
  if (chain)
    for (CallbackManagerGorv* m : m_chained) m->removeCallbackHandler(handler, true);
  std::lock_guard<std::mutex> list(m_listMutex);
  auto it = std::find_if(m_handlers.begin(), m_handlers.end(), [&](const Handler& h) { return h.table == handler; });
  if (it != m_handlers.end()) m_handlers.erase(it);
}

void CallbackManagerGorv::clearCallbackHandlers(bool chain) {
  Change change(*m_lock);
  if (chain)
    for (CallbackManagerGorv* m : m_chained) m->clearCallbackHandlers(true);
  std::lock_guard<std::mutex> list(m_listMutex);
  m_handlers.clear();
}

size_t CallbackManagerGorv::handlerCount() const {
  std::lock_guard<std::mutex> list(m_listMutex);
  return m_handlers.size();
}

// Walks the handlers by registration serial rather than by position, so a handler may add or
// remove handlers (itself included) while it is being called: the walk resumes after the last
// serial it delivered to and never touches a removed entry.
template <typename Call>
void CallbackManagerGorv::deliver(Call call) {
  ReadLockGuard guard(*m_lock);
  uint64_t last = 0;
  while (!m_muted.load()) {
    KvGorvCallbackPlainC* table;
    {
      std::lock_guard<std::mutex> list(m_listMutex);
      auto next =
          std::find_if(m_handlers.begin(), m_handlers.end(), [&](const Handler& h) { return h.serial > last; });
      if (next == m_handlers.end()) break;
      last = next->serial;
      table = next->table;
    }
    call(table);
  }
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
