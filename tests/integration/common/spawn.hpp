#pragma once
// Starting a peer program (nginx, dnsmasq, ...) for an integration test. The child dies with
// the test process and never holds the test's output: a test that crashes or is killed must
// not leave a peer behind that keeps ctest waiting on its output pipe.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace korvel::testing {

// argv: null-terminated, built before the call (the child makes only async-signal-safe calls
// between fork and exec). Returns the child's pid, or -1 when it could not be forked.
inline pid_t SpawnQuiet(char* const* argv) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  return pid;
}

}  // namespace korvel::testing
