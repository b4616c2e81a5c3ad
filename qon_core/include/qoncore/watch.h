// The watch relation that decides object lifetimes in the optimisation framework.
//
// A watched object (a variable) is owned jointly by its watchers (cost functions, constraints,
// problems). Watchers hold plain pointers; the watched object goes when its last watcher does,
// and it may release all its watchers at once (see Variable::releaseAll). Nothing here locks:
// a problem with everything it watches is used by one thread at a time.
#pragma once

#include <cstddef>
#include <map>
#include <set>

namespace qoncore {

template <class T>
class Watcher;

/// The watched side: the set of watchers, ordered by address.
template <class T>
class Watched {
 public:
  typedef std::set<Watcher<T>*> WatcherSet;

  Watched() {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  virtual ~Watched() {}

  /// Told after w has left the watcher set. Returns true when the object has released itself
  /// (it is then gone and must not be touched); false leaves the decision to the caller, which
  /// destroys the object when no watcher remains.
  virtual bool detach(Watcher<T>* w) {
    (void)w;
    return false;
  }
  /// Told after w has joined the watcher set.
  virtual void attach(Watcher<T>* w) { (void)w; }

  const WatcherSet& watchers() const { return m_watchers; }

 protected:
  WatcherSet m_watchers;

  friend class Watcher<T>;
};

/// The watching side: the watched objects, ordered by address, each with this watcher's
/// position in that object's watcher set, and the key of the watcher's family.
template <class T>
class Watcher {
 public:
  typedef typename Watched<T>::WatcherSet::iterator Position;
  typedef std::map<T*, Position> WatchedMap;

  explicit Watcher(std::size_t familyKey) : m_familyKey(familyKey) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  /// Family bases release in their own destructors (so that the watched object still sees the
  /// family type); this catches any watcher outside the families.
  virtual ~Watcher() { releaseWatched(); }

  /// Told when a watched object releases its watchers. The object is still alive during the call
  /// and goes after its last watcher has been told; it is no longer in this watcher's map.
  virtual void released(T* object) { (void)object; }

  /// Links this watcher and the object; watching an object twice changes nothing.
  void watch(T* object);
  /// Lets go of one object; it is destroyed when this was its last watcher. False when this
  /// watcher does not watch it.
  bool unwatch(T* object);
  bool isWatching(const T* object) const { return m_watched.count(const_cast<T*>(object)) != 0; }

  const WatchedMap& watched() const { return m_watched; }
  std::size_t familyKey() const { return m_familyKey; }

 protected:
  /// Lets go of every watched object, in address order.
  void releaseWatched();

 private:
  static typename Watched<T>::WatcherSet& watcherSetOf(T* object) {
    return static_cast<Watched<T>*>(object)->m_watchers;
  }
  /// Drops the entry of an object that is releasing this watcher.
  void forget(T* object) { m_watched.erase(object); }

  WatchedMap m_watched;
  std::size_t m_familyKey;

#ifndef SWIG
  friend T;
#endif
};

template <class T>
void Watcher<T>::watch(T* object) {
  // Each step is undone when a later one fails, so a failed watch leaves no half link.
  typename WatchedMap::iterator entry = m_watched.find(object);
  const bool newEntry = entry == m_watched.end();
  typename Watched<T>::WatcherSet& set = watcherSetOf(object);
  if (newEntry) entry = m_watched.emplace(object, set.end()).first;
  try {
    const std::pair<Position, bool> slot = set.insert(this);
    try {
      object->attach(this);
    } catch (...) {
      if (slot.second) set.erase(slot.first);
      throw;
    }
    entry->second = slot.first;
  } catch (...) {
    if (newEntry) m_watched.erase(entry);
    throw;
  }
}

template <class T>
bool Watcher<T>::unwatch(T* object) {
  typename WatchedMap::iterator entry = m_watched.find(object);
  if (entry == m_watched.end()) return false;
  typename Watched<T>::WatcherSet& set = watcherSetOf(object);
  set.erase(entry->second);
  m_watched.erase(entry);
  if (!object->detach(this) && set.empty()) delete object;
  return true;
}

template <class T>
void Watcher<T>::releaseWatched() {
  // Walk a private copy: the cascade a detach starts must not see a map being walked.
  WatchedMap entries;
  entries.swap(m_watched);
  for (typename WatchedMap::iterator it = entries.begin(); it != entries.end(); ++it) {
    T* object = it->first;
    typename Watched<T>::WatcherSet& set = watcherSetOf(object);
    set.erase(it->second);
    if (!object->detach(this) && set.empty()) delete object;
  }
}

}  // namespace qoncore
