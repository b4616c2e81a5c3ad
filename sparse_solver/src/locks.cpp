#include "locks.h"

#include <pthread.h>

#include <new>

namespace qon_solver::detail {

namespace {

struct Locks {
  std::mutex turn, sink, spare;
};

void takeAll();
void releaseAll();
void renewAll();

// Never destroyed: a solve on a pool thread may still take them while exit() runs static
// destructors. Registered for fork with their making, before any thread can hold one.
Locks& locks() {
  static Locks& made = *[] {
    auto* l = new Locks;
    pthread_atfork(takeAll, releaseAll, renewAll);
    return l;
  }();
  return made;
}

void takeAll() {
  locks().turn.lock();
  locks().sink.lock();
  locks().spare.lock();
}

void releaseAll() {
  locks().spare.unlock();
  locks().sink.unlock();
  locks().turn.unlock();
}

// The child's one thread holds them under the ids of its parent's: made anew, they are free.
void renewAll() { new (&locks()) Locks; }

}  // namespace

std::mutex& metisTurn() { return locks().turn; }
std::mutex& sinkMutex() { return locks().sink; }
std::mutex& spareBlockMutex() { return locks().spare; }

}  // namespace qon_solver::detail
