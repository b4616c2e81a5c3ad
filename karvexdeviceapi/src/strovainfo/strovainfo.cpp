// Exports of strova64 and the library's load and unload hooks.
#include "strova/strovainfo.h"

#include <dlfcn.h>

#include <cstdlib>

#include "kvcommon/journaller.h"
#include "strova/strova.h"
#include "strovainfo/strovalibrary.h"

namespace {

// What the loader runs when the library is mapped and unmapped (at dlclose or process end).
__attribute__((constructor)) void onLoad() {
  try {
    strova::libraryLoaded();
  } catch (...) {
  }
}

__attribute__((destructor)) void onUnload() {
  try {
    strova::libraryUnloading();
  } catch (...) {
  }
}

}  // namespace

Strova* Strova_construct(int32_t wrapBits, int32_t syncBit, double sampleRate) {
  try {
    return new Strova(wrapBits, syncBit, sampleRate);
  } catch (...) {
    return nullptr;
  }
}

void Strova_destruct(Strova* strova) { delete strova; }

int32_t Strova_processBuffer(Strova* strova, const KvByteArray* payload, KvDataPacket* packet) {
  if (!strova || !payload || !packet) return 0;
  try {
    return strova->processBuffer(*payload, *packet) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int32_t Strova_processPacket(Strova* strova, KvDataPacket* packet) {
  if (!strova || !packet) return 0;
  try {
    return strova->processPacket(*packet) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

const char* svDefaultLogFileName() { return strova::kLogFileName; }

void svDllPath(KvString* out) {
  if (!out) return;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&svDllPath), &info) && info.dli_fname) {
    // The loader may report the name the library was opened under; the full path is wanted.
    if (char* full = realpath(info.dli_fname, nullptr)) {
      const int r = KvString_assignCharArray(out, full);
      std::free(full);
      if (r == KRV_OK) return;
    }
  }
  KvArray_destruct(out);
}

void svSetLogPath(const KvString* folder) {
  if (!folder) return;
  try {
    strova::setLogPath(*folder);
  } catch (...) {
  }
}

void svSetLogger(Journaller* logger) {
  try {
    strova::setLogger(logger);
  } catch (...) {
  }
}

void svSetThreadPoolInstance(ThreadPool* pool) {
  try {
    strova::setThreadPool(pool);
  } catch (...) {
  }
}

void svTerminate() {
  try {
    strova::terminate();
  } catch (...) {
  }
}

void svVersion(KvVersion* version) {
  if (!version) return;
  try {
    *version = KvVersion(2022, 1, 0, 345, 124107, KvString("built on 2023-06-13"));
  } catch (...) {
  }
}
