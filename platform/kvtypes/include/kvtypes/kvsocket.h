// Network sockets of the type library: one pointer to state the library holds.
#pragma once

#include <new>

#include "kvtypes/kvdefs.h"

struct KvSocket;

/// Storage for one KvSocket object; null when none is left.
KVTYPES_API void* KvSocket_allocate(void);
KVTYPES_API void KvSocket_free(void* block);
KVTYPES_API int KvSocket_create(KvSocket* s, int ipProtocol, int networkLayerProtocol);
KVTYPES_API void KvSocket_destruct(KvSocket* s);

struct KvSocket {
  void* m_state;

  KvSocket(int ipProtocol = 6, int networkLayerProtocol = 4) : m_state(nullptr) {
    KvSocket_create(this, ipProtocol, networkLayerProtocol);
  }
  KvSocket(const KvSocket&) = delete;
  KvSocket& operator=(const KvSocket&) = delete;
  ~KvSocket() { KvSocket_destruct(this); }

  // The library keeps sockets in its own storage.
  static void* operator new(size_t) {
    void* block = KvSocket_allocate();
    if (!block) throw std::bad_alloc();
    return block;
  }
  static void operator delete(void* block) { KvSocket_free(block); }
};
