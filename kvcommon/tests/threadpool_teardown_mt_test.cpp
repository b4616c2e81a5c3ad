// Tasks added by a thread whose own pool state is gone (a thread_local's destructor as the thread
// ends, a static object's destructor at exit) run like any other: each case in a child process,
// so that a hang or a crash is a failure of its own.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace {

/// Runs the child in the given mode; its exit code, or a text that says how it failed.
std::string runChild(const char* mode) {
  char* argv[] = {const_cast<char*>(KV_POOL_TEARDOWN_CHILD), const_cast<char*>(mode), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, KV_POOL_TEARDOWN_CHILD, nullptr, nullptr, argv, environ) != 0) return "not started";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "hung";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

TEST(ThreadPoolTeardown, TasksAddedAfterTheAddingThreadsTearDownRun) {
  for (const char* mode : {"thread-exit", "process-exit"}) EXPECT_EQ(runChild(mode), "exit code 0") << mode;
}
