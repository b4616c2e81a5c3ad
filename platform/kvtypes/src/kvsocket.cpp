#include "kvtypes/kvsocket.h"

#include "kvtypes/kvalloc.h"

namespace {
// The stand-in talks to no network: a socket's state is its two protocol numbers.
struct SocketState {
  int ipProtocol;
  int networkLayerProtocol;
};
}  // namespace

void* KvSocket_allocate(void) { return KvTypes_allocate(sizeof(KvSocket)); }

void KvSocket_free(void* block) { KvTypes_free(block); }

int KvSocket_create(KvSocket* s, int ipProtocol, int networkLayerProtocol) {
  if (!s) return KRV_NULLPTR;
  auto* state = static_cast<SocketState*>(KvTypes_allocate(sizeof(SocketState)));
  if (!state) return KRV_OUTOFMEMORY;
  state->ipProtocol = ipProtocol;
  state->networkLayerProtocol = networkLayerProtocol;
  s->m_state = state;
  return KRV_OK;
}

void KvSocket_destruct(KvSocket* s) {
  if (!s) return;
  KvTypes_free(s->m_state);
  s->m_state = nullptr;
}
