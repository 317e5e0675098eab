// Drives the HTTP proxy's whole exchange with arbitrary bytes on both sides: a client sends
// the first part of the input (requests, bodies, trailers; then it ends its side) to the
// proxy's connection handler, and every upstream connection the proxy dials reaches an
// in-process origin that answers with the second part (heads, bodies of every framing,
// trailers) and then ends its side. Nothing may crash, and the exchange must end once both
// peers have ended.
//
// Input: two bytes (big-endian) giving the client part's length, the client part, the
// origin part.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "listener/http/pool_limits.hpp"
#include "listener/inbound/auth.hpp"
#include "listener/inbound/settings.hpp"
#include "listener/pipe.hpp"
#include "listener/server.hpp"

namespace net = boost::asio;
using net::ip::tcp;
using namespace korvel;
using namespace korvel::listener;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

template <typename Stream>
net::awaitable<void> drain(Stream& s) {
  char buf[16384];
  while (true) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), kTuple);
    if (ec) co_return;
  }
}

// Answers with the origin part, ends its side, and reads what the proxy sends until its end.
net::awaitable<void> origin(LocalSocket s, std::string answer) {
  co_await net::async_write(s, net::buffer(answer), kTuple);
  boost::system::error_code ec;
  s.shutdown(net::socket_base::shutdown_send, ec);
  co_await drain(s);
}

// Every destination is the in-process origin; CONNECT tunnels are refused (closed).
class originTunnel final : public constant::Tunnel {
 public:
  std::string answer;
  net::awaitable<void> HandleTCPConn(tcp::socket, constant::MetadataPtr, std::string) override {
    co_return;
  }
  net::awaitable<void> HandleTCPConn(constant::ConnPtr conn, constant::MetadataPtr) override {
    conn->Close();
    co_return;
  }
  net::awaitable<constant::ConnPtr> DialTCP(constant::MetadataPtr) override {
    auto ex = co_await net::this_coro::executor;
    auto pair = NewSocketPair(ex);
    if (!pair) co_return nullptr;
    net::co_spawn(ex, origin(std::move(pair->second), answer), net::detached);
    co_return std::make_shared<PairConn>(std::move(pair->first));
  }
  void HandleUDPPacket(std::unique_ptr<constant::UDPPacket> p, constant::MetadataPtr) override {
    p->Drop();
  }
  std::shared_ptr<const constant::ProxyTable> Proxies() const override {
    return std::make_shared<constant::ProxyTable>();
  }
};

struct world {
  net::io_context io{1};
  tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
  originTunnel tunnel;
  world() {
    InboundSettings s;
    s.LanAllowedIPs = {*Prefix::Parse("0.0.0.0/0")};
    SetSettings(s);
    http::SetPoolLimits({0, std::chrono::milliseconds(1)});  // nothing waits idle
  }
};

net::awaitable<void> client(tcp::socket s, std::string bytes, bool& ended) {
  co_await net::async_write(s, net::buffer(bytes), kTuple);
  boost::system::error_code ec;
  s.shutdown(net::socket_base::shutdown_send, ec);
  co_await drain(s);
  ended = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static world* w = new world;
  if (size < 2) return 0;
  size_t clientLen = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
  std::string clientPart(reinterpret_cast<const char*>(data + 2), clientLen);
  w->tunnel.answer.assign(reinterpret_cast<const char*>(data + 2 + clientLen),
                          size - 2 - clientLen);

  tcp::socket c(w->io);
  c.connect(w->acceptor.local_endpoint());
  tcp::socket served = w->acceptor.accept();
  bool ended = false;
  net::co_spawn(w->io, client(std::move(c), std::move(clientPart), ended), net::detached);
  net::co_spawn(w->io, HandleHTTP(std::move(served), {}, w->tunnel, PassThroughAuthStore(), {}, {}),
                [](std::exception_ptr e) {
                  if (e) std::abort();  // nothing may throw out of a connection
                });
  w->io.restart();
  w->io.run_for(std::chrono::seconds(3));
  if (!ended) std::abort();  // both peers ended and the proxy still held the client
  // Whatever is left (a parked upstream, a timer) ends with the next run.
  return 0;
}
