#include "listener/socket_util.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.hpp"
#include "component/dialer/dialer.hpp"
#include "platform/net/net.hpp"

namespace korvel::listener {

int OpenListenSocket(int family) {
  if (InboundMPTCP()) {
    if (int proto = platform::MultipathTCPProtocol(); proto != 0) {
      int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, proto);
      if (fd >= 0) return fd;
    }
  }
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

boost::system::error_code OpenListenAcceptor(boost::asio::ip::tcp::acceptor& acc,
                                             const boost::asio::ip::tcp& protocol) {
  boost::system::error_code ec;
  int fd = OpenListenSocket(protocol.family());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return ec;
  }
  acc.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

Status ApplyListenOptions(int fd, const ListenConfig& lc, bool tcp) {
  if (tcp && InboundTfo()) {
    int qlen = 256;
    ::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
  }
  if (tcp) {
    // Accepted connections inherit the keep-alive settings and no-delay of the listening
    // socket, so they cost nothing per connection.
    auto set = dialer::CurrentSettings();
    (void)platform::SetKeepAlive(fd, !set->DisableKeepAlive, set->KeepAliveIdle,
                                 set->KeepAliveInterval);
    (void)platform::SetNoDelay(fd, true);
  }
  if (lc.RouteMark != 0) {
    int mark = lc.RouteMark;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      return Fail(Errorf("set routing mark %d: %s", mark, std::strerror(errno)));
    }
  }
  return Ok();
}

}  // namespace korvel::listener
