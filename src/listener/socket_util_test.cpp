// Listening sockets as the listeners open them: multipath TCP by the inbound switch, and the
// keep-alive settings that accepted connections inherit from the listening socket.
#include "listener/socket_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "component/dialer/dialer.hpp"
#include "platform/net/net.hpp"

namespace korvel::listener {
namespace {

// Both a failed query and an untouched value give -1, which none of the expectations below
// accepts, so a getsockopt error shows up as a mismatch.
int intOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

TEST(ListenSocket, MultipathFollowsTheInboundSwitch) {
  SetInboundMPTCP(false);
  int plain = OpenListenSocket(AF_INET);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(intOpt(plain, SOL_SOCKET, SO_PROTOCOL), IPPROTO_TCP);
  ::close(plain);
  // Skipping only here keeps the plain TCP half checked on kernels that lack multipath TCP.
  if (platform::MultipathTCPProtocol() == 0) GTEST_SKIP() << "kernel without multipath TCP";
  SetInboundMPTCP(true);
  int mp = OpenListenSocket(AF_INET6);
  // The switch is turned off before the assertion, which leaves the test on failure, so it cannot
  // stay on for later tests.
  SetInboundMPTCP(false);
  ASSERT_GE(mp, 0);
  EXPECT_EQ(intOpt(mp, SOL_SOCKET, SO_PROTOCOL), IPPROTO_MPTCP);
  ::close(mp);
}

// Listens on loopback with the options applied and returns the accepted side of one
// connection (the client side in *client).
int acceptOne(int* client) {
  int l = OpenListenSocket(AF_INET);
  if (l < 0 || !ApplyListenOptions(l, ListenConfig{}, true)) return -1;
  // The port stays zero, so the kernel picks a free one; getsockname then writes it into `a` for
  // the connect below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(l);
    return -1;
  }
  *client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // One thread is enough: the kernel completes the handshake into the listen backlog, so this
  // blocking connect returns before accept4 is called.
  if (::connect(*client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(l);
    return -1;
  }
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  return s;
}

TEST(ListenSocket, AcceptedConnectionsInheritKeepAliveAndNoDelay) {
  auto saved = *dialer::CurrentSettings();
  struct Case {
    bool disable;
    int idle, interval;
  };
  // 37 and 11 differ from Linux's defaults of 7200 and 75 seconds, so a match shows the values
  // came through the listening socket.
  for (Case c : {Case{false, 37, 11}, Case{true, 15, 15}}) {
    SCOPED_TRACE(c.disable ? "disabled" : "enabled");
    auto set = saved;
    set.DisableKeepAlive = c.disable;
    set.KeepAliveIdle = std::chrono::seconds(c.idle);
    set.KeepAliveInterval = std::chrono::seconds(c.interval);
    // ApplyListenOptions reads the current settings when acceptOne calls it, so they must be in
    // place first.
    dialer::SetSettings(set);
    int client = -1;
    int s = acceptOne(&client);
    ASSERT_GE(s, 0);
    EXPECT_EQ(intOpt(s, SOL_SOCKET, SO_KEEPALIVE), c.disable ? 0 : 1);
    EXPECT_EQ(intOpt(s, IPPROTO_TCP, TCP_NODELAY), 1);
    if (!c.disable) {
      EXPECT_EQ(intOpt(s, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
      EXPECT_EQ(intOpt(s, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    }
    ::close(s);
    ::close(client);
  }
  dialer::SetSettings(saved);
}

}  // namespace
}  // namespace korvel::listener
