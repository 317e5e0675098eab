#include "listener/client_stream.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include "listener/socket_util.hpp"
#include "platform/net/net.hpp"

#include "listener/server.hpp"

namespace korvel::listener {

namespace net = boost::asio;
using net::ip::tcp;

inbound::ConnEnds EndsOf(const tcp::socket& sock, const inbound::ConnEnds& known) {
  inbound::ConnEnds ends = known;
  boost::system::error_code ec;
  if (!ends.Remote) {
    if (auto r = sock.remote_endpoint(ec); !ec) ends.Remote = r;
  }
  if (!ends.Local) {
    if (auto l = sock.local_endpoint(ec); !ec) ends.Local = l;
  }
  return ends;
}

inbound::ConnEnds EndsOf(const tls::Stream& s, const inbound::ConnEnds& known) {
  inbound::ConnEnds ends = known;
  if (!ends.Remote) ends.Remote = s.TLS()->RemoteEndpoint();
  if (!ends.Local) ends.Local = s.TLS()->LocalEndpoint();
  return ends;
}

void HandOff(constant::Tunnel& tunnel, tls::Stream s, constant::MetadataPtr md,
             std::string prefetched) {
  std::shared_ptr<tls::Conn> conn = s.TLS();
  conn->Unread(std::move(prefetched));
  auto ex = conn->GetExecutor();
  auto backstop = ConnectionTask(md);
  net::co_spawn(ex, tunnel.HandleTCPConn(constant::ConnPtr(std::move(conn)), std::move(md)),
                std::move(backstop));
}

net::awaitable<void> CloseClient(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.shutdown(net::socket_base::shutdown_both, ec);
  sock.close(ec);
  co_return;
}

net::awaitable<void> CloseClient(tls::Stream& s) { co_await s.TLS()->Shutdown(); }

void AbortClient(tcp::socket& sock) {
  if (!sock.is_open()) return;
  (void)platform::SetResetOnClose(sock.native_handle());
  boost::system::error_code ec;
  sock.close(ec);
}

void AbortClient(tls::Stream& s) { s.TLS()->Abort(); }

tcp::socket* WatchSocket(tcp::socket& sock) { return &sock; }

tcp::socket* WatchSocket(tls::Stream& s) {
  return s.TLS()->Buffered() ? nullptr : &s.TLS()->Lowest();
}

ssize_t TryRecv(tcp::socket& sock, void* p, size_t n) {
  return ::recv(sock.native_handle(), p, n, MSG_DONTWAIT);
}

ssize_t TrySend(tcp::socket& sock, const void* p, size_t n) {
  return ::send(sock.native_handle(), p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
}

ssize_t TryRecv(tls::Stream&, void*, size_t) {
  errno = EAGAIN;
  return -1;
}

ssize_t TrySend(tls::Stream&, const void*, size_t) {
  errno = EAGAIN;
  return -1;
}

void HandshakeDeadline::Arm() {
  const int fd = fd_;
  dog_.Arm(std::chrono::steady_clock::now() + HandshakeTimeout(),
           [fd] { ::shutdown(fd, SHUT_RDWR); });
}

int LowestFd(tcp::socket& sock) { return sock.native_handle(); }
int LowestFd(tls::Stream& s) { return s.TLS()->Lowest().native_handle(); }

namespace {
std::atomic<int64_t> gHandshakeTimeoutMs{30000};
}  // namespace

void SetHandshakeTimeout(std::chrono::milliseconds d) { gHandshakeTimeoutMs = d.count(); }
std::chrono::milliseconds HandshakeTimeout() {
  return std::chrono::milliseconds(gHandshakeTimeoutMs.load());
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace korvel::listener
