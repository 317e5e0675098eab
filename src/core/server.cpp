#include "core/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/format.hpp"
#include "common/utf8.hpp"

namespace korvel::core {

namespace {

bool isDecimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error sysError(std::string_view op, std::string_view net, std::string_view addr, int err) {
  return Errorf("dial %s %s: %s: %w", net, addr, op,
                Error(std::error_code(err, std::system_category())));
}

Result<int> dialTcp(std::string_view port) {
  std::string addr = Sprintf("127.0.0.1:%s", port);
  std::string_view digits = port;
  if (digits[0] == '+') digits.remove_prefix(1);
  long value = -1;
  if (digits[0] != '-' && digits.size() <= 5) value = std::stol(std::string(digits));
  if (value < 0 || value > 65535) {
    return Fail(Sprintf("dial tcp: address %s: invalid port", addr));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket", "tcp", addr, errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(value));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(sysError("connect", "tcp", addr, err));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Result<int> dialUnix(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    return Fail(Sprintf("dial unix %s: connect: invalid argument", path));
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(sysError("socket", "unix", path, errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(sysError("connect", "unix", path, err));
  }
  return fd;
}

}  // namespace

Status ControlChannel::Dial(std::string_view endpoint) {
  auto fd = isDecimalInteger(endpoint) ? dialTcp(endpoint) : dialUnix(endpoint);
  if (!fd) return Fail(fd.error());
  std::lock_guard lock(writeMu_);
  fd_ = *fd;
  return Ok();
}

void ControlChannel::ReadLoop(const std::function<void(std::string_view line)>& onLine) {
  int fd;
  {
    std::lock_guard lock(writeMu_);
    fd = fd_;
  }
  constexpr size_t kReadBuffer = 4096;
  std::vector<char> buf(kReadBuffer);
  std::string pending;  // the incomplete line carried across reads
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      if (pending.empty()) {
        onLine(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        onLine(pending);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  std::lock_guard lock(writeMu_);
  closeLocked();
}

void ControlChannel::Send(std::string_view line) {
  // Build the whole line first so that it goes out in a single write.
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  SendLines(out);
}

void ControlChannel::SendLines(std::string_view out) {
  // Texts from outside (a SOCKS domain, a header, a file name) reach the lines unchecked: the
  // application reads them as UTF-8 JSON, so bytes that are not UTF-8 become U+FFFD.
  std::string fixed;
  if (ValidUTF8Prefix(out) != out.size()) {
    fixed = ToValidUTF8(out);
    out = fixed;
  }
  std::lock_guard lock(writeMu_);
  if (fd_ < 0) return;
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write is ignored; the reader notices the broken stream
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool ControlChannel::Connected() const {
  std::lock_guard lock(writeMu_);
  return fd_ >= 0;
}

void ControlChannel::closeLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ControlChannel& Channel() {
  static auto* channel = new ControlChannel;  // lives for the whole process
  return *channel;
}

}  // namespace korvel::core
