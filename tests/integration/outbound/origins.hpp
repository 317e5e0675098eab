#pragma once
// Origins for the outbound tests on loopback, on a thread of their own: TCP and UDP echo
// servers, and a TCP server that speaks first (a banner, then an echo).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "../common/running.hpp"

namespace korvel::testing {

namespace net = boost::asio;

// A TCP echo server and a UDP echo server on loopback, on their own thread.
struct Echo {
  using tcp = net::ip::tcp;
  using udp = net::ip::udp;
  // as_tuple delivers a failure as an error code in the result, so a closed socket ends a loop
  // through its check of ec and not through an exception.
  static constexpr auto kTuple = net::as_tuple(net::use_awaitable);
  // Declared before the sockets because members are destroyed in reverse order: the sockets go
  // first, while the context they are bound to still exists.
  RunningContext ctx{2};
  tcp::acceptor acc{ctx.Io(), {net::ip::make_address("127.0.0.1"), 0}};
  udp::socket u{ctx.Io(), {net::ip::make_address("127.0.0.1"), 0}};
  Echo() {
    net::co_spawn(acc.get_executor(), accept(), net::detached);
    net::co_spawn(u.get_executor(), echoUDP(), net::detached);
  }
  ~Echo() {
    net::post(acc.get_executor(), [this] {
      acc.close();
      u.close();
    });
    ctx.Stop();
  }
  uint16_t Port() const { return acc.local_endpoint().port(); }
  uint16_t UDPPort() const { return u.local_endpoint().port(); }
  net::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(kTuple);
      if (ec) co_return;
      net::co_spawn(acc.get_executor(), echo(std::move(s)), net::detached);
    }
  }
  static net::awaitable<void> echo(tcp::socket s) {
    std::vector<char> b(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(net::buffer(b), kTuple);
      // Bytes are echoed before ec is looked at, so data that arrives together with an error is
      // not lost.
      if (n > 0) co_await net::async_write(s, net::buffer(b.data(), n), kTuple);
      if (ec) {
        // Half-closes the connection so the peer reads the end of the stream after the echoed
        // data. The error is taken into e and ignored, since the peer may already be gone.
        boost::system::error_code e;
        s.shutdown(tcp::socket::shutdown_send, e);
        co_return;
      }
    }
  }
  net::awaitable<void> echoUDP() {
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is not cut short.
    char b[65536];
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await u.async_receive_from(net::buffer(b), from, kTuple);
      if (ec) co_return;
      co_await u.async_send_to(net::buffer(b, n), from, kTuple);
    }
  }
};

// An origin that speaks first: a banner on accept, then an echo.
struct BannerServer {
  using tcp = net::ip::tcp;
  static constexpr auto kTuple = net::as_tuple(net::use_awaitable);
  RunningContext ctx{1};
  tcp::acceptor acc{ctx.Io(), {net::ip::make_address("127.0.0.1"), 0}};
  BannerServer() { net::co_spawn(acc.get_executor(), accept(), net::detached); }
  ~BannerServer() {
    net::post(acc.get_executor(), [this] { acc.close(); });
    ctx.Stop();
  }
  uint16_t Port() const { return acc.local_endpoint().port(); }
  net::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(kTuple);
      if (ec) co_return;
      net::co_spawn(acc.get_executor(), serve(std::move(s)), net::detached);
    }
  }
  static net::awaitable<void> serve(tcp::socket s) {
    // The temporary string lives until the whole co_await expression ends, so the buffer stays
    // valid during the write.
    co_await net::async_write(s, net::buffer(std::string("220 banner first\r\n")), kTuple);
    char b[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(net::buffer(b), kTuple);
      if (ec) co_return;
      co_await net::async_write(s, net::buffer(b, n), kTuple);
    }
  }
};

}  // namespace korvel::testing
