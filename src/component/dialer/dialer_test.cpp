#include "component/dialer/dialer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/net/deadline.hpp"
#include "platform/net/deadline_list.hpp"
#include "platform/net/shard_testing.hpp"

namespace korvel::dialer {
namespace {
namespace net = boost::asio;
using tcp = net::ip::tcp;

template <typename T>
T run(net::io_context& io, net::awaitable<T> aw) {
  std::optional<T> out;
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { out.emplace(co_await std::move(aw)); },
      net::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

// A port on which nothing listens (bound and closed again).
uint16_t closedPort() {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  uint16_t p = a.local_endpoint().port();
  a.close();
  return p;
}

TEST(Dialer, ConnectsToLoopbackListenerAndRefusesBadNetworks) {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  auto ctx = constant::Context::WithTimeout(std::chrono::seconds(5));
  auto s = run(io, DialContext(ctx, "tcp", addr, {}));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->remote_endpoint().port(), a.local_endpoint().port());

  auto bad = run(io, DialContext(ctx, "sctp", addr, {}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrInvalidNetwork));
  EXPECT_EQ(bad.error().Text(), "invalided network stack");

  auto v6only = run(io, DialContext(ctx, "tcp6", addr, {}));
  ASSERT_FALSE(v6only);
  EXPECT_NE(v6only.error().Text().find("dns resolve failed"), std::string::npos);
}

// An interface name is looked up whatever the destination: one that names no interface fails
// the dial even to loopback (which is never bound to an interface), while the loopback
// interface's own name dials.
TEST(Dialer, UnknownInterfaceFailsEvenForLoopback) {
  net::io_context io;
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  auto ctx = constant::Context::WithTimeout(std::chrono::seconds(5));
  Options unknown;
  unknown.InterfaceName = "no-such-if0";
  auto s = run(io, DialContext(ctx, "tcp", addr, unknown));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("no-such-if0"), std::string::npos) << s.error().Text();
  Options lo;
  lo.InterfaceName = "lo";
  auto ok = run(io, DialContext(ctx, "tcp", addr, lo));
  EXPECT_TRUE(ok) << ok.error().Text();
}

TEST(Dialer, JoinsPerAddressErrorsAndFallsBackAcrossFamilies) {
  net::io_context io;
  auto ctx = constant::Context::WithTimeout(std::chrono::seconds(5));
  uint16_t dead = closedPort();
  // Two refused addresses of one family: one error line per address.
  auto r = run(io, DialAddrs(ctx, "tcp4", {IpAddr::V4(127, 0, 0, 1), IpAddr::V4(127, 0, 0, 2)},
                             dead, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(std::count(r.error().Text().begin(), r.error().Text().end(), '\n'), 1)
      << r.error().Text();

  // IPv6 refused, IPv4 listening: the race returns the IPv4 connection.
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  uint16_t port = a.local_endpoint().port();
  auto v6 = IpAddr::Parse("::1");
  auto ok = run(io, DialAddrs(ctx, "tcp", {*v6, IpAddr::V4(127, 0, 0, 1)}, port, {}));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->remote_endpoint().address().is_v4());

  // Both refused: both failures reported, wrapped as connect failures.
  auto none = run(io, DialAddrs(ctx, "tcp", {*v6, IpAddr::V4(127, 0, 0, 1)}, dead, {}));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("connect failed: "), std::string::npos);

  auto empty = run(io, DialAddrs(ctx, "tcp", {}, port, {}));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), kErrNoIPAddress));
}

// A loopback listener whose accept queue is full (a backlog of 0 holds one connection), so
// the kernel drops the next SYN: a connect to it stays pending.
struct FullQueue {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  std::vector<int> fillers;
  FullQueue() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 0) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listener);
      listener = -1;
      return;
    }
    port = ntohs(a.sin_port);
    for (int i = 0; i < 2; ++i) {
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(f);
    }
  }
  void closeFillers() {
    for (int f : fillers) ::close(f);
    fillers.clear();
  }
  ~FullQueue() {
    closeFillers();
    if (listener >= 0) ::close(listener);
  }
};

// A handshake that cannot finish inside the connect call (the listener's accept queue is
// full, so the kernel drops the SYN) is awaited, and ends at the caller's deadline; once
// the queue has room, a dial completes.
TEST(Dialer, HandshakeLeftUnansweredEndsAtTheDeadline) {
  FullQueue q;
  ASSERT_GE(q.listener, 0);
  const int l = q.listener;
  const uint16_t port = q.port;
  net::io_context io;
  auto t0 = std::chrono::steady_clock::now();
  auto ctx = constant::Context::WithTimeout(std::chrono::milliseconds(300));
  auto r = run(io, DialAddrs(ctx, "tcp4", {IpAddr::V4(127, 0, 0, 1)}, port, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  EXPECT_TRUE(Is(r.error(), boost::system::error_code(net::error::timed_out)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));

  // Drain the queue: the next dial is answered.
  q.closeFillers();
  for (;;) {
    int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    ::close(c);
  }
  auto ok = run(io, DialAddrs(constant::Context::WithTimeout(std::chrono::seconds(5)), "tcp4",
                              {IpAddr::V4(127, 0, 0, 1)}, port, {}));
  EXPECT_TRUE(ok) << ok.error().Text();
}

// Whether a dial to 127.0.0.1:port timed out ("connected" when it connects).
// (No temporaries in the awaited call: g++ 12 frees them wrongly in a coroutine.)
net::awaitable<std::string> dialFailure(constant::Context ctx, std::vector<IpAddr> ips,
                                        uint16_t port) {
  Options opts;
  auto s = co_await DialAddrs(ctx, "tcp4", std::move(ips), port, opts);
  std::string out = "connected";
  if (!s) out = s.error().Text();
  if (!s && Is(s.error(), boost::system::error_code(net::error::timed_out))) out = "timed out";
  co_return out;
}

// On a per-core context the connect's deadline sits on that thread's deadline list: a 30 s
// deadline still ends the unanswered handshake, here with the clock moved by the test.
TEST(Dialer, DeadlineOnAPerCoreContextEndsTheHandshake) {
  FullQueue q;
  ASSERT_GE(q.listener, 0);
  auto ctx = constant::Context::WithTimeout(std::chrono::seconds(30));
  auto r = net::co_spawn(platform::TestShard(), dialFailure(ctx, {IpAddr::V4(127, 0, 0, 1)}, q.port),
                         net::use_future);
  // The dial arms its deadline once its connect is pending; until then there is nothing to
  // fire, so fire again until it ends (bounded).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (r.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < giveUp) {
    platform::FireListedDeadlinesForTesting(std::chrono::seconds(31));
  }
  ASSERT_EQ(r.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(r.get(), "timed out");
}

TEST(Dialer, ConcurrentDialClosesLosers) {
  net::io_context io;
  Settings s;
  s.TCPConcurrent = true;
  SetSettings(s);
  tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("0.0.0.0"), 0));
  uint16_t port = a.local_endpoint().port();
  auto ctx = constant::Context::WithTimeout(std::chrono::seconds(5));
  auto r = run(io, DialAddrs(ctx, "tcp4",
                             {IpAddr::V4(127, 0, 0, 1), IpAddr::V4(127, 0, 0, 2),
                              IpAddr::V4(127, 0, 0, 3)},
                             port, {}));
  SetSettings({});
  ASSERT_TRUE(r) << r.error().Text();
  // The listener saw up to three connections; every loser is closed by the dialer, so
  // reading from it ends at once.
  a.non_blocking(true);
  int accepted = 0, closedLosers = 0;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket peer = a.accept(ec);
    if (ec) break;
    ++accepted;
    char c;
    peer.non_blocking(false);
    if (peer.remote_endpoint() != r->local_endpoint()) {
      size_t n = peer.read_some(net::buffer(&c, 1), ec);
      if (ec == net::error::eof && n == 0) ++closedLosers;
    }
  }
  EXPECT_GE(accepted, 1);
  EXPECT_EQ(closedLosers, accepted - 1);
}

}  // namespace
}  // namespace korvel::dialer
