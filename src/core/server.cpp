#include "core/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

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
  std::lock_guard lock(mu_);
  fd_ = *fd;
  closing_ = failed_ = false;
  return Ok();
}

void ControlChannel::ReadLoop(const std::function<void(std::string_view line)>& onLine,
                              const std::function<void()>& onReadDone) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
  }
  // One read takes what a burst of actions brought (hundreds of lines); the pages a short
  // exchange never reaches are never touched.
  constexpr size_t kReadBuffer = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  std::string pending;  // the incomplete line carried across reads
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf.get(), kReadBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    bool any = false;
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      any = true;
      if (pending.empty()) {
        onLine(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        onLine(pending);
        pending.clear();
        // A large line (a whole configuration) does not keep its buffer.
        if (pending.capacity() > 4 * kReadBuffer) std::string().swap(pending);
      }
      chunk.remove_prefix(nl + 1);
    }
    if (any && onReadDone) onReadDone();
  }
  close();
}

void ControlChannel::Send(std::string_view line) {
  // Build the whole line first so that it goes out in a single write.
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  SendLines(out);
}

void ControlChannel::SendLines(std::string_view lines) { submit(lines, true); }

void ControlChannel::SendLinesFromReader(std::string_view lines) { submit(lines, false); }

void ControlChannel::submit(std::string_view out, bool mayBlock) {
  // Texts from outside (a SOCKS domain, a header, a file name) reach the lines unchecked: the
  // application reads them as UTF-8 JSON, so bytes that are not UTF-8 become U+FFFD.
  std::string fixed;
  if (ValidUTF8Prefix(out) != out.size()) {
    fixed = ToValidUTF8(out);
    out = fixed;
  }
  if (out.empty()) return;
  std::unique_lock lock(mu_);
  if (fd_ < 0 || closing_ || failed_) return;
  if (writing_) {
    // The owner writes these with whatever else is queued, right after its current write.
    changed_.wait(lock, [&] { return closing_ || failed_ || queued_.size() < kQueueBound; });
    if (closing_ || failed_) return;
    queued_.append(out);
    return;
  }
  // Nothing is queued while nobody writes: these lines go out first, straight from here.
  writing_ = true;
  const int fd = fd_;
  lock.unlock();
  size_t sent = 0;
  Wrote w = writeOut(fd, out, mayBlock, sent);
  lock.lock();
  if (w == Wrote::kFailed) failed_ = true;
  if (w == Wrote::kWouldBlock) {
    // The rest goes before what others queued meanwhile.
    queued_.insert(0, out.substr(sent));
    handOffLocked();
    return;
  }
  drainLocked(lock, mayBlock);
}

// Called by the owner: writes the queue until it is empty, then lets go of the socket.
void ControlChannel::drainLocked(std::unique_lock<std::mutex>& lock, bool mayBlock) {
  const int fd = fd_;
  while (!queued_.empty() && !closing_ && !failed_) {
    inFlight_.swap(queued_);
    changed_.notify_all();  // the queue has room again
    lock.unlock();
    size_t sent = 0;
    Wrote w = writeOut(fd, inFlight_, mayBlock, sent);
    lock.lock();
    if (w == Wrote::kFailed) failed_ = true;
    if (w == Wrote::kWouldBlock) {
      inFlight_.erase(0, sent);
      inFlight_.append(queued_);
      queued_.swap(inFlight_);
      inFlight_.clear();
      handOffLocked();
      return;
    }
    inFlight_.clear();
    if (inFlight_.capacity() > (1u << 20)) std::string().swap(inFlight_);
  }
  if (closing_ || failed_) std::string().swap(queued_);  // nobody will read them
  writing_ = false;
  changed_.notify_all();
}

ControlChannel::Wrote ControlChannel::writeOut(int fd, std::string_view bytes, bool mayBlock,
                                               size_t& sent) {
  const int flags = MSG_NOSIGNAL | (mayBlock ? 0 : MSG_DONTWAIT);
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !mayBlock && (errno == EAGAIN || errno == EWOULDBLOCK)) return Wrote::kWouldBlock;
    // A failed write is not reported; the reader notices the broken stream and ends.
    if (n <= 0) return Wrote::kFailed;
    sent += static_cast<size_t>(n);
  }
  return Wrote::kAll;
}

// The socket is full and the owner must not wait for it: the writer thread takes over (it
// still owns the socket for everyone else) and writes the queue, waiting as long as needed.
void ControlChannel::handOffLocked() {
  handedOff_ = true;
  if (!writerStarted_) {
    writerStarted_ = true;
    // Kept for the life of the process, as the connection is.
    std::thread([this] { writerLoop(); }).detach();
  }
  changed_.notify_all();
}

void ControlChannel::writerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return handedOff_; });
    handedOff_ = false;
    drainLocked(lock, true);
  }
}

bool ControlChannel::Connected() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

void ControlChannel::close() {
  std::unique_lock lock(mu_);
  if (fd_ < 0) return;
  closing_ = true;
  // A write waiting on an application that no longer reads returns at once; the descriptor
  // is closed only after its owner let go of it.
  ::shutdown(fd_, SHUT_RDWR);
  changed_.notify_all();
  changed_.wait(lock, [&] { return !writing_; });
  ::close(fd_);
  fd_ = -1;
  std::string().swap(queued_);
  changed_.notify_all();
}

ControlChannel& Channel() {
  static auto* channel = new ControlChannel;  // lives for the whole process
  return *channel;
}

}  // namespace korvel::core
