// The ss outbound against ss-server on loopback: for every method ss-server speaks, 100 MB
// each way through one connection arrive intact (SHA-256 on both sides), a UDP datagram comes
// back from an echo server, and curl through the engine's mixed port reaches nginx.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fixture.hpp"
#include "upstreams.hpp"

namespace korvel::testing {
namespace {

using tcp = net::ip::tcp;
using udp = net::ip::udp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A TCP echo server and a UDP echo server on loopback, on their own thread.
struct Echo {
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
      if (n > 0) co_await net::async_write(s, net::buffer(b.data(), n), kTuple);
      if (ec) {
        boost::system::error_code e;
        s.shutdown(tcp::socket::shutdown_send, e);
        co_return;
      }
    }
  }
  net::awaitable<void> echoUDP() {
    char b[65536];
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await u.async_receive_from(net::buffer(b), from, kTuple);
      if (ec) co_return;
      co_await u.async_send_to(net::buffer(b, n), from, kTuple);
    }
  }
};

std::string hex(const unsigned char* d, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += Sprintf("%02x", d[i]);
  return s;
}

// Writes `total` pseudo-random bytes and reads the echo at once; the SHA-256 of what was sent
// and of what came back, or the error.
net::awaitable<std::string> bulkEcho(constant::ProxyPtr p, uint16_t port, size_t total) {
  constant::Metadata md;
  (void)md.SetRemoteAddress(Sprintf("127.0.0.1:%d", port));
  auto c = co_await p->DialContext(constant::Context::WithTimeout(std::chrono::seconds(10)), md);
  if (!c) co_return c.error().Text();
  auto conn = *c;
  auto sent = std::make_shared<std::string>();
  auto writer = [](constant::ConnPtr c, size_t total,
                   std::shared_ptr<std::string> digest) -> net::awaitable<void> {
    SHA256_CTX sha;
    SHA256_Init(&sha);
    std::vector<unsigned char> b(40000);
    uint32_t x = 12345;
    for (size_t done = 0; done < total;) {
      size_t n = std::min(b.size(), total - done);
      for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        b[i] = static_cast<unsigned char>(x >> 16);
      }
      SHA256_Update(&sha, b.data(), n);
      auto w = co_await c->Write(net::buffer(b.data(), n));
      if (w.Ec) break;
      done += n;
    }
    unsigned char d[32];
    SHA256_Final(d, &sha);
    *digest = hex(d, 32);
  };
  net::co_spawn(co_await net::this_coro::executor, writer(conn, total, sent), net::detached);
  SHA256_CTX sha;
  SHA256_Init(&sha);
  std::vector<unsigned char> b(32 * 1024);
  size_t got = 0;
  // ss-server ends both directions when the client ends its own, so the echo is read whole
  // before the connection closes.
  while (got < total) {
    auto r = co_await conn->ReadSome(net::buffer(b));
    SHA256_Update(&sha, b.data(), r.N);
    got += r.N;
    if (r.Ec) break;
  }
  conn->Close();
  unsigned char d[32];
  SHA256_Final(d, &sha);
  if (got != total) co_return Sprintf("got %d of %d bytes", got, total);
  co_return *sent == hex(d, 32) ? "intact" : "digests differ";
}

net::awaitable<std::string> udpEcho(constant::ProxyPtr p, uint16_t port) {
  constant::Metadata md;
  md.NetWork = constant::NetWork::kUDP;
  (void)md.SetRemoteAddress(Sprintf("127.0.0.1:%d", port));
  auto pc = co_await p->ListenPacketContext(
      constant::Context::WithTimeout(std::chrono::seconds(10)), md);
  if (!pc) co_return pc.error().Text();
  net::steady_timer limit(co_await net::this_coro::executor, std::chrono::seconds(10));
  limit.async_wait([pc = *pc](auto ec) {
    if (!ec) pc->Close();
  });
  udp::endpoint to(net::ip::make_address("127.0.0.1"), port);
  std::string out;
  for (std::string msg : std::vector<std::string>{"first datagram", std::string(1400, 'z')}) {
    auto w = co_await (*pc)->WriteTo(net::buffer(msg), to);
    if (w.Ec) co_return "write: " + w.Ec.message();
    std::vector<char> b(65536);
    auto r = co_await (*pc)->ReadFrom(net::buffer(b));
    if (r.Ec) co_return "read: " + r.Ec.message();
    if (r.From != to) co_return "from " + r.From.address().to_string();
    out += std::string(b.data(), r.N) == msg ? "ok;" : "differs;";
  }
  limit.cancel();
  (*pc)->Close();
  co_return out;
}

class SsMethod : public ::testing::TestWithParam<const char*> {};

TEST_P(SsMethod, BulkBothWaysAndUDP) {
  std::string method = GetParam();
  bool aead = method.find("gcm") != std::string::npos || method.find("poly1305") != std::string::npos;
  SsServer server(method, "test-password-1", aead);
  ASSERT_TRUE(server.Ready) << method;
  Echo echo;
  Engine e(Sprintf("proxies:\n  - {name: ss, type: ss, server: 127.0.0.1, port: %d, cipher: %s, "
                   "password: test-password-1, udp: true}\n",
                   server.Port, method));
  auto p = e.Proxy("ss");
  ASSERT_TRUE(p);
  EXPECT_EQ(e.Run(bulkEcho(p, echo.Port(), 100 << 20)), "intact");
  if (aead) EXPECT_EQ(e.Run(udpEcho(p, echo.UDPPort())), "ok;ok;");
}

INSTANTIATE_TEST_SUITE_P(
    SsServer, SsMethod,
    ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                      "xchacha20-ietf-poly1305", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
                      "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "camellia-128-cfb",
                      "camellia-192-cfb", "camellia-256-cfb", "bf-cfb", "chacha20-ietf",
                      "chacha20", "salsa20", "rc4-md5"),
    [](const auto& info) {
      std::string n = info.param;
      for (char& c : n) {
        if (c == '-') c = '_';
      }
      return n;
    });

TEST(SsOutbound, CurlThroughTheEngine) {
  Nginx nginx(8 << 20);
  SsServer server("chacha20-ietf-poly1305", "pw");
  ASSERT_TRUE(nginx.Ready && server.Ready);
  Engine e(Sprintf(R"(
proxies:
  - {name: ss, type: ss, server: 127.0.0.1, port: %d, cipher: chacha20-ietf-poly1305, password: pw}
  - {name: wrong, type: ss, server: 127.0.0.1, port: %d, cipher: chacha20-ietf-poly1305, password: nope}
rules:
  - DOMAIN,localhost,wrong
  - MATCH,ss
)",
                   server.Port, server.Port));
  EXPECT_EQ(e.Curl(Sprintf("http://127.0.0.1:%d/small", nginx.Port)), "200");
  auto big = RunCmd(Sprintf("curl -sS --max-time 30 -x http://127.0.0.1:%d "
                            "http://127.0.0.1:%d/big | sha256sum",
                            e.Mixed, nginx.Port));
  auto want = RunCmd(Sprintf("curl -sS --max-time 30 http://127.0.0.1:%d/big | sha256sum",
                             nginx.Port));
  EXPECT_EQ(big, want);
  // A wrong password: the server never answers; curl sees nothing.
  EXPECT_EQ(e.Curl(Sprintf("http://localhost:%d/small", nginx.Port), "", 2), "000");
}

}  // namespace
}  // namespace korvel::testing
