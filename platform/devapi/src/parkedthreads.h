// Threads that the stand-in's background work (callback delivery, log-file loads) runs on.
#pragma once

#include <functional>

namespace kvsim {
namespace detail {

/// Runs `job` on a parked thread, starting a new one only when none is free. A thread parks again
/// once its job has returned, and ends after a few seconds without work. Controllers come and go
/// with every processing task: starting and joining threads for each made concurrent tasks queue
/// on the kernel's and the C library's thread-creation locks. Throws std::system_error when no
/// thread can be had (the job is then not run).
void runOnParkedThread(std::function<void()> job);

/// Throws std::system_error when the bench refuses threads (kvsim::refuseThreads); called before
/// the stand-in starts a thread of its own.
void checkThreadStart();

/// Fork (the bench's rule, bench.cpp): the list's lock is taken before a fork and let go after
/// it; the child, whose parked threads are gone, starts with none.
void parkedThreadsBeforeFork();
void parkedThreadsAfterFork(bool child);

/// Names the calling thread, skipping the system call when it already has that name. `name` must
/// be a string literal (compared by address).
void nameParkedThread(const char* name);

}  // namespace detail
}  // namespace kvsim
