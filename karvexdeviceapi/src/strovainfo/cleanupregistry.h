// Callbacks that end the library's life, run in ascending priority (registration order within
// a priority).
#pragma once

#include <vector>

namespace strova {

class CleanupRegistry {
 public:
  typedef void (*Callback)();

  /// A callback already present loses its old entry first.
  void add(Callback callback, int priority);
  /// Runs every callback and empties the registry.
  void runAll();
  bool empty() const { return m_entries.empty(); }

 private:
  struct Entry {
    Callback callback;
    int priority;
  };
  std::vector<Entry> m_entries;
};

}  // namespace strova
