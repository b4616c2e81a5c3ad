#include "forkrule.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <vector>

namespace zelsim {

struct ForkGuards {
  std::mutex mutex;  // guards list; held from the prepare step to the end of the fork
  std::vector<ForkGuard*> list;

  static ForkGuards& all() {
    // Never destroyed: sensor threads may end after the statics went. Registered after the
    // callback-calls component's rule (made as the library loads), so its lock, which an enrolled
    // lock's holder may take, is taken after ours.
    static ForkGuards* const guards = [] {
      auto* made = new ForkGuards;
      pthread_atfork(&prepare, &parent, &child);
      return made;
    }();
    return *guards;
  }
  static void prepare() {
    ForkGuards& g = all();
    g.mutex.lock();
    for (ForkGuard* f : g.list) f->m_mutex.lock();
  }
  static void parent() {
    ForkGuards& g = all();
    for (ForkGuard* f : g.list) f->m_mutex.unlock();
    g.mutex.unlock();
  }
  static void child() {
    ForkGuards& g = all();
    for (ForkGuard* f : g.list) {
      if (f->m_condition) new (f->m_condition) std::condition_variable;
      if (f->m_thread) new (f->m_thread) std::thread;  // the parent's: nothing to join or detach here
      f->m_mutex.unlock();
    }
    g.mutex.unlock();
  }
};

ForkGuard::ForkGuard(std::mutex& mutex, std::condition_variable* condition, std::thread* thread)
    : m_mutex(mutex), m_condition(condition), m_thread(thread) {
  ForkGuards& g = ForkGuards::all();
  const std::lock_guard<std::mutex> lock(g.mutex);
  g.list.push_back(this);
}

ForkGuard::~ForkGuard() {
  ForkGuards& g = ForkGuards::all();
  const std::lock_guard<std::mutex> lock(g.mutex);
  g.list.erase(std::find(g.list.begin(), g.list.end(), this));
}

}  // namespace zelsim
