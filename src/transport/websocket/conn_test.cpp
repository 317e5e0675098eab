// The websocket client against a scripted server on loopback: what it owes the server for
// its control frames while its own data cannot go out.

#include "transport/websocket/conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "adapter/outbound/conn.hpp"
#include "common/format.hpp"
#include "transport/wake.hpp"
#include "transport/websocket/frame.hpp"

namespace korvel::transport::websocket {
namespace {

using tcp = net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

struct Shared {
  explicit Shared(net::io_context& io) : readerDone(io.get_executor()) {}
  Wake readerDone;
  bool done = false;
};

// Answers the upgrade, waits until the client's data is under way and stuck (it reads only
// its first bytes), sends `pings` pings and a data frame, and once the client has read that
// frame drains everything, counting the pongs and noting the last one's payload.
net::awaitable<std::string> server(tcp::acceptor& acc, Shared& sh, int pings) {
  auto [ae, s] = co_await acc.async_accept(kTuple);
  if (ae) co_return "accept: " + ae.message();
  std::string in;
  char b[65536];
  while (in.find("\r\n\r\n") == std::string::npos) {
    auto [e, n] = co_await s.async_read_some(net::buffer(b), kTuple);
    if (e) co_return "request: " + e.message();
    in.append(b, n);
  }
  std::string head = in.substr(0, in.find("\r\n\r\n") + 4);
  in.erase(0, head.size());
  auto k = head.find("Sec-WebSocket-Key: ");
  std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Accept: " + AcceptFor(key) +
                       "\r\n\r\n";
  co_await net::async_write(s, net::buffer(answer), kTuple);
  while (in.empty()) {
    auto [e, n] = co_await s.async_read_some(net::buffer(b), kTuple);
    if (e) co_return "data: " + e.message();
    in.append(b, n);
  }
  std::string frames;
  for (int i = 0; i < pings; ++i) {
    std::string payload = Sprintf("p%04d", i);
    AppendFrame(frames, kPing, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()},
                std::nullopt);
  }
  AppendFrame(frames, kBinary, {reinterpret_cast<const uint8_t*>("done"), 4}, std::nullopt);
  co_await net::async_write(s, net::buffer(frames), kTuple);
  while (!sh.done) co_await sh.readerDone.Wait();

  // Everything the client sent: frames, each masked.
  int pongs = 0;
  std::string last;
  for (;;) {
    while (in.size() >= 2) {
      size_t len = uint8_t(in[1]) & 0x7f, at = 2;
      if (len == 126) {
        if (in.size() < 4) break;
        len = (size_t(uint8_t(in[2])) << 8) | uint8_t(in[3]);
        at = 4;
      } else if (len == 127) {
        if (in.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(in[2 + i]);
        at = 10;
      }
      if (in.size() < at + 4 + len) break;
      if ((uint8_t(in[0]) & 0x0f) == kPong) {
        ++pongs;
        uint32_t mask = (uint32_t(uint8_t(in[at])) << 24) | (uint32_t(uint8_t(in[at + 1])) << 16) |
                        (uint32_t(uint8_t(in[at + 2])) << 8) | uint8_t(in[at + 3]);
        last = in.substr(at + 4, len);
        Mask(reinterpret_cast<uint8_t*>(last.data()), last.size(), mask);
      }
      in.erase(0, at + 4 + len);
    }
    auto [e, n] = co_await s.async_read_some(net::buffer(b), kTuple);
    in.append(b, n);
    if (e) break;
  }
  co_return Sprintf("%d pong(s), last %s", pongs, last);
}

// A server that pings while the client's data is stuck behind its unread stream gets one
// pong, for its latest ping: the pongs owed do not pile up in memory meanwhile, however many
// pings come.
TEST(WebsocketConn, PingsWhileDataIsStuckOweOnePong) {
  constexpr int kPings = 1000;
  net::io_context io;
  // Small buffers both ways: the client's first data frame cannot leave, so its writer stays
  // busy while all the pings are read.
  tcp::acceptor acc(io);
  const tcp::endpoint any(net::ip::make_address("127.0.0.1"), 0);
  acc.open(any.protocol());
  acc.set_option(net::socket_base::receive_buffer_size(4096));
  acc.bind(any);
  acc.listen();
  Shared sh(io);
  auto got = net::co_spawn(io, server(acc, sh, kPings), net::use_future);
  net::co_spawn(
      io,
      [](tcp::endpoint to, Shared& sh) -> net::awaitable<void> {
        tcp::socket sock(co_await net::this_coro::executor);
        sock.open(to.protocol());
        sock.set_option(net::socket_base::send_buffer_size(4096));
        auto [ce] = co_await sock.async_connect(to, kTuple);
        if (ce) co_return;
        constant::ConnPtr raw = std::make_shared<outbound::SocketConn>(std::move(sock));
        const auto ctx = constant::Context::WithTimeout(std::chrono::seconds(30));
        ClientOptions opts;
        opts.Host = "ws.test";
        auto ws = co_await Dial(ctx, raw, opts);
        if (!ws) co_return;
        constant::ConnPtr c = *ws;
        // The writer: more than the buffers hold, so it waits for the server.
        net::co_spawn(
            co_await net::this_coro::executor,
            [](constant::ConnPtr c) -> net::awaitable<void> {
              std::string big(1 << 20, 'x');
              co_await c->Write(net::buffer(big));
              c->Close();
            }(c),
            net::detached);
        // The reader, one ping frame at a time.
        char b[7];
        std::string data;
        while (data != "done") {
          auto r = co_await c->ReadSome(net::buffer(b));
          data.append(b, r.N);
          if (r.Ec) break;
        }
        sh.done = true;
        sh.readerDone.Notify();
      }(acc.local_endpoint(), sh),
      net::detached);
  io.run();
  EXPECT_EQ(got.get(), Sprintf("1 pong(s), last p%04d", kPings - 1));
}

}  // namespace
}  // namespace korvel::transport::websocket
