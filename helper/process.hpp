#pragma once
// Starting and ending child processes without a shell. Thread-safe; keeps no state.
//
// The child gets only standard input, output and error from the helper: every other descriptor
// the helper holds (its listening socket, client connections) is closed on exec, so a core that
// outlives the helper does not keep the helper's port bound. The child starts in a new session
// with default signal dispositions, an empty signal mask and SIGPIPE ignored, so that a core
// writing to its error pipe after the helper has gone gets EPIPE instead of dying.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace korvel::helper {

enum class Stream { kInherit, kPipe, kNull };

struct SpawnOptions {
  // When exec_fd >= 0 the program is that open file (fexecve); otherwise path.
  int exec_fd = -1;
  std::string path;
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the complete environment, "NAME=value"
  std::string cwd;                // empty: the helper's own
  Stream out = Stream::kInherit;
  Stream err = Stream::kInherit;
};

struct Child {
  pid_t pid = -1;
  int pipe_fd = -1;  // read end of the piped stream (out or err), or -1
};

// Starts the child; an exec failure is reported as the system error text.
Result<Child> Spawn(const SpawnOptions& options);

// Sends SIGTERM, waits up to grace, then SIGKILL, and reaps the child. A zero grace kills at
// once. Safe on a child that has already ended (it is reaped).
void KillAndWait(pid_t pid, std::chrono::milliseconds grace);

// The current environment.
std::vector<std::string> CurrentEnvironment();
// The current environment with name set to value (replacing an existing entry).
std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value);

// Runs body on a detached thread of its own. An exception body throws ends it with one logged
// line naming `what`; a thread that cannot be started is the error returned.
Status RunDetached(std::string what, std::function<void()> body);

// Directory holding the running executable, or empty when it cannot be found.
std::string ExecutableDir();

}  // namespace korvel::helper
