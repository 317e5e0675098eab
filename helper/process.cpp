/*
 * Forks and execs child programs, ends them, and builds the environment lists they take. Spawn
 * does its allocating before the fork; the child half then rewires its descriptors and execs, and
 * a close-on-exec report pipe carries an errno back if the redirection, the chdir or the exec
 * fails. On success the caller gets the pid to reap, for instance with KillAndWait, and the read
 * end of a piped stream to close.
 */
#include "process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/format.hpp"
#include "log/log.hpp"

extern char** environ;

namespace korvel::helper {
namespace {

Error sysError(int err) { return Error(std::error_code(err, std::system_category())); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void childMain(const SpawnOptions& o, char* const* argv, char* const* envp,
                            int pipe_write, int null_fd, int report_fd) {
  // The parent blocks on the other end of this pipe. _exit skips the exit handlers and stdio
  // buffers copied from the parent, which must not run a second time here.
  auto fail = [&](int err) {
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  };
  ::setsid();
  // A signal mask and ignored signals survive exec, so both are reset by hand.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);

  // For kInherit src is -1 and the target stays as inherited. dup2 leaves close-on-exec off on the
  // copy, so the stream outlives exec although the pipe was opened with O_CLOEXEC.
  auto place = [&](Stream mode, int target) {
    int src = mode == Stream::kPipe ? pipe_write : mode == Stream::kNull ? null_fd : -1;
    if (src < 0) return;
    if (::dup2(src, target) < 0) fail(errno);
  };
  place(o.out, STDOUT_FILENO);
  place(o.err, STDERR_FILENO);
  // Everything above standard error closes on exec (the report pipe included, which tells
  // the parent that exec succeeded).
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Fallback for a kernel that refuses the call: marks the descriptors one by one.
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != o.exec_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) fail(errno);
  if (o.exec_fd >= 0) {
    ::fexecve(o.exec_fd, argv, envp);
  } else {
    ::execve(o.path.c_str(), argv, envp);
  }
  // Reached only when exec returned, which it does only on failure.
  fail(errno);
  ::_exit(127);
}

}  // namespace

Result<Child> Spawn(const SpawnOptions& o) {
  if (o.argv.empty()) return Fail("spawn: no program arguments");
  // Built before the fork because push_back allocates. The pointers borrow the strings of o, which
  // must stay unchanged until exec.
  std::vector<char*> argv;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : o.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  bool wantPipe = o.out == Stream::kPipe || o.err == Stream::kPipe;
  int pipefd[2] = {-1, -1};
  int report[2] = {-1, -1};
  int nullFd = -1;
  // Works at whichever step failed, as closeFd skips -1. Callers save errno first, since close may
  // overwrite it.
  auto cleanup = [&] {
    closeFd(pipefd[0]);
    closeFd(pipefd[1]);
    closeFd(report[0]);
    closeFd(report[1]);
    closeFd(nullFd);
  };
  if (wantPipe && ::pipe2(pipefd, O_CLOEXEC) != 0) {
    int err = errno;
    cleanup();
    return Fail(sysError(err));
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    cleanup();
    return Fail(sysError(err));
  }
  if (o.out == Stream::kNull || o.err == Stream::kNull) {
    nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullFd < 0) {
      int err = errno;
      cleanup();
      return Fail(sysError(err));
    }
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    cleanup();
    return Fail(sysError(err));
  }
  if (pid == 0) childMain(o, argv.data(), envp.data(), pipefd[1], nullFd, report[1]);

  // With its own write ends still open, the parent would see no end of file, neither below nor
  // later on pipefd[0].
  closeFd(pipefd[1]);
  closeFd(report[1]);
  closeFd(nullFd);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  closeFd(report[0]);
  // A whole int means that the child failed and is exiting, so it is reaped here; 0 bytes mean
  // that exec closed the pipe.
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    ::waitpid(pid, nullptr, 0);
    closeFd(pipefd[0]);
    return Fail(sysError(childErr));
  }
  return Child{pid, pipefd[0]};
}

void KillAndWait(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return;
  if (grace.count() > 0) {
    // Wait on a process descriptor, which becomes readable when the child ends.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::kill(pid, SIGTERM);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, static_cast<int>(grace.count())) < 0 && errno == EINTR) {
      }
      ::close(pidfd);
      if (::waitpid(pid, &status, WNOHANG) == pid) return;
    }
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  // The "=" keeps longer names apart: replacing PATH drops "PATH=/bin" but keeps "PATHEXT=x".
  std::string prefix = name + "=";
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back(prefix + value);
  return env;
}

Status RunDetached(std::string what, std::function<void()> body) {
  try {
    // Both are moved into the closure because the thread outlives this call. An exception leaving
    // the thread would end the whole process.
    std::thread([what = std::move(what), body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        log::Errorln("[Helper] %s: %s", what, e.what());
      } catch (...) {
        log::Errorln("[Helper] %s: unknown exception", what);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(Sprintf("cannot start a thread: %s", e.what()));
  }
  return Ok();
}

std::string ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

}  // namespace korvel::helper
