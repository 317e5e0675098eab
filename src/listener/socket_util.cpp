#include "listener/socket_util.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/v6_only.hpp>

#include "common/format.hpp"
#include "log/log.hpp"
#include "component/dialer/dialer.hpp"
#include "platform/net/net.hpp"
#include "platform/net/socket.hpp"

namespace korvel::listener {

using tcp = boost::asio::ip::tcp;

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

Result<tcp::endpoint> ListenGroup(const std::vector<tcp::acceptor*>& group, tcp::endpoint ep,
                                  const ListenConfig& lc, bool clientFirst, bool steer,
                                  const std::string& listenText) {
  // Sockets that share a port with SO_REUSEPORT split its connections between them, so a
  // group would join any other reuse-port listener already on the port (another entry of this
  // configuration, another process of this user) instead of failing as a single socket does.
  // A plain socket bound first finds the port taken as it stands.
  if (group.size() > 1 && ep.port() != 0) {
    int probe = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (probe < 0) {
      return Fail(Errorf("listen tcp %s: socket: %s", listenText, std::strerror(errno)));
    }
    int one = 1, off = 0;
    (void)::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ep.address().is_v6()) (void)::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    int rc = ::bind(probe, ep.data(), static_cast<socklen_t>(ep.size()));
    int err = errno;
    ::close(probe);
    if (rc != 0) {
      boost::system::error_code ec(err, boost::system::system_category());
      return Fail(Errorf("listen tcp %s: %s", listenText, ec.message()));
    }
  }
  for (size_t i = 0; i < group.size(); ++i) {
    tcp::acceptor& acc = *group[i];
    boost::system::error_code ec = OpenListenAcceptor(acc, ep.protocol());
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && group.size() > 1) {
      int one = 1;
      if (::setsockopt(acc.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec.assign(errno, boost::system::system_category());
      }
    }
    if (!ec && ep.address().is_v6()) acc.set_option(boost::asio::ip::v6_only(false), ec);
    if (!ec) {
      if (auto st = ApplyListenOptions(acc.native_handle(), lc, true); !st) {
        return Fail(st.error());
      }
    }
    if (!ec) acc.bind(ep, ec);
    if (!ec && clientFirst) {
      // Serving starts with a read that succeeds (one wake-up and one empty read less per
      // connection). A client that connects and stays silent is still handed over after the
      // kernel's retries.
      int secs = 1;
      (void)::setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &secs, sizeof secs);
    }
    if (!ec) acc.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (!ec) ec = platform::PrepareAcceptor(acc);
    if (ec) return Fail(Errorf("listen tcp %s: %s", listenText, ec.message()));
    // The others join the port the first one got (which may be system-chosen).
    if (i == 0) ep = acc.local_endpoint(ec);
  }
  if (steer && group.size() > 1) {
    auto st = platform::SteerReusePortByCPU(group[0]->native_handle(), group.size());
    if (!st) log::Debugln("[%s] %s", listenText, st.error());
  }
  return ep;
}

Status SetTransparent(int fd) {
  int on = 1;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 &&
            ss.ss_family == AF_INET6;
  int rc = v6 ? ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &on, sizeof on)
              : ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &on, sizeof on);
  if (rc != 0) return Fail(Errorf("set transparent: %s", std::strerror(errno)));
  return Ok();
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
  if (lc.Transparent) {
    if (auto st = SetTransparent(fd); !st) return st;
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
