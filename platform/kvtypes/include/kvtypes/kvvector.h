// Vectors of doubles: the record (data, size, flags) and its functions.
#pragma once

#include <new>

#include "kvtypes/kvdefs.h"

struct KvVector;

/// Allocates owned storage of size doubles, copied from data or zero-filled when data is null.
KVTYPES_API int KvVector_construct(KvVector* v, KvSize size, const KvReal* data);
/// Makes v hold size values (from data, or zeros); reuses storage that fits.
KVTYPES_API int KvVector_assign(KvVector* v, KvSize size, const KvReal* data);
/// The target takes the source's size and values.
KVTYPES_API int KvVector_copy(KvVector* target, const KvVector* source);
KVTYPES_API void KvVector_setZero(KvVector* v);
KVTYPES_API void KvVector_swap(KvVector* a, KvVector* b);
KVTYPES_API KvReal KvVector_dotProduct(const KvVector* a, const KvVector* b);
KVTYPES_API KvReal KvVector_cartesianLength(const KvVector* v);
/// Non-zero when both have the same size and values.
KVTYPES_API int KvVector_equal(const KvVector* a, const KvVector* b);
KVTYPES_API void KvVector_destruct(KvVector* v);

struct KvVector {
  KvReal* m_data;
  KvSize m_size;
  KvDataFlags m_flags;

  KvVector() : m_data(nullptr), m_size(0), m_flags(0) {}
  explicit KvVector(KvSize size, const KvReal* data = nullptr) : m_data(nullptr), m_size(0), m_flags(0) {
    if (size != 0) {
      KvVector_construct(this, size, data);
      if (!m_data) throw std::bad_alloc();
    }
  }
  /// A view over caller storage: nothing is allocated, and nothing is freed unless flags say so.
  KvVector(KvReal* data, KvSize size, KvDataFlags flags) : m_data(data), m_size(size), m_flags(flags) {}
  /// Segment view of size values of source starting at offset.
  KvVector(KvSize size, const KvVector& source, KvSize offset)
      : m_data(source.m_data + offset), m_size(size), m_flags(0) {}
  KvVector(const KvVector& other) : m_data(nullptr), m_size(0), m_flags(0) {
    KvVector_copy(this, &other);
    if (other.m_size != 0 && !m_data) throw std::bad_alloc();
  }
  KvVector& operator=(const KvVector& other) {
    if (this != &other) {
      KvVector_copy(this, &other);
      if (other.m_size != 0 && !m_data) throw std::bad_alloc();
    }
    return *this;
  }
  ~KvVector() { KvVector_destruct(this); }

  KvSize size() const { return m_size; }
  KvReal* data() { return m_data; }
  const KvReal* data() const { return m_data; }
  KvReal& operator[](KvSize i) { return m_data[i]; }
  const KvReal& operator[](KvSize i) const { return m_data[i]; }
  void copyFrom(const KvReal* values) {
    if (m_data && values && m_size) {
      for (KvSize i = 0; i < m_size; ++i) m_data[i] = values[i];
    }
  }
};

/// A vector of three values over its own storage; copies never share storage.
struct KvVector3 : public KvVector {
  KvReal m_storage[3];

  KvVector3() : KvVector(m_storage, 3, KVDF_FixedSize), m_storage{0.0, 0.0, 0.0} {}
  KvVector3(KvReal x, KvReal y, KvReal z) : KvVector(m_storage, 3, KVDF_FixedSize), m_storage{x, y, z} {}
  KvVector3(const KvVector3& other) : KvVector(m_storage, 3, KVDF_FixedSize) {
    m_storage[0] = other.m_data[0];
    m_storage[1] = other.m_data[1];
    m_storage[2] = other.m_data[2];
  }
  KvVector3& operator=(const KvVector3& other) {
    if (this != &other) {
      m_storage[0] = other.m_data[0];
      m_storage[1] = other.m_data[1];
      m_storage[2] = other.m_data[2];
    }
    return *this;
  }
};
