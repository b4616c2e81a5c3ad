// Dynamic arrays of the type library: the C record, its functions and the typed C++ template.
#pragma once

#include <cstring>
#include <new>

#include "kvtypes/kvdefs.h"

/// Describes one element type of an array. The item size comes first; the hooks may be null for
/// plain bytes (zero-filled on construction, copied with memcpy, nothing to destroy, memcmp).
struct KvArrayDescriptor {
  KvSize itemSize;
  void (*initItem)(void* item);
  void (*copyItem)(void* target, const void* source);  ///< target is raw storage
  void (*destructItem)(void* item);
  int (*equalItems)(const void* a, const void* b);  ///< non-zero when equal
  const char* name;
};

struct KvArray;

KVTYPES_API int KvArray_construct(KvArray* a, const KvArrayDescriptor* d, KvSize count, const void* items);
KVTYPES_API int KvArray_copyConstruct(KvArray* a, const KvArray* source);
KVTYPES_API int KvArray_copy(KvArray* a, const KvArray* source);
KVTYPES_API int KvArray_assign(KvArray* a, KvSize count, const void* items);
KVTYPES_API int KvArray_append(KvArray* a, const KvArray* other);
KVTYPES_API int KvArray_appendItems(KvArray* a, KvSize count, const void* items);
/// index KvSize_npos (or any index past the end) appends.
KVTYPES_API int KvArray_insert(KvArray* a, KvSize index, KvSize count, const void* items);
KVTYPES_API int KvArray_erase(KvArray* a, KvSize index, KvSize count);
KVTYPES_API int KvArray_reserve(KvArray* a, KvSize count);
KVTYPES_API int KvArray_resize(KvArray* a, KvSize count);
KVTYPES_API KvSize KvArray_find(const KvArray* a, const void* item);
KVTYPES_API void* KvArray_at(const KvArray* a, KvSize index);
KVTYPES_API void KvArray_swap(KvArray* a, KvArray* b);
/// Frees owned storage and empties the record; safe to call again on the emptied record.
KVTYPES_API void KvArray_destruct(KvArray* a);

/// The array record. The C++ members are inline conveniences over the functions above.
struct KvArray {
  void* m_data;
  KvSize m_size;
  KvSize m_reserved;
  KvDataFlags m_flags;
  const KvArrayDescriptor* m_descriptor;

  KvArray() : m_data(nullptr), m_size(0), m_reserved(0), m_flags(0), m_descriptor(nullptr) {}
  KvArray(const KvArrayDescriptor* d, KvSize count, const void* src)
      : m_data(nullptr), m_size(0), m_reserved(0), m_flags(0), m_descriptor(nullptr) {
    KvArray_construct(this, d, count, src);
    if (count > 0 && !m_data) throw std::bad_alloc();
  }
  KvArray(const KvArray& other)
      : m_data(nullptr), m_size(0), m_reserved(0), m_flags(0), m_descriptor(nullptr) {
    KvArray_copyConstruct(this, &other);
    if (other.m_size > 0 && !m_data) throw std::bad_alloc();
  }
  KvArray& operator=(const KvArray& other) {
    if (this != &other) {
      KvArray_copy(this, &other);
      if (other.m_size > 0 && !m_data) throw std::bad_alloc();
    }
    return *this;
  }
  ~KvArray() { KvArray_destruct(this); }

  KvSize size() const { return m_size; }
  bool empty() const { return m_size == 0; }
};

KVTYPES_API const KvArrayDescriptor g_kvByteArrayDescriptor;
KVTYPES_API const KvArrayDescriptor g_kvIntArrayDescriptor;
KVTYPES_API const KvArrayDescriptor g_kvInt64ArrayDescriptor;
KVTYPES_API const KvArrayDescriptor g_kvStringDescriptor;
KVTYPES_API const KvArrayDescriptor g_kvStringArrayDescriptor;
KVTYPES_API const KvArrayDescriptor g_kvQuaternionArrayDescriptor;
KVTYPES_API const KvArrayDescriptor g_kvDeviceIdArrayDescriptor;

/// Typed array over one descriptor. Derived is the typed array class that operations return.
template <typename T, const KvArrayDescriptor* Descriptor, typename Derived>
class KvArrayImpl : public KvArray {
 public:
  typedef T value_type;

  KvArrayImpl() { KvArray_construct(this, Descriptor, 0, nullptr); }
  explicit KvArrayImpl(KvSize count, const T* src = nullptr) {
    KvArray_construct(this, Descriptor, count, src);
    if (count > 0 && !m_data) throw std::bad_alloc();
  }
  /// A view over caller storage: nothing is allocated or copied.
  KvArrayImpl(T* ref, KvSize count, KvDataFlags flags) {
    m_data = ref;
    m_size = m_reserved = count;
    m_flags = flags;
    m_descriptor = Descriptor;
  }
  KvArrayImpl(const KvArrayImpl& other) : KvArray() {
    KvArray_copyConstruct(this, &other);
    if (other.m_size > 0 && !m_data) throw std::bad_alloc();
  }
  KvArrayImpl& operator=(const KvArrayImpl& other) {
    KvArray::operator=(other);
    return *this;
  }
  ~KvArrayImpl() { KvArray_destruct(this); }

  static const KvArrayDescriptor* descriptor() { return Descriptor; }

  T* data() { return static_cast<T*>(m_data); }
  const T* data() const { return static_cast<const T*>(m_data); }
  T& operator[](KvSize i) { return data()[i]; }
  const T& operator[](KvSize i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + m_size; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + m_size; }

  void append(const KvArrayImpl& other) {
    KvArray_append(this, &other);
    if (other.m_size > 0 && !m_data) throw std::bad_alloc();
  }
  void push_back(const T& item) {
    KvArray_appendItems(this, 1, &item);
    if (!m_data) throw std::bad_alloc();
  }
  void insert(const T& item, KvSize index) {
    KvArray_insert(this, index, 1, &item);
    if (!m_data) throw std::bad_alloc();
  }
  void erase(KvSize index, KvSize count = 1) { KvArray_erase(this, index, count); }
  void setSize(KvSize count) {
    if (count == m_size) return;
    KvArray_assign(this, count, nullptr);
    if (count > 0 && !m_data) throw std::bad_alloc();
  }
  void reserve(KvSize count) {
    KvArray_reserve(this, count);
    if (count > 0 && !m_data) throw std::bad_alloc();
  }
  void clear() { KvArray_assign(this, 0, nullptr); }
  void swap(KvSize a, KvSize b) {
    // A text's terminator is not an item that moves.
    KvSize n = m_size;
    if (Descriptor == &g_kvStringDescriptor && n && static_cast<const char*>(m_data)[n - 1] == 0) --n;
    if (a >= n || b >= n || a == b) return;
    // Items are exchanged as bytes: the array, not T, manages what an item owns.
    unsigned char tmp[sizeof(T)];
    unsigned char* p = static_cast<unsigned char*>(m_data);
    std::memcpy(tmp, p + a * sizeof(T), sizeof(T));
    std::memcpy(p + a * sizeof(T), p + b * sizeof(T), sizeof(T));
    std::memcpy(p + b * sizeof(T), tmp, sizeof(T));
  }
  KvSize find(const T& item) const { return KvArray_find(this, &item); }
};

// The basic instances live in their own header so that a wrapper generator can instantiate the
// template between the two.
#include "kvtypes/kvbasicarrays.h"
