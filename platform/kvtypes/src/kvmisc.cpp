// Time, threads, files and device ids.
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "kvtypes/kvdeviceid.h"
#include "kvtypes/kvfile.h"
#include "kvtypes/kvtime.h"

void KvTimeStamp_now(KvTimeStamp* out) {
  if (out) out->m_msTime = KvTimeStamp_nowMs();
}

int64_t KvTimeStamp_nowMs(void) {
  using namespace std::chrono;
  // This is wall-clock time, which can jump when the system clock is adjusted, so a difference of
  // two stamps may not equal the time elapsed.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void KvTime_msleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void kvNameThisThread(const char* name) {
  if (!name) return;
  char shortName[16];  // Linux keeps 15 characters and the terminator
  std::strncpy(shortName, name, sizeof(shortName) - 1);
  // strncpy adds no terminator when the name fills the 15 characters. Shortening matters because
  // pthread_setname_np rejects a longer name instead of cutting it.
  shortName[sizeof(shortName) - 1] = 0;
  pthread_setname_np(pthread_self(), shortName);
}

int KvFile_createText(KvFile* f, const char* path, int overwrite) {
  if (!f || !path) return KRV_NULLPTR;
  // The x in the mode makes fopen fail if the file already exists, so existing contents survive
  // unless overwrite is set.
  return KvFile_reopen(f, path, overwrite ? "w" : "wx");
}

int KvFile_reopen(KvFile* f, const char* path, const char* mode) {
  if (!f || !path || !mode) return KRV_NULLPTR;
  // The old file is closed first, so it is gone even when the new path cannot be opened.
  KvFile_close(f);
  f->m_handle = std::fopen(path, mode);
  return f->m_handle ? KRV_OK : KRV_NOFILEOPEN;
}

// Returns a result code, not a truth value: KRV_OK means open.
int KvFile_isOpen(const KvFile* f) { return f && f->m_handle ? KRV_OK : KRV_NOFILEOPEN; }

KvSize KvFile_write(KvFile* f, const void* data, KvSize itemSize, KvSize count) {
  if (!f || !f->m_handle || !data) return 0;
  return std::fwrite(data, itemSize, count, f->m_handle);
}

int KvFile_puts(KvFile* f, const char* text) {
  if (!f || !f->m_handle) return KRV_NOFILEOPEN;
  if (!text) return KRV_NULLPTR;
  return std::fputs(text, f->m_handle) >= 0 ? KRV_OK : KRV_ERROR;
}

int KvFile_flush(KvFile* f) {
  if (!f || !f->m_handle) return KRV_NOFILEOPEN;
  return std::fflush(f->m_handle) == 0 ? KRV_OK : KRV_ERROR;
}

int KvFile_close(KvFile* f) {
  if (!f || !f->m_handle) return KRV_NOFILEOPEN;
  const int r = std::fclose(f->m_handle);
  // The handle is unusable after fclose even if that reports an error, so it is cleared in both
  // cases.
  f->m_handle = nullptr;
  return r == 0 ? KRV_OK : KRV_ERROR;
}

FILE* KvFile_handle(const KvFile* f) { return f ? f->m_handle : nullptr; }

void KvFile_destruct(KvFile* f) { KvFile_close(f); }

int KvDeviceId_isLegacyDeviceId(const KvDeviceId* id) {
  // Legacy ids predate product codes: a 32-bit serial number and nothing else.
  return id && id->m_productCode[0] == 0 && (id->m_deviceId >> 32) == 0 ? 1 : 0;
}
