// Files: one C stream handle, null when closed.
#pragma once

#include <cstdio>

#include "kvtypes/kvdefs.h"

struct KvFile {
  FILE* m_handle;
  KvFile() : m_handle(nullptr) {}
};

/// Creates (truncates when overwrite is non-zero, else fails on an existing file) a text file.
KVTYPES_API int KvFile_createText(KvFile* f, const char* path, int overwrite);
/// Closes any open stream, then opens path with an fopen mode.
KVTYPES_API int KvFile_reopen(KvFile* f, const char* path, const char* mode);
/// KRV_OK when open, KRV_NOFILEOPEN otherwise.
KVTYPES_API int KvFile_isOpen(const KvFile* f);
/// Writes count items of itemSize bytes; returns the number of items written.
KVTYPES_API KvSize KvFile_write(KvFile* f, const void* data, KvSize itemSize, KvSize count);
KVTYPES_API int KvFile_puts(KvFile* f, const char* text);
KVTYPES_API int KvFile_flush(KvFile* f);
KVTYPES_API int KvFile_close(KvFile* f);
KVTYPES_API FILE* KvFile_handle(const KvFile* f);
KVTYPES_API void KvFile_destruct(KvFile* f);
