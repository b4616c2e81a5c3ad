// Basic definitions of the type library: sizes, flags, result codes and the export macro.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef KVTYPES_API
#define KVTYPES_API extern "C" __attribute__((visibility("default")))
#endif

typedef size_t KvSize;
typedef double KvReal;
typedef uint64_t KvDataFlags;

/// "No index" / "everything" marker for sizes and indices.
static const KvSize KvSize_npos = static_cast<KvSize>(-1);

/// Ownership and state bits of array, matrix and vector records.
enum KvDataFlag : int {
  KVDF_Managed = 1,    ///< the record owns its storage and may reallocate it
  KVDF_FixedSize = 2,  ///< storage is part of the object; the size never changes
  KVDF_Empty = 4,      ///< the record holds no items
  KVDF_BadAlloc = 8    ///< the last allocation for this record failed
};

/// Result codes shared by the type library, the device API and the libraries' interfaces.
enum KvResultValue : int {
  KRV_OK = 0,
  KRV_NOBUS = 1,
  KRV_INVALIDPARAM = 33,
  KRV_ERROR = 256,
  KRV_NOPORTOPEN = 257,
  KRV_TIMEOUT = 258,
  KRV_TIMEOUTNODATA = 259,
  KRV_OUTOFMEMORY = 261,
  KRV_UNEXPECTEDMSG = 263,
  KRV_INVALIDOPERATION = 267,
  KRV_NODATA = 272,
  KRV_NULLPTR = 274,
  KRV_NOFILEOPEN = 287,
  KRV_NOTFOUND = 288,
  KRV_UNSUPPORTED = 303,
  KRV_MEASUREMENTFAILED = 305,
  KRV_GOTOCONFIGFAILED = 314
};
