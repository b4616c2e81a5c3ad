// The watch relation that decides object lifetimes in the optimisation framework.
//
// A watched object (a variable) is owned jointly by its watchers (cost functions, constraints,
// problems). Watchers hold plain pointers; the watched object goes when its last watcher does,
// and it may release all its watchers at once (see Variable::releaseAll). Nothing here locks:
// a problem with everything it watches is used by one thread at a time.
#pragma once

#include <cstddef>

#include "qoncore/pointertable.h"

namespace qoncore {

template <class T>
class Watcher;

/// The watched side: the set of watchers, ordered by address.
template <class T>
class Watched {
 public:
  /// Most variables have a problem and one or two cost functions as watchers.
  typedef PointerSet<Watcher<T>, 3> WatcherSet;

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
  /// True while Watcher::watch calls attach for a link that did not exist: the watcher is then
  /// in no set of this object yet, so attach can skip the search.
  bool m_newLink = false;

  friend class Watcher<T>;
};

/// The watching side: the watched objects, ordered by address, and the key of the watcher's
/// family. (Each link is found by address on both sides, so no position is kept.)
template <class T>
class Watcher {
 public:
  /// A cost function watches up to three variables in the common case.
  typedef PointerSet<T, 3> WatchedMap;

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
  bool isWatching(const T* object) const { return linked(const_cast<T*>(object)); }

  const WatchedMap& watched() const { return m_watched; }
  std::size_t familyKey() const { return m_familyKey; }

 protected:
  /// Lets go of every watched object, in address order.
  void releaseWatched();

 private:
  static typename Watched<T>::WatcherSet& watcherSetOf(T* object) {
    return static_cast<Watched<T>*>(object)->m_watchers;
  }
  static const typename Watched<T>::WatcherSet& watcherSetOf(const T* object) {
    return static_cast<const Watched<T>*>(object)->m_watchers;
  }
  /// Whether this watcher and the object are linked, asked of the smaller side (both sides
  /// always hold the link).
  bool linked(T* object) const {
    const typename Watched<T>::WatcherSet& set = watcherSetOf(object);
    return set.size() <= m_watched.size() ? set.contains(const_cast<Watcher*>(this)) : m_watched.contains(object);
  }
  /// Drops the entry of an object that is releasing this watcher.
  void forget(T* object) noexcept { m_watched.erase(object); }

  WatchedMap m_watched;
  std::size_t m_familyKey;

#ifndef SWIG
  friend T;
#endif
};

template <class T>
void Watcher<T>::watch(T* object) {
  // Each step is undone when a later one fails, so a failed watch leaves no half link. Only
  // inserts and attach can throw; erasing never does.
  Watched<T>& watched = *static_cast<Watched<T>*>(object);
  const bool isNew = !linked(object);
  if (isNew) {
    m_watched.insertNew(object);
    try {
      watched.m_watchers.insertNew(this);
    } catch (...) {
      m_watched.erase(object);
      throw;
    }
  }
  watched.m_newLink = isNew;
  try {
    object->attach(this);
  } catch (...) {
    watched.m_newLink = false;
    if (isNew) {
      watched.m_watchers.erase(this);
      m_watched.erase(object);
    }
    throw;
  }
  watched.m_newLink = false;
}

template <class T>
bool Watcher<T>::unwatch(T* object) {
  if (!m_watched.erase(object)) return false;
  typename Watched<T>::WatcherSet& set = watcherSetOf(object);
  set.erase(this);
  if (!object->detach(this) && set.empty()) delete object;
  return true;
}

template <class T>
void Watcher<T>::releaseWatched() {
  // Walk a private copy: the cascade a detach starts must not see a set being walked.
  WatchedMap entries;
  entries.swap(m_watched);
  for (T* object : entries) {
    typename Watched<T>::WatcherSet& set = watcherSetOf(object);
    set.erase(this);
    if (!object->detach(this) && set.empty()) delete object;
  }
}

}  // namespace qoncore
