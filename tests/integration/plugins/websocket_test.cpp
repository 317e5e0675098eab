// v2ray-plugin and gost-plugin against real websocket servers: websockify in front of a
// loopback origin (plain and with TLS) for the plain websocket, and Debian's v2ray-plugin
// server, which reads Mux.Cool on every websocket, for "mux".

#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.hpp"
#include "plugin_env.hpp"
#include "servers.hpp"

namespace korvel::testing {
namespace {

// Dials through the plugin, sends `data` and returns the echo, or the dial's error text.
std::string roundTrip(const outbound::ss::PluginPtr& plugin, const std::string& data) {
  RunningContext rc(1);
  return RunOn(net::make_strand(rc.Executor()), [&]() -> net::awaitable<std::string> {
    auto conn = co_await plugin->DialContext(Seconds(5));
    if (!conn) co_return "dial: " + conn.error().Text();
    auto got = co_await EchoThrough(*conn, data, 50000);
    (*conn)->Close();
    co_return got;
  }());
}

TEST(WebsocketPeer, PlainWebsocketThroughWebsockify) {
  Origin origin;
  Websockify ws(origin.Port);
  ASSERT_TRUE(ws.Ready);
  const std::string data = RandomBytes(2 << 20);
  for (std::string name : {"v2ray-plugin", "gost-plugin"}) {
    auto plugin =
        MustPlugin(name, "{mode: websocket, host: localhost, path: /}", LoopbackServer(ws.Port));
    ASSERT_TRUE(plugin);
    EXPECT_TRUE(roundTrip(plugin, data) == data) << name;
  }
}

TEST(WebsocketPeer, TlsVerifiesByDefaultAndTakesSkipOrPin) {
  CertFiles certs;
  Origin origin;
  Websockify ws(origin.Port, &certs);
  ASSERT_TRUE(ws.Ready);
  const std::string data = RandomBytes(300000);
  const std::string base = "{mode: websocket, host: localhost, tls: true";
  struct Case {
    std::string opts;
    bool ok;
  } cases[] = {
      {base + "}", false},  // a self-signed authority the trust store does not know
      {base + ", skip-cert-verify: true}", true},
      {base + ", fingerprint: '" + certs.Pin + "'}", true},
      {base + ", fingerprint: '" + std::string(64, '0') + "'}", false},
  };
  for (const auto& c : cases) {
    auto plugin = MustPlugin("v2ray-plugin", c.opts, LoopbackServer(ws.Port));
    ASSERT_TRUE(plugin);
    std::string got = roundTrip(plugin, data);
    if (c.ok) {
      EXPECT_TRUE(got == data) << c.opts << ": " << got.substr(0, 200);
    } else {
      EXPECT_EQ(got.rfind("dial: 127.0.0.1:" + std::to_string(ws.Port) + " connect error: ", 0), 0u)
          << c.opts << ": " << got.substr(0, 200);
    }
  }
}

TEST(WebsocketPeer, MuxCoolThroughV2rayPluginServer) {
  CertFiles certs;
  Origin origin;
  Origin banner("welcome\n");
  const std::string data = RandomBytes(1 << 20);
  for (bool tls : {false, true}) {
    V2rayServer server(origin.Port, tls ? &certs : nullptr);
    V2rayServer first(banner.Port, tls ? &certs : nullptr);
    ASSERT_TRUE(server.Ready && first.Ready);
    std::string opts = "{mode: websocket, path: /v2, mux: true, host: localhost";
    if (tls) opts += ", tls: true, skip-cert-verify: true";
    opts += "}";
    auto plugin = MustPlugin("v2ray-plugin", opts, LoopbackServer(server.Port));
    ASSERT_TRUE(plugin);
    EXPECT_TRUE(roundTrip(plugin, data) == data) << opts;

    // An origin that speaks first: the session opens with an empty first write.
    auto speaks = MustPlugin("v2ray-plugin", opts, LoopbackServer(first.Port));
    RunningContext rc(1);
    auto got = RunOn(net::make_strand(rc.Executor()), [&]() -> net::awaitable<std::string> {
      auto conn = co_await speaks->DialContext(Seconds(5));
      if (!conn) co_return "dial: " + conn.error().Text();
      EXPECT_TRUE((*conn)->NeedHandshake());
      co_await (*conn)->Write(net::const_buffer());
      auto s = co_await ReadN(*conn, 8);
      (*conn)->Close();
      co_return s;
    }());
    EXPECT_EQ(got, "welcome\n") << opts;
  }
}

// Opens a connection with an empty first write and returns the n bytes the server sends first.
std::string firstWords(const outbound::ss::PluginPtr& plugin, size_t n) {
  RunningContext rc(1);
  return RunOn(net::make_strand(rc.Executor()), [&]() -> net::awaitable<std::string> {
    auto conn = co_await plugin->DialContext(Seconds(5));
    if (!conn) co_return "dial: " + conn.error().Text();
    co_await (*conn)->Write(net::const_buffer());
    auto s = co_await ReadN(*conn, n);
    (*conn)->Close();
    co_return s;
  }());
}

TEST(WebsocketPeer, HttpUpgradePlainAndFastOpen) {
  OurServer echo("upgrade"), speaks("upgrade", "hello");
  ASSERT_TRUE(echo.Ready && speaks.Ready);
  const std::string data = RandomBytes(1 << 20);
  for (std::string fast : {"false", "true"}) {
    std::string opts =
        "{mode: websocket, v2ray-http-upgrade: true, v2ray-http-upgrade-fast-open: " + fast + "}";
    EXPECT_TRUE(roundTrip(MustPlugin("v2ray-plugin", opts, LoopbackServer(echo.Port)), data) ==
                data)
        << opts;
    EXPECT_EQ(firstWords(MustPlugin("v2ray-plugin", opts, LoopbackServer(speaks.Port)), 5), "hello")
        << opts;
  }
  // gost has no HTTP upgrade: the keys are ignored and a websocket is asked for, which this
  // server refuses.
  auto gost = MustPlugin("gost-plugin", "{mode: websocket, v2ray-http-upgrade: true}",
                         LoopbackServer(echo.Port));
  EXPECT_NE(roundTrip(gost, "x").find("unexpected status 400"), std::string::npos);
}

TEST(WebsocketPeer, GostMuxIsSmuxOverTheWebsocket) {
  OurServer echo("ws-smux"), speaks("ws-smux", "hello");
  ASSERT_TRUE(echo.Ready && speaks.Ready);
  const std::string data = RandomBytes(1 << 20);
  auto plugin =
      MustPlugin("gost-plugin", "{mode: websocket, mux: true}", LoopbackServer(echo.Port));
  EXPECT_TRUE(roundTrip(plugin, data) == data);
  EXPECT_EQ(firstWords(MustPlugin("gost-plugin", "{mode: websocket, mux: true}",
                                  LoopbackServer(speaks.Port)),
                       5),
            "hello");
}

}  // namespace
}  // namespace korvel::testing
