// The 2022 methods against our own loopback server written from the protocol texts
// (ss2022_server.py): streams and datagrams for each method, identity headers, answers the
// client must refuse (stale, or naming another request), and UDP over TCP 1 and 2 (one TCP
// connection to the server, no datagram to it).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fixture.hpp"
#include "origins.hpp"
#include "upstreams.hpp"

#ifndef KORVEL_OUTBOUND_TEST_DIR
// Without a definition from the build, the server script is looked for in the working directory.
#define KORVEL_OUTBOUND_TEST_DIR "."
#endif

namespace korvel::testing {
namespace {

using tcp = net::ip::tcp;
using udp = net::ip::udp;
// With this token a timer wait hands back its error code as a value and does not throw.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The number in a name pairs the key with a method in the cases below: the 16 keys go with
// aes-128-gcm, the 32 keys with aes-256-gcm and chacha20-poly1305.
constexpr const char* kPSK16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kPSK32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kIPSK16 = "EBESExQVFhcYGRobHB0eHw==";
constexpr const char* kIPSK32 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

// Adds a log file to the started server. Tests count lines in it to learn what reached the server,
// which the client side alone cannot show.
class Py2022 : public Upstream {
 public:
  Py2022(const std::string& method, const std::string& psk, const std::string& ipsk = "",
         std::vector<std::string> flags = {}) {
    // The port and the log path have to be set before argv is built, because argv carries both.
    // The identity key is passed when there is one, and the flags go last; a test uses them to
    // make the server give bad answers.
    dir_ = TempDir("korvel-ss2022");
    Port = FreePort(true);
    log_ = (dir_ / "server.log").string();
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(KORVEL_OUTBOUND_TEST_DIR) + "/ss2022_server.py",
                                  "serve", "--method", method, "--psk", psk, "--port",
                                  std::to_string(Port), "--log", log_};
    if (!ipsk.empty()) argv.insert(argv.end(), {"--ipsk", ipsk});
    argv.insert(argv.end(), flags.begin(), flags.end());
    start(argv);
  }
  // The lines of the server's log that start with `prefix`.
  size_t Count(const std::string& prefix) const {
    // The file is reopened on each call, so a caller can poll it while the server is still
    // writing. If it cannot be opened yet, no line is read and the count is 0.
    std::ifstream f(log_);
    std::string line;
    size_t n = 0;
    while (std::getline(f, line)) n += line.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::string log_;
};

// A few round trips over one stream, then (udp) over one association; "ok" or what failed.
net::awaitable<std::string> roundTrips(constant::ProxyPtr p, uint16_t tcpPort, uint16_t udpPort,
                                       bool udpToo) {
  auto ctx = constant::Context::WithTimeout(std::chrono::seconds(10));
  constant::Metadata md;
  (void)md.SetRemoteAddress(Sprintf("127.0.0.1:%d", tcpPort));
  auto c = co_await p->DialContext(ctx, md);
  if (!c) co_return c.error().Text();
  // One deadline covers the whole stream part. On expiry the connection is closed, so a pending
  // read ends with an error and the coroutine can return. When the timer is cancelled, rearmed or
  // destroyed, the handler gets an error code and leaves the connection alone.
  net::steady_timer limit(co_await net::this_coro::executor, std::chrono::seconds(10));
  limit.async_wait([c = *c](auto ec) {
    if (!ec) c->Close();
  });
  // The middle message is larger than the 70000-byte read buffer, so its 200000 bytes need at
  // least three reads. The short one after it shows that the stream is still in step.
  for (std::string msg : std::vector<std::string>{"hello", std::string(200000, 'x'), "bye"}) {
    auto w = co_await (*c)->Write(net::buffer(msg));
    if (w.Ec) co_return "write: " + w.Ec.message();
    std::string got;
    std::vector<char> b(70000);
    while (got.size() < msg.size()) {
      auto r = co_await (*c)->ReadSome(net::buffer(b));
      // A read may return any part of the echo, so the pieces gather in got until it is as long as
      // the message. Surplus bytes would make got longer, and the comparison after the loop
      // catches them.
      got.append(b.data(), r.N);
      if (r.Ec) co_return "read: " + r.Ec.message();
    }
    if (got != msg) co_return "stream differs";
  }
  (*c)->Close();
  if (!udpToo) co_return "ok";
  constant::Metadata um;
  um.NetWork = constant::NetWork::kUDP;
  (void)um.SetRemoteAddress(Sprintf("127.0.0.1:%d", udpPort));
  auto pc = co_await p->ListenPacketContext(ctx, um);
  if (!pc) co_return pc.error().Text();
  // Setting a new expiry cancels the wait that is still pending, so the handler for the stream
  // ends without acting and the datagram part gets ten seconds of its own.
  limit.expires_after(std::chrono::seconds(10));
  limit.async_wait([pc = *pc](auto ec) {
    if (!ec) pc->Close();
  });
  udp::endpoint to(net::ip::make_address("127.0.0.1"), udpPort);
  for (std::string msg : std::vector<std::string>{"one", "two", std::string(1200, 'u')}) {
    auto w = co_await (*pc)->WriteTo(net::buffer(msg), to);
    if (w.Ec) co_return "udp write: " + w.Ec.message();
    std::vector<char> b(65536);
    auto r = co_await (*pc)->ReadFrom(net::buffer(b));
    if (r.Ec) co_return "udp read: " + r.Ec.message();
    // The answer has to carry the address of the echo server, not that of the ss server that
    // relayed it.
    if (r.From != to) co_return "udp from " + r.From.address().to_string();
    if (std::string(b.data(), r.N) != msg) co_return "datagram differs";
  }
  limit.cancel();
  (*pc)->Close();
  co_return "ok";
}

// An empty ipsk stands for a server without an identity key; the test then leaves it out of both
// the server's arguments and the client's password.
struct Case {
  std::string method, psk, ipsk;
};

// One echo origin serves all cases, while the server and the engine are made anew for each, so the
// log that is counted belongs to the current case alone.
TEST(Ss2022, EachMethodTCPAndUDP) {
  Echo echo;
  std::vector<Case> cases = {
      {"2022-blake3-aes-128-gcm", kPSK16, ""},
      {"2022-blake3-aes-256-gcm", kPSK32, ""},
      {"2022-blake3-chacha20-poly1305", kPSK32, ""},
      {"2022-blake3-aes-128-gcm", kPSK16, kIPSK16},
      {"2022-blake3-aes-256-gcm", kPSK32, kIPSK32},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + (c.ipsk.empty() ? "" : " with an identity key"));
    Py2022 server(c.method, c.psk, c.ipsk);
    ASSERT_TRUE(server.Ready);
    // With an identity key the client's password is both keys joined by a colon, the identity key
    // first; otherwise it is psk alone.
    std::string password = c.ipsk.empty() ? c.psk : c.ipsk + ":" + c.psk;
    Engine e(Sprintf("proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: %d, cipher: %s, "
                     "password: \"%s\", udp: true}\n",
                     server.Port, c.method, password));
    auto p = e.Proxy("s");
    ASSERT_TRUE(p);
    EXPECT_EQ(e.Run(roundTrips(p, echo.acc.local_endpoint().port(), echo.u.local_endpoint().port(),
                               true)),
              "ok");
    EXPECT_EQ(server.Count("refused"), 0u);
  }
}

// Answers that are stale or that name another request's salt end the connection.
TEST(Ss2022, BadAnswersAreRefused) {
  Echo echo;
  for (std::string flag : {"--stale-response", "--wrong-salt"}) {
    SCOPED_TRACE(flag);
    Py2022 server("2022-blake3-aes-128-gcm", kPSK16, "", {flag});
    ASSERT_TRUE(server.Ready);
    Engine e(Sprintf("proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: %d, cipher: "
                     "2022-blake3-aes-128-gcm, password: \"%s\", udp: true}\n",
                     server.Port, kPSK16));
    // UDP is off, so the 0 passed as its port is not used. The text has to start with "read: "
    // because the refusal comes with the answer: a failed dial gives the dial's own error, and a
    // failed write starts with "write: ".
    auto got = e.Run(roundTrips(e.Proxy("s"), echo.acc.local_endpoint().port(), 0, false));
    EXPECT_EQ(got.rfind("read: ", 0), 0u) << got;
  }
  // A stale datagram answer is dropped: the read sees nothing until the association closes,
  // which happens once the server has sent its answer (and a moment more for it to arrive).
  Py2022 server("2022-blake3-aes-256-gcm", kPSK32, "", {"--stale-response"});
  ASSERT_TRUE(server.Ready);
  Engine e(Sprintf("proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: %d, cipher: "
                   "2022-blake3-aes-256-gcm, password: \"%s\", udp: true}\n",
                   server.Port, kPSK32));
  // server is passed by reference, which holds because it is a local of the test and outlives the
  // call to Run.
  auto got = e.Run([](constant::ProxyPtr p, uint16_t port,
                      const Py2022& server) -> net::awaitable<std::string> {
    constant::Metadata um;
    um.NetWork = constant::NetWork::kUDP;
    (void)um.SetRemoteAddress(Sprintf("127.0.0.1:%d", port));
    auto pc = co_await p->ListenPacketContext(
        constant::Context::WithTimeout(std::chrono::seconds(5)), um);
    if (!pc) co_return pc.error().Text();
    auto ex = co_await net::this_coro::executor;
    // Spawned before the read below, which relies on this coroutine to end it. The closure is a
    // temporary that is gone once the statement ends, so pc and server go in as parameters, which
    // the coroutine frame keeps, and not as captures.
    net::co_spawn(
        ex,
        [](constant::PacketConnPtr pc, const Py2022& server) -> net::awaitable<void> {
          net::steady_timer t(co_await net::this_coro::executor);
          // The log is polled every 20 ms. After 20 seconds the wait is given up and pc is closed
          // all the same, so the read ends even if no answer is logged.
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (server.Count("answered udp") == 0 && std::chrono::steady_clock::now() < end) {
            t.expires_after(std::chrono::milliseconds(20));
            co_await t.async_wait(kTuple);
          }
          t.expires_after(std::chrono::milliseconds(100));
          co_await t.async_wait(kTuple);
          pc->Close();
        }(*pc, server),
        net::detached);
    udp::endpoint to(net::ip::make_address("127.0.0.1"), port);
    // The result is not looked at here: a datagram that did not reach the server would leave the
    // count of answers at 0, and the last check expects 1.
    co_await (*pc)->WriteTo(net::buffer("x", 1), to);
    char b[2048];
    auto r = co_await (*pc)->ReadFrom(net::buffer(b));
    co_return r.Ec ? "nothing came" : "a stale answer came through";
  }(e.Proxy("s"), echo.u.local_endpoint().port(), server));
  EXPECT_EQ(got, "nothing came");
  // Silence would also follow if the server had sent nothing. The one logged answer shows that
  // there was something for the client to drop.
  EXPECT_EQ(server.Count("answered udp"), 1u);
}

TEST(Ss2022, UDPOverTCP) {
  Echo echo;
  // Both versions carry the same traffic with a server of their own, so the log counts at the end
  // start from nothing in each round.
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    Py2022 server("2022-blake3-aes-128-gcm", kPSK16);
    ASSERT_TRUE(server.Ready);
    Engine e(Sprintf("proxies:\n  - {name: s, type: ss, server: 127.0.0.1, port: %d, cipher: "
                     "2022-blake3-aes-128-gcm, password: \"%s\", udp: true, udp-over-tcp: true, "
                     "udp-over-tcp-version: %d}\n",
                     server.Port, kPSK16, version));
    auto p = e.Proxy("s");
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->SupportUOT());
    auto got = e.Run([](constant::ProxyPtr p, uint16_t port) -> net::awaitable<std::string> {
      constant::Metadata um;
      um.NetWork = constant::NetWork::kUDP;
      (void)um.SetRemoteAddress(Sprintf("127.0.0.1:%d", port));
      auto pc = co_await p->ListenPacketContext(
          constant::Context::WithTimeout(std::chrono::seconds(5)), um);
      if (!pc) co_return pc.error().Text();
      net::steady_timer limit(co_await net::this_coro::executor, std::chrono::seconds(10));
      // Ends a stalled read by closing the association after ten seconds; the cancel after the
      // loop runs this handler with an error code, and it does nothing.
      limit.async_wait([pc = *pc](auto ec) {
        if (!ec) pc->Close();
      });
      udp::endpoint to(net::ip::make_address("127.0.0.1"), port);
      std::string out;
      // The datagrams share one association and thus one stream. A stream has no message
      // boundaries of its own, so each read returning exactly one whole message shows that the
      // framing keeps them apart.
      for (std::string msg : std::vector<std::string>{"first", "second", std::string(3000, 'q')}) {
        // A write that fails is noticed at the read, which then has no answer to return and is
        // ended by limit.
        co_await (*pc)->WriteTo(net::buffer(msg), to);
        std::vector<char> b(65536);
        auto r = co_await (*pc)->ReadFrom(net::buffer(b));
        if (r.Ec) co_return "read: " + r.Ec.message();
        if (r.From != to) co_return "from " + r.From.address().to_string();
        out += std::string(b.data(), r.N) == msg ? "ok;" : "differs;";
      }
      limit.cancel();
      (*pc)->Close();
      co_return out;
    }(p, echo.u.local_endpoint().port()));
    EXPECT_EQ(got, "ok;ok;ok;");
    // One stream to the server, to the magic name, and no datagram.
    EXPECT_EQ(server.Count("tcp to "), 1u);
    EXPECT_EQ(server.Count("tcp to sp."), 1u);
    EXPECT_EQ(server.Count(Sprintf("uot v%d", version)), 1u);
    // Count looks at the start of a line, so the uot line checked above is not taken for a udp
    // one.
    EXPECT_EQ(server.Count("udp"), 0u);
  }
}

}  // namespace
}  // namespace korvel::testing
