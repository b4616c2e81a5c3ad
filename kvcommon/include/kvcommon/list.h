// Growable arrays of trivially copyable items: karvex::List and its release hook.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

#include "kvcommon/kvexception.h"
#include "kvtypes/kvalloc.h"

namespace karvex {

/// Called once when the list that holds it is destroyed (while enabled).
struct ListReleaseHook {
  void* userData;
  void (*callback)(void* userData);
  bool enabled;
};

/// Items live in one C-runtime block and move as raw bytes (memcpy, realloc), which is why T must
/// be trivially copyable. A list built over caller storage neither grows nor frees it.
template <typename T>
class List {
  static_assert(std::is_trivially_copyable<T>::value, "List items are moved as raw bytes");

 public:
  static const size_t defaultCapacity = 16;

  List() : List(defaultCapacity) {}
  explicit List(size_t capacity) : m_items(nullptr), m_capacity(0), m_count(0), m_hook(nullptr), m_ownsItems(true) {
    m_capacity = capacity ? capacity : 1;
    m_items = allocateItems(m_capacity);
  }
  List(const List& other) : m_items(nullptr), m_capacity(0), m_count(0), m_hook(nullptr), m_ownsItems(true) {
    m_capacity = other.m_capacity ? other.m_capacity : 1;
    m_items = allocateItems(m_capacity);
    copyItemsFrom(other);
  }
  /// A list over caller storage: count of capacity items are in use; nothing is ever freed.
  List(T* storage, size_t capacity, size_t count)
      : m_items(storage), m_capacity(capacity), m_count(count <= capacity ? count : capacity),
        m_hook(nullptr), m_ownsItems(false) {}
  List& operator=(const List& other) {
    if (this != &other) {
      m_count = 0;
      if (m_capacity < other.m_count) reserve(other.m_count);
      copyItemsFrom(other);
    }
    return *this;
  }
  virtual ~List() {
    if (m_hook) {
      if (m_hook->enabled && m_hook->callback) m_hook->callback(m_hook->userData);
      delete m_hook;
    }
    if (m_ownsItems) KvTypes_free(m_items);
  }

  size_t count() const { return m_count; }
  size_t capacity() const { return m_capacity; }
  bool isEmpty() const { return m_count == 0; }
  bool ownsItems() const { return m_ownsItems; }
  T* data() { return m_items; }
  const T* data() const { return m_items; }
  T* begin() { return m_items; }
  T* end() { return m_items + m_count; }
  const T* begin() const { return m_items; }
  const T* end() const { return m_items + m_count; }

  /// The item at index; an index past the end gives the last item.
  T& get(size_t index) {
    if (m_count == 0) throw KvException(KRV_INVALIDPARAM, "List.get: list is empty");
    return m_items[index < m_count ? index : m_count - 1];
  }
  const T& get(size_t index) const { return const_cast<List*>(this)->get(index); }

  /// Sets the capacity to n, but never below the count (and never 0).
  void reserve(size_t n) {
    if (n == m_capacity) return;
    size_t capacity = n < m_count ? m_count : n;
    if (capacity == 0) capacity = 1;
    reallocateItems(capacity);
  }

  void append(const T& item) {
    if (m_count == m_capacity) {
      size_t capacity = m_capacity + m_capacity / 2 + 1;
      if (capacity < m_count) capacity = m_count;
      // item may lie inside this list: keep a copy across the reallocation.
      const T saved = item;
      reallocateItems(capacity);
      m_items[m_count++] = saved;
      return;
    }
    m_items[m_count++] = item;
  }

  /// Forgets the items (keeps the storage).
  void clear() { m_count = 0; }

  /// For lists of owned pointers: deletes every non-null item and empties the list.
  void deleteAll() {
    static_assert(std::is_pointer<T>::value, "deleteAll needs a list of pointers");
    for (size_t i = 0; i < m_count; ++i) delete m_items[i];
    m_count = 0;
  }

  /// Installs (replacing any previous one) the callback run when the list is destroyed.
  void setReleaseHook(void (*callback)(void*), void* userData) {
    ListReleaseHook* hook = new ListReleaseHook{userData, callback, true};
    delete m_hook;
    m_hook = hook;
  }
  void enableReleaseHook(bool enabled) {
    if (m_hook) m_hook->enabled = enabled;
  }

 protected:
  /// Assignment for derived lists whose items need their own copy rule.
  void prepareAssign(size_t sourceCount) {
    m_count = 0;
    if (m_capacity < sourceCount) reserve(sourceCount);
  }
  void setCount(size_t count) { m_count = count; }

 private:
  static T* allocateItems(size_t capacity) {
    if (capacity > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    T* items = static_cast<T*>(KvTypes_allocate(capacity * sizeof(T)));
    if (!items) throw std::bad_alloc();
    return items;
  }
  // On failure the list keeps its items and capacity.
  void reallocateItems(size_t capacity) {
    if (!m_ownsItems) throw std::bad_alloc();
    if (capacity > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    T* items = static_cast<T*>(KvTypes_reallocate(m_items, capacity * sizeof(T)));
    if (!items) throw std::bad_alloc();
    m_items = items;
    m_capacity = capacity;
  }
  void copyItemsFrom(const List& other) {
    if (other.m_count) std::memcpy(static_cast<void*>(m_items), other.m_items, other.m_count * sizeof(T));
    m_count = other.m_count;
  }

  T* m_items;
  size_t m_capacity;
  size_t m_count;
  ListReleaseHook* m_hook;
  bool m_ownsItems;
};

}  // namespace karvex
