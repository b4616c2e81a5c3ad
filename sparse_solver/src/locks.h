// The library's locks that its callers' threads take. A thread holds them together only in this
// order: the ordering turn, then the message sink, then the spare block. A fork takes them all in
// that order first (pthread_atfork), so no other thread holds one at the fork: the parent lets go
// after it, and the child starts them afresh, free.
#pragma once

#include <mutex>

namespace qon_solver::detail {

/// One analysis with METIS at a time in the process (its state is global).
std::mutex& metisTurn();
/// The message sink is set and read under it.
std::mutex& sinkMutex();
/// The work buffer kept from one compression to the next.
std::mutex& spareBlockMutex();

}  // namespace qon_solver::detail
