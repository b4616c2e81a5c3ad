#pragma once
// Runs a test's child program, so that a hang or a crash in it (at its exit, say) is a failure of
// the test rather than of the test program. The child inherits the environment, sanitizer options
// included. Its deadline only catches a hang.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace childprocess {

/// Waits for the child pid to end; "exit code N", or a text that says how it failed.
inline std::string wait(pid_t pid) {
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

/// Forks; the child runs body and ends with its result, skipping the parent's exit handlers; as
/// wait.
template <class Body>
std::string inChild(Body&& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return "not forked";
  return wait(pid);
}

/// Runs program with one argument; as wait.
inline std::string run(const char* program, const char* argument) {
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return "not started";
  return wait(pid);
}

}  // namespace childprocess
