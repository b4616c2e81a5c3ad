/*
 * Keeps shutdown callbacks sorted by priority as they are added, so that running them is one pass
 * over a list detached beforehand.
 */
#include "strovainfo/cleanupregistry.h"

#include <algorithm>

namespace strova {

void CleanupRegistry::add(Callback callback, int priority) {
  m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                 [callback](const Entry& e) { return e.callback == callback; }),
                  m_entries.end());
  const auto at = std::upper_bound(m_entries.begin(), m_entries.end(), priority,
                                   [](int p, const Entry& e) { return p < e.priority; });
  m_entries.insert(at, Entry{callback, priority});
}

void CleanupRegistry::runAll() {
  // Swapping first means a callback that calls add changes the emptied registry, not the vector
  // being walked.
  std::vector<Entry> entries;
  entries.swap(m_entries);
  for (const Entry& e : entries) e.callback();
}

}  // namespace strova
