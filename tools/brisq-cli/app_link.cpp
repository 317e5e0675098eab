/*
 * Runs one end of a line-based link over a loopback TCP or Unix socket, and starts and reaps child
 * processes. A link begins with ListenTcp or ListenUnix, then Accept must succeed before lines are
 * sent or read; bytes read past a newline wait in buffered_ for the next ReadLine. Spawn hands
 * back a Child holding the pid and the read ends of the captured pipes, which the drain calls
 * empty and Wait reaps. Timed waits work against a steady-clock deadline, so interrupted or
 * partial steps don't extend them.
 */
#include "app_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/format.hpp"

extern char** environ;

namespace korvel::applink {

namespace {

// Reads errno, so call it straight after the failing call, before anything else can overwrite it.
Error sys(std::string_view what) {
  return Errorf("%s: %w", what, Error(std::error_code(errno, std::system_category())));
}

// Waits until fd is readable (or writable); false on timeout.
bool waitFd(int fd, short events, Millis timeout) {
  pollfd p{fd, events, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    // The remaining time is clamped to 0 because poll takes a negative timeout as "wait forever".
    // A signal (EINTR) loops back with only the time that is left.
    int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Collects output until end of stream, a read error or the deadline, and returns what it has in
// each case. A negative fd, as left by a stream that was not captured, gives an empty string, and
// so does a timeout of 0, even if data is waiting.
std::string drain(int fd, Millis timeout) {
  std::string out;
  if (fd < 0) return out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitFd(fd, POLLIN, left)) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<AppLink> AppLink::ListenTcp(uint16_t port) {
  AppLink link;
  link.listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (link.listen_ < 0) return Fail(sys("socket"));
  int one = 1;
  ::setsockopt(link.listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(link.listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(sys(Sprintf("listen tcp 127.0.0.1:%d", port)));
  }
  if (::listen(link.listen_, 16) != 0) return Fail(sys("listen"));
  // With port 0 the kernel picks a free port at bind, so the real number has to be read back.
  // endpoint_ holds just the port as text.
  socklen_t len = sizeof sa;
  ::getsockname(link.listen_, reinterpret_cast<sockaddr*>(&sa), &len);
  link.endpoint_ = std::to_string(ntohs(sa.sin_port));
  return link;
}

Result<AppLink> AppLink::ListenUnix(std::string path) {
  AppLink link;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which the zeroed sa supplies: with a
  // 108-byte sun_path the longest accepted path is 107 bytes.
  if (path.size() >= sizeof sa.sun_path) return Fail(Sprintf("socket path too long: %s", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  link.listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (link.listen_ < 0) return Fail(sys("socket"));
  ::unlink(path.c_str());
  if (::bind(link.listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(sys(Sprintf("listen unix %s", path)));
  }
  if (::listen(link.listen_, 16) != 0) return Fail(sys("listen"));
  link.endpoint_ = path;
  // Set only once listening works, because the destructor unlinks whatever path is stored here.
  link.unixPath_ = path;
  return link;
}

AppLink::AppLink(AppLink&& o) noexcept { *this = std::move(o); }

AppLink& AppLink::operator=(AppLink&& o) noexcept {
  if (this != &o) {
    Close();
    if (listen_ >= 0) ::close(listen_);
    listen_ = std::exchange(o.listen_, -1);
    conn_ = std::exchange(o.conn_, -1);
    endpoint_ = std::move(o.endpoint_);
    // The source's path must end up empty, or its destructor would unlink the socket file this
    // object now owns. The descriptors become -1 for the same reason.
    unixPath_ = std::exchange(o.unixPath_, {});
    buffered_ = std::move(o.buffered_);
  }
  return *this;
}

AppLink::~AppLink() {
  Close();
  if (listen_ >= 0) ::close(listen_);
  if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
}

Status AppLink::Accept(Millis timeout) {
  if (!waitFd(listen_, POLLIN, timeout)) return Fail("timed out waiting for the core to connect");
  conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn_ < 0) return Fail(sys("accept"));
  int one = 1;
  ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return Ok();
}

// send may take only part of the bytes, so the loop drops what was sent and continues with the
// rest. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
// the process.
Status AppLink::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sys("write"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status AppLink::SendLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  return SendRaw(out);
}

// Looks in buffered_ before touching the socket, since one read can bring several lines: after
// "a\nb\n" the first call returns "a" and the second returns "b" without reading. The newline is
// stripped. On a timeout an incomplete line stays buffered for the next call; at end of stream it
// is not returned as a line.
Result<std::string> AppLink::ReadLine(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // A timeout of 0 still takes what has already arrived.
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (!waitFd(conn_, POLLIN, std::max(left, Millis(0)))) return Fail("timed out reading a line");
    ssize_t n = ::read(conn_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sys("read"));
    if (n == 0) return Fail("end of stream");
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// Ends only the sending direction: the peer sees end of stream, while ReadLine can still receive
// its remaining output.
void AppLink::ShutdownWrite() {
  if (conn_ >= 0) ::shutdown(conn_, SHUT_WR);
}

void AppLink::Close() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
}

// Returns the exit code, or 128 plus the signal number if a signal ended the child, so SIGKILL (9)
// gives 137.
Result<int> Child::Wait(Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(Pid, &status, WNOHANG);
    if (r == Pid) {
      // Once reaped, the pid may be reused by another process; -1 makes a later Kill do nothing.
      Pid = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (r < 0 && errno != EINTR) return Fail(sys("waitpid"));
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("timed out waiting for exit");
    // A pidfd becomes readable when the child exits.
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, Pid, 0));
    if (pfd < 0) return Fail(sys("pidfd_open"));
    // The result is not needed, as the next waitpid decides. A child that exits just before the
    // pidfd is opened is still unreaped, so the pidfd is readable at once and no exit is missed.
    waitFd(pfd, POLLIN, left);
    ::close(pfd);
  }
}

std::string Child::DrainStdout(Millis timeout) { return drain(StdoutFd, timeout); }
std::string Child::DrainStderr(Millis timeout) { return drain(StderrFd, timeout); }

void Child::Kill(int signal) {
  if (Pid > 0) ::kill(Pid, signal);
}

Result<Child> Spawn(const std::string& path, const std::vector<std::string>& args,
                    const SpawnOptions& options) {
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (options.CaptureStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) return Fail(sys("pipe"));
  if (options.CaptureStderr && ::pipe2(errPipe, O_CLOEXEC) != 0) return Fail(sys("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.CaptureStdout) {
    // The pipe ends are close-on-exec, but the dup2 copy is not, so the child keeps just its
    // standard descriptor.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else if (!options.StdoutFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.StdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  if (options.CaptureStderr) posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    // Inherited variables that Env overrides are skipped, so each such name appears once: A=1 in
    // environ with A set to 2 in Env yields only A=2.
    if (eq != std::string_view::npos && options.Env.count(std::string(kv.substr(0, eq)))) continue;
    envStore.emplace_back(kv);
  }
  for (const auto& [k, v] : options.Env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after envStore is complete, since growing it could move the strings.
  // argStore below follows the same order.
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.OwnProcessGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, so signals sent to the caller's
    // group don't reach it.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  Child child;
  int rc = posix_spawn(&child.Pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must close its write ends, or draining would never see end of stream after the
  // child exits.
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  if (rc != 0) {
    if (outPipe[0] >= 0) ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    // posix_spawn returns its error code instead of setting errno, which is where sys looks.
    errno = rc;
    return Fail(sys(Sprintf("start %s", path)));
  }
  child.StdoutFd = outPipe[0];
  child.StderrFd = errPipe[0];
  return child;
}

}  // namespace korvel::applink
