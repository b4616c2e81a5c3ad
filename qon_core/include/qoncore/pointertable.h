// Sets and maps keyed by object pointers and ordered by address, kept in flat arrays.
//
// The watch relation links every variable with the objects that use it, so a problem of n
// variables holds a few such sets per variable; as trees they cost an allocation per entry and
// a pointer chase per step. Here a table keeps its first N entries inside the object, so the
// small ones (the watchers of most variables, the variables of a cost function) allocate
// nothing, and stay sorted by shifting. Large ones stay cheap in the orders the framework
// produces:
// - insertNew (the caller knows the key is absent, from the other side of a link) appends: in
//   order it extends the sorted part, out of order it joins an unsorted tail. Objects allocated
//   one after the other rarely arrive in address order once the heap has been reused.
// - The tail is sorted and merged in when the table is next searched or walked, once per
//   build rather than once per insert (a short tail is only scanned).
// - An erased entry of a large table stays in place, marked (the lowest address bit, free in
//   any object pointer), until marks outnumber live entries, so that a teardown erasing from
//   the front does not shift the array at every step.
// Searching and walking put the table in order, which a const table does too (the counters are
// mutable); like the framework's other objects, a table is used by one thread at a time. Any
// insert or erase invalidates iterators.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace qoncore {
namespace detail {

struct NoValue {};

template <class K, class V, unsigned N>
class PointerTable {
 public:
  struct Entry {
    K* first;
    [[no_unique_address]] V second;
  };
  static constexpr bool kIsSet = std::is_same<V, NoValue>::value;
  static_assert(std::is_trivially_copyable<V>::value, "entries move as bytes");

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = typename std::conditional<kIsSet, K*, Entry>::type;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = typename std::conditional<kIsSet, K*, const Entry&>::type;

    const_iterator() = default;
    reference operator*() const {
      if constexpr (kIsSet)
        return m_at->first;
      else
        return *m_at;
    }
    const Entry* operator->() const { return m_at; }
    const_iterator& operator++() {
      ++m_at;
      skipMarked();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& o) const { return m_at == o.m_at; }
    bool operator!=(const const_iterator& o) const { return m_at != o.m_at; }

   private:
    friend class PointerTable;
    const_iterator(const Entry* at, const Entry* end) : m_at(at), m_end(end) { skipMarked(); }
    void skipMarked() {
      while (m_at != m_end && isMarked(*m_at)) ++m_at;
    }
    const Entry* m_at = nullptr;
    const Entry* m_end = nullptr;
  };
  typedef const_iterator iterator;
  typedef std::size_t size_type;

  PointerTable() noexcept : m_data(m_inline), m_size(0), m_sorted(0), m_marked(0), m_capacity(N) {}
  ~PointerTable() { releaseStorage(); }
  PointerTable(PointerTable&& other) noexcept : PointerTable() { takeFrom(other); }
  PointerTable& operator=(PointerTable&& other) noexcept {
    if (this != &other) {
      releaseStorage();
      takeFrom(other);
    }
    return *this;
  }
  PointerTable(const PointerTable& other) : PointerTable() {
    const std::size_t n = other.size();
    if (n > N) grow(n);
    for (const_iterator it = other.begin(); it != other.end(); ++it) m_data[m_size++] = *it.operator->();
    m_sorted = m_size;
  }
  PointerTable& operator=(const PointerTable& other) {
    if (this != &other) {
      PointerTable copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  void swap(PointerTable& other) noexcept {
    PointerTable held(std::move(other));
    other = std::move(*this);
    *this = std::move(held);
  }

  /// Walks in address order. (Both ends put the table in order, whichever is taken first.)
  const_iterator begin() const {
    normalize();
    return const_iterator(m_data, m_data + m_size);
  }
  const_iterator end() const {
    normalize();
    return const_iterator(m_data + m_size, m_data + m_size);
  }
  std::size_t size() const { return m_size - m_marked; }
  bool empty() const { return size() == 0; }

  bool contains(const K* key) const { return findEntry(key) != nullptr; }
  std::size_t count(const K* key) const { return contains(key) ? 1 : 0; }
  /// The value of a key, or null.
  const V* find(const K* key) const {
    const Entry* e = findEntry(key);
    return e ? &e->second : nullptr;
  }
  V* find(const K* key) { return const_cast<V*>(static_cast<const PointerTable*>(this)->find(key)); }

  /// Adds the key unless it is there; the bool tells which. Throws only std::bad_alloc, and then
  /// changes nothing.
  std::pair<V*, bool> insert(K* key, const V& value = V()) {
    if (Entry* e = const_cast<Entry*>(findEntry(key))) return {&e->second, false};
    // A marked slot of the same key comes back to life (the table is in order after the search).
    const std::size_t pos = lowerBound(bits(key));
    if (pos < m_size && keyOf(m_data[pos]) == bits(key)) {
      m_data[pos] = Entry{key, value};
      --m_marked;
      return {&m_data[pos].second, true};
    }
    return {insertNew(key, value), true};
  }

  /// Adds a key that the caller knows is absent (from the other side of a link, say) without
  /// searching for it. Throws only std::bad_alloc, and then changes nothing.
  V* insertNew(K* key, const V& value = V()) {
    static_assert(alignof(K) >= 2, "the lowest address bit marks erased entries");
    if (m_size == m_capacity) grow(static_cast<std::size_t>(m_size) + 1);
    const std::uintptr_t k = bits(key);
    if (m_sorted == m_size) {
      if (m_size == 0 || keyOf(m_data[m_size - 1]) < k) {
        m_data[m_size] = Entry{key, value};
        ++m_sorted;
        return &m_data[m_size++].second;
      }
      if (m_size < kShiftLimit) {
        const std::size_t pos = lowerBound(k);
        std::memmove(static_cast<void*>(m_data + pos + 1), m_data + pos, (m_size - pos) * sizeof(Entry));
        m_data[pos] = Entry{key, value};
        ++m_sorted;
        ++m_size;
        return &m_data[pos].second;
      }
    }
    m_data[m_size] = Entry{key, value};
    return &m_data[m_size++].second;
  }

  /// Removes the key; false when it is not there. Never throws.
  bool erase(const K* key) noexcept {
    const std::uintptr_t k = bits(key);
    if (m_sorted != m_size) {
      if (m_size - m_sorted <= kScanLimit) {
        for (std::size_t i = m_sorted; i < m_size; ++i)
          if (keyOf(m_data[i]) == k) {
            m_data[i] = m_data[--m_size];
            return true;
          }
      } else {
        normalize();
      }
    }
    const std::size_t pos = lowerBound(k);
    if (pos >= m_sorted || keyOf(m_data[pos]) != k || isMarked(m_data[pos])) return false;
    if (m_size <= kShiftLimit) {
      std::memmove(static_cast<void*>(m_data + pos), m_data + pos + 1, (m_size - pos - 1) * sizeof(Entry));
      --m_size;
      --m_sorted;
    } else {
      m_data[pos].first = reinterpret_cast<K*>(k | kMark);
      if (2 * ++m_marked > m_size) compact();
    }
    return true;
  }

  void clear() noexcept { m_size = m_sorted = m_marked = 0; }

 private:
  // Tables up to this size shift their entries on insert and erase instead of marking.
  static constexpr std::size_t kShiftLimit = 64;
  // An unsorted tail up to this length is scanned instead of merged.
  static constexpr std::size_t kScanLimit = 8;
  static constexpr std::uintptr_t kMark = 1;

  static std::uintptr_t bits(const K* key) { return reinterpret_cast<std::uintptr_t>(key); }
  static std::uintptr_t keyOf(const Entry& e) { return bits(e.first) & ~kMark; }
  static bool isMarked(const Entry& e) { return (bits(e.first) & kMark) != 0; }
  struct KeyLess {
    bool operator()(const Entry& a, const Entry& b) const { return keyOf(a) < keyOf(b); }
  };

  // First slot of the sorted part whose key is not below k.
  std::size_t lowerBound(std::uintptr_t k) const {
    if (m_sorted <= 8) {
      std::size_t i = 0;
      while (i < m_sorted && keyOf(m_data[i]) < k) ++i;
      return i;
    }
    const Entry* first = std::lower_bound(m_data, m_data + m_sorted, k,
                                          [](const Entry& e, std::uintptr_t key) { return keyOf(e) < key; });
    return static_cast<std::size_t>(first - m_data);
  }
  const Entry* findEntry(const K* key) const {
    const std::uintptr_t k = bits(key);
    if (m_sorted != m_size) {
      if (m_size - m_sorted <= kScanLimit) {
        for (std::size_t i = m_sorted; i < m_size; ++i)
          if (keyOf(m_data[i]) == k) return m_data + i;
      } else {
        normalize();
      }
    }
    const std::size_t pos = lowerBound(k);
    if (pos < m_sorted && keyOf(m_data[pos]) == k && !isMarked(m_data[pos])) return m_data + pos;
    return nullptr;
  }

  // Sorts the tail in and drops the marks. In place; never throws (the merge falls back to its
  // slower form when it gets no scratch memory).
  void normalize() const noexcept {
    if (m_sorted == m_size && m_marked == 0) return;
    if (m_marked != 0) compact();
    if (m_sorted != m_size) {
      Entry* middle = m_data + m_sorted;
      Entry* last = m_data + m_size;
      std::sort(middle, last, KeyLess());
      if (m_sorted != 0 && KeyLess()(*middle, middle[-1])) std::inplace_merge(m_data, middle, last, KeyLess());
      m_sorted = m_size;
    }
  }
  // Drops the marked slots, keeping the order of the rest.
  void compact() const noexcept {
    std::size_t out = 0;
    for (std::size_t i = 0; i < m_sorted; ++i)
      if (!isMarked(m_data[i])) m_data[out++] = m_data[i];
    const std::size_t tail = m_size - m_sorted;
    if (tail) std::memmove(static_cast<void*>(m_data + out), m_data + m_sorted, tail * sizeof(Entry));
    m_sorted = static_cast<uint32_t>(out);
    m_size = static_cast<uint32_t>(out + tail);
    m_marked = 0;
  }

  bool onHeap() const { return m_data != m_inline; }
  void releaseStorage() noexcept {
    if (onHeap()) ::operator delete(m_data);
    m_data = m_inline;
    m_size = m_sorted = m_marked = 0;
    m_capacity = N;
  }
  // Room for at least n slots; the entries keep their places. Throws before changing anything.
  void grow(std::size_t n) {
    if (n > UINT32_MAX) throw std::bad_alloc();
    std::size_t capacity = std::max<std::size_t>({n, 2 * static_cast<std::size_t>(m_capacity), 4});
    if (capacity > UINT32_MAX) capacity = UINT32_MAX;
    Entry* data = static_cast<Entry*>(::operator new(capacity * sizeof(Entry)));
    if (m_size) std::memcpy(static_cast<void*>(data), m_data, m_size * sizeof(Entry));
    if (onHeap()) ::operator delete(m_data);
    m_data = data;
    m_capacity = static_cast<uint32_t>(capacity);
  }
  void takeFrom(PointerTable& other) noexcept {
    if (other.onHeap()) {
      m_data = other.m_data;
      m_capacity = other.m_capacity;
    } else {
      m_data = m_inline;
      m_capacity = N;
      if (other.m_size) std::memcpy(static_cast<void*>(m_data), other.m_data, other.m_size * sizeof(Entry));
    }
    m_size = other.m_size;
    m_sorted = other.m_sorted;
    m_marked = other.m_marked;
    other.m_data = other.m_inline;
    other.m_size = other.m_sorted = other.m_marked = 0;
    other.m_capacity = N;
  }

  Entry m_inline[N == 0 ? 1 : N];
  Entry* m_data;
  mutable uint32_t m_size;    ///< slots in use, marked ones included
  mutable uint32_t m_sorted;  ///< slots [0, m_sorted) are in address order; the rest is not
  mutable uint32_t m_marked;  ///< marked (erased) slots, all in the sorted part
  uint32_t m_capacity;
};

}  // namespace detail

/// An address-ordered set of object pointers; the first N entries need no allocation.
template <class K, unsigned N = 0>
using PointerSet = detail::PointerTable<K, detail::NoValue, N>;

/// An address-ordered map from object pointers; iteration gives entries with first and second.
template <class K, class V, unsigned N = 0>
using PointerMap = detail::PointerTable<K, V, N>;

/// Pointers kept in address order in a plain vector, rebuilt as a whole: append them in any
/// order, then finish(). For the index caches of a problem, which are rebuilt at every stage.
template <class T>
class SortedPointers {
 public:
  typedef typename std::vector<T*>::const_iterator const_iterator;
  typedef const_iterator iterator;
  typedef std::size_t size_type;

  const_iterator begin() const { return m_items.begin(); }
  const_iterator end() const { return m_items.end(); }
  std::size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  T* front() const { return m_items.front(); }
  T* operator[](std::size_t i) const { return m_items[i]; }
  bool contains(const T* item) const {
    const_iterator at = std::lower_bound(m_items.begin(), m_items.end(), item, std::less<const T*>());
    return at != m_items.end() && *at == item;
  }
  std::size_t count(const T* item) const { return contains(item) ? 1 : 0; }
  const std::vector<T*>& items() const { return m_items; }

  void clear() noexcept { m_items.clear(); }
  /// Appends without keeping the order; finish() restores it. The caller appends each item once.
  void append(T* item) { m_items.push_back(item); }
  void finish() noexcept {
    const std::less<T*> less;
    if (std::is_sorted(m_items.begin(), m_items.end(), less)) return;
    const std::size_t n = m_items.size();
    if (n < 64) {
      std::sort(m_items.begin(), m_items.end(), less);
      return;
    }
    try {
      m_aside.resize(n);
    } catch (const std::bad_alloc&) {
      std::sort(m_items.begin(), m_items.end(), less);
      return;
    }
    // A byte-wise radix sort of the offsets from the lowest address: linear, and a problem's
    // objects usually span a few megabytes, so three or four passes. (The walk's order is far
    // from address order once the heap has holes, so a comparison sort pays its full price.)
    std::uintptr_t low = reinterpret_cast<std::uintptr_t>(m_items[0]), high = low;
    for (T* item : m_items) {
      const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(item);
      low = std::min(low, key);
      high = std::max(high, key);
    }
    const std::uintptr_t span = high - low;
    T** from = m_items.data();
    T** to = m_aside.data();
    for (unsigned shift = 0; shift < 8 * sizeof(std::uintptr_t) && (span >> shift) != 0; shift += 8) {
      std::size_t start[257] = {};
      for (std::size_t k = 0; k < n; ++k) ++start[((reinterpret_cast<std::uintptr_t>(from[k]) - low) >> shift & 255) + 1];
      for (int d = 0; d < 256; ++d) start[d + 1] += start[d];
      for (std::size_t k = 0; k < n; ++k)
        to[start[(reinterpret_cast<std::uintptr_t>(from[k]) - low) >> shift & 255]++] = from[k];
      std::swap(from, to);
    }
    if (from != m_items.data()) std::copy(from, from + n, m_items.data());
  }

 private:
  std::vector<T*> m_items;
  std::vector<T*> m_aside;  ///< scratch of finish(), kept for the next rebuild
};

}  // namespace qoncore
