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
#include "origins.hpp"
#include "upstreams.hpp"

namespace korvel::testing {
namespace {

using tcp = net::ip::tcp;
using udp = net::ip::udp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Two lower-case digits per byte, so a 32-byte digest gives 64 characters and two digests can be
// compared as strings.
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
  // Shared because the writer is detached: if the read side fails early and this coroutine
  // returns, the writer may still be running and needs a place for its digest.
  auto sent = std::make_shared<std::string>();
  // Captures nothing, so a writer still running after bulkEcho has returned does not touch this
  // closure; the connection, the size and the digest are parameters held in its own frame.
  auto writer = [](constant::ConnPtr c, size_t total,
                   std::shared_ptr<std::string> digest) -> net::awaitable<void> {
    SHA256_CTX sha;
    SHA256_Init(&sha);
    std::vector<unsigned char> b(40000);
    // A fixed seed makes the bytes the same in every run, so a failure can be repeated.
    uint32_t x = 12345;
    for (size_t done = 0; done < total;) {
      // The last chunk is cut to what remains: 100 MB is 104857600 bytes, which makes 2621 chunks
      // of 40000 and one of 17600.
      size_t n = std::min(b.size(), total - done);
      for (size_t i = 0; i < n; ++i) {
        // A linear congruential step; unsigned arithmetic wraps modulo 2^32 by definition. The
        // byte is taken from bits 16 to 23 because the lowest bits of such a generator repeat
        // after very few steps. From 12345 the first state is 3554416254, and its byte is 220.
        x = x * 1103515245 + 12345;
        b[i] = static_cast<unsigned char>(x >> 16);
      }
      SHA256_Update(&sha, b.data(), n);
      auto w = co_await c->Write(net::buffer(b.data(), n));
      // On a failed write the loop stops, but the digest is still stored. The reader then comes up
      // short and reports the byte count.
      if (w.Ec) break;
      done += n;
    }
    unsigned char d[32];
    SHA256_Final(d, &sha);
    *digest = hex(d, 32);
  };
  // The writer has to run beside the read loop. If all bytes were written first, the unread echo
  // would fill the socket buffers, the echo server would stop reading, and both sides would wait
  // for each other.
  net::co_spawn(co_await net::this_coro::executor, writer(conn, total, sent), net::detached);
  SHA256_CTX sha;
  SHA256_Init(&sha);
  std::vector<unsigned char> b(32 * 1024);
  size_t got = 0;
  // ss-server ends both directions when the client ends its own, so the echo is read whole
  // before the connection closes.
  while (got < total) {
    auto r = co_await conn->ReadSome(net::buffer(b));
    // The bytes are hashed and counted before the error is checked, so data that arrives together
    // with the end of the stream still counts.
    SHA256_Update(&sha, b.data(), r.N);
    got += r.N;
    if (r.Ec) break;
  }
  conn->Close();
  unsigned char d[32];
  SHA256_Final(d, &sha);
  // The length is compared first, so a cut stream is reported with its byte count and "digests
  // differ" is left for data of full length that was altered.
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
  // Closes the association after ten seconds so that a lost datagram ends the read with an error
  // and does not hang the test. A cancelled wait arrives with an error code and closes nothing.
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
    // A changed datagram is noted and the loop goes on, so the result tells which one it was:
    // "ok;differs;" means the second.
    out += std::string(b.data(), r.N) == msg ? "ok;" : "differs;";
  }
  limit.cancel();
  (*pc)->Close();
  co_return out;
}

// Holds no state of its own; it lets the test below run once for each method name listed further
// down.
class SsMethod : public ::testing::TestWithParam<const char*> {};

TEST_P(SsMethod, BulkBothWaysAndUDP) {
  std::string method = GetParam();
  // Told from the name: aes-128-gcm and chacha20-ietf-poly1305 count as AEAD, while chacha20-ietf
  // has neither part and does not. The flag goes to the server and also decides whether the UDP
  // part runs, so the stream ciphers are tested over TCP alone.
  bool aead = method.find("gcm") != std::string::npos || method.find("poly1305") != std::string::npos;
  SsServer server(method, "test-password-1", aead);
  ASSERT_TRUE(server.Ready) << method;
  Echo echo;
  Engine e(Sprintf("proxies:\n  - {name: ss, type: ss, server: 127.0.0.1, port: %d, cipher: %s, "
                   "password: test-password-1, udp: true}\n",
                   server.Port, method));
  auto p = e.Proxy("ss");
  ASSERT_TRUE(p);
  // The byte count has to equal 100 << 20 in full before the digests are compared, so "intact"
  // covers both length and content.
  EXPECT_EQ(e.Run(bulkEcho(p, echo.Port(), 100 << 20)), "intact");
  if (aead) {
    EXPECT_EQ(e.Run(udpEcho(p, echo.UDPPort())), "ok;ok;");
  }
}

INSTANTIATE_TEST_SUITE_P(
    SsServer, SsMethod,
    ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                      "xchacha20-ietf-poly1305", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",
                      "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "camellia-128-cfb",
                      "camellia-192-cfb", "camellia-256-cfb", "bf-cfb", "chacha20-ietf",
                      "chacha20", "salsa20", "rc4-md5"),
    [](const auto& info) {
      // GoogleTest accepts letters, digits and underscores in a parameter's name, so the dashes
      // are replaced: aes-128-gcm becomes aes_128_gcm.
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
  // The same file fetched without the proxy supplies the expected hash, so the test needs no
  // knowledge of its contents.
  auto want = RunCmd(Sprintf("curl -sS --max-time 30 http://127.0.0.1:%d/big | sha256sum",
                             nginx.Port));
  EXPECT_EQ(big, want);
  auto json = e.Proxy("ss")->MarshalJSON();
  ASSERT_TRUE(json);
  // The password is searched for with its quotes, as a whole JSON string, so the same two letters
  // inside a longer word do not count as a leak.
  EXPECT_EQ(json->find("\"pw\""), std::string::npos) << *json;
  // A wrong password: the server never answers; curl sees nothing.
  EXPECT_EQ(e.Curl(Sprintf("http://localhost:%d/small", nginx.Port), "", 2), "000");
}

}  // namespace
}  // namespace korvel::testing

namespace korvel::testing {
namespace {

// CONNECT through the mixed port and wait for the origin's banner without sending anything.
std::string bannerThrough(uint16_t mixed, uint16_t origin) {
  // The calls on this socket are blocking, so the context is not run and needs no thread.
  net::io_context io;
  tcp::socket c(io);
  c.connect({net::ip::make_address("127.0.0.1"), mixed});
  struct timeval tv {
    10, 0
  };
  ::setsockopt(c.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = Sprintf("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", origin, origin);
  net::write(c, net::buffer(req));
  std::string got;
  char b[1024];
  boost::system::error_code ec;
  // The proxy's response and the banner may come in one read or in several, so everything is
  // collected until the banner's last words are there or an error ends the stream.
  while (got.find("banner first\r\n") == std::string::npos && !ec) {
    size_t n = c.read_some(net::buffer(b), ec);
    got.append(b, n);
  }
  size_t head = got.find("\r\n\r\n");
  // Without a blank line there was no complete response head. What did arrive is returned, so the
  // failed comparison in the test shows it.
  if (head == std::string::npos) return got;
  // The 4 skips the blank line itself. The banner has a single line break and no blank line, so
  // the first match is the end of the response head.
  std::string banner = got.substr(head + 4);
  // The client speaks here for the first time since the CONNECT. The echo of these 4 bytes shows
  // that the stream also carries data towards the origin after its header went out without a
  // payload.
  net::write(c, net::buffer(std::string("ping")), ec);
  std::string echo;
  while (echo.size() < 4 && !ec) {
    size_t n = c.read_some(net::buffer(b), ec);
    echo.append(b, n);
  }
  return banner + echo;
}

// A server-first origin works through plain ss (the header goes at once) and behind obfs,
// whose opening waits for data: a read that comes first sends the header alone.
TEST(SsOutbound, ServerFirstOrigins) {
  BannerServer origin;
  SsServer plain("aes-256-gcm", "pw");
  SsServer obfs("chacha20-ietf-poly1305", "pw", false,
                {"--plugin", "obfs-server", "--plugin-opts", "obfs=http"});
  ASSERT_TRUE(plain.Ready && obfs.Ready);
  // A second listener is tied to the obfs proxy, so one engine serves both paths: the mixed port
  // follows the rule to plain, and this port goes to obfs without a rule.
  uint16_t viaObfs = FreePort();
  Engine e(Sprintf(R"(
proxies:
  - {name: plain, type: ss, server: 127.0.0.1, port: %d, cipher: aes-256-gcm, password: pw}
  - {name: obfs, type: ss, server: 127.0.0.1, port: %d, cipher: chacha20-ietf-poly1305,
     password: pw, plugin: obfs, plugin-opts: {mode: http, host: example.org}}
listeners:
  - {name: via-obfs, type: mixed, listen: 127.0.0.1, port: %d, proxy: obfs}
rules:
  - MATCH,plain
)",
                   plain.Port, obfs.Port, viaObfs));
  ASSERT_TRUE(e.Cfg);
  // The origin's banner and the echoed ping joined together. Anything else, such as an error page
  // or a partial read, would show up in the compared text.
  EXPECT_EQ(bannerThrough(e.Mixed, origin.Port()), "220 banner first\r\nping");
  EXPECT_EQ(bannerThrough(viaObfs, origin.Port()), "220 banner first\r\nping");
}

// korvel -> dante -> ss-server: the ss proxy dials its server through the socks5 proxy it
// names; without dante the dial fails.
TEST(SsOutbound, DialerProxyChainThroughDante) {
  Nginx nginx;
  // Held by pointer so that dante can be stopped halfway through the test while ss-server and
  // nginx keep running.
  auto dante = std::make_unique<Dante>();
  SsServer server("aes-128-gcm", "pw");
  ASSERT_TRUE(nginx.Ready && dante->Ready && server.Ready);
  Engine e(Sprintf(R"(
proxies:
  - {name: dante, type: socks5, server: 127.0.0.1, port: %d}
  - {name: ss, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: pw,
     dialer-proxy: dante}
rules:
  - MATCH,ss
)",
                   dante->Port, server.Port));
  EXPECT_EQ(e.Curl(Sprintf("http://127.0.0.1:%d/small", nginx.Port)), "200");
  EXPECT_EQ(e.Proxy("ss")->ProxyInfo().DialerProxy, "dante");
  // ss-server is still up, so a direct dial to it would succeed. The failure that follows, after
  // the curl that worked, shows that the ss proxy reaches its server through dante.
  dante.reset();
  auto err = e.Fetch("ss", "127.0.0.1", nginx.Port);
  // The error names the ss server's address although dante is the one that is gone: that server is
  // the target the ss proxy was dialing.
  EXPECT_NE(err.find(Sprintf("127.0.0.1:%d connect error", server.Port)), std::string::npos)
      << err;
}

}  // namespace
}  // namespace korvel::testing
