// The socks5, http and ss clients side by side: what each refuses when it is built, and
// StreamConnContext over a connection someone else opened (a relay chain's), where the
// adapter's own layers, TLS or the Shadowsocks plugin, go on before any byte of the protocol,
// just as on a connection the adapter dials itself. Without them a login or a password would
// cross the link in the clear, or the server would meet a stream it cannot read.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/http/http.hpp"
#include "adapter/outbound/socks5/socks5.hpp"
#include "adapter/outbound/ss/ss.hpp"
#include "common/value/value.hpp"

namespace korvel::outbound {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

using Layer = std::function<net::awaitable<Result<constant::ConnPtr>>(
    const constant::Context&, constant::ConnPtr, const constant::Metadata&)>;

struct Case {
  const char* name;
  Layer layer;
  std::string wantPrefix;  // what the server reads first
};

template <typename A>
Layer layerOf(Result<constant::ProxyAdapterPtr> built) {
  EXPECT_TRUE(built) << built.error().Text();
  auto a = std::dynamic_pointer_cast<A>(*built);
  return [a](const constant::Context& ctx, constant::ConnPtr c, const constant::Metadata& md) {
    return a->StreamConnContext(ctx, std::move(c), md);
  };
}

Layer socks5() {
  Socks5Option o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = 1080;
  o.Username = "user";
  o.Password = "secret-password";
  o.TLS = true;
  return layerOf<socks5::Socks5>(NewSocks5(o));
}

Layer http() {
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = 3128;
  o.Username = "user";
  o.Password = "secret-password";
  o.TLS = true;
  return layerOf<http::Http>(NewHttp(o));
}

Layer ss(std::string plugin, std::string opts) {
  ShadowSocksOption o;
  o.Name = "ss";
  o.Server = "127.0.0.1";
  o.Port = 8388;
  o.Cipher = "aes-128-gcm";
  o.Password = "pw";
  o.Plugin = std::move(plugin);
  auto doc = value::Document::ParseYAML(opts);
  EXPECT_TRUE(doc) << opts;
  if (doc) o.PluginOpts = value::Value(*doc, &(*doc)->Root());
  return layerOf<ss::ShadowSocks>(NewShadowSocks(o));
}

// A port no connection can have is refused (ss's plugins would have carried it cut to 16
// bits), and no message shows a secret: a private key that is not PEM text, a header value.
TEST(ProtocolClients, BuildRefusesWithoutShowingSecrets) {
  const std::string key = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7secret";
  struct Case {
    const char* name;
    Result<constant::ProxyAdapterPtr> built;
    std::string want;
  };
  auto socksWith = [](auto f) {
    Socks5Option o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = 1080;
    f(o);
    return NewSocks5(o);
  };
  auto httpWith = [](auto f) {
    HttpOption o;
    o.Name = "h";
    o.Server = "127.0.0.1";
    o.Port = 3128;
    f(o);
    return NewHttp(o);
  };
  auto ssWith = [](auto f) {
    ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = 8388;
    o.Cipher = "aes-128-gcm";
    o.Password = "pw";
    f(o);
    return NewShadowSocks(o);
  };
  auto pem = [&](auto& o) {
    o.TLS = true;
    o.TLSOpts.Certificate = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
    o.TLSOpts.PrivateKey = key;
  };
  std::vector<Case> cases;
  cases.push_back({"socks5 port", socksWith([](auto& o) { o.Port = 70000; }),
                   "socks5: port 70000 is out of range"});
  cases.push_back({"http port", httpWith([](auto& o) { o.Port = -1; }),
                   "http: port -1 is out of range"});
  cases.push_back({"ss port", ssWith([](auto& o) { o.Port = 65536; }),
                   "ss: port 65536 is out of range"});
  cases.push_back({"socks5 key", socksWith(pem),
                   "private-key: neither PEM text nor a readable file under the safe paths"});
  cases.push_back({"http key", httpWith(pem),
                   "private-key: neither PEM text nor a readable file under the safe paths"});
  auto doc = value::Document::ParseYAML(
      "{mode: websocket, headers: {Authorization: \"Bearer s3cret\\r\\nX: 1\"}}");
  ASSERT_TRUE(doc);
  cases.push_back({"v2ray-plugin header", ssWith([&](auto& o) {
                     o.Plugin = "v2ray-plugin";
                     o.PluginOpts = value::Value(*doc, &(*doc)->Root());
                   }),
                   "ss 127.0.0.1:8388 initialize v2ray-plugin error: header Authorization holds "
                   "a line break or NUL"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.built ? std::string("built") : c.built.error().Text(), c.want);
  }
  // In range, 0 included (a dial to it fails on its own), the clients build.
  EXPECT_TRUE(socksWith([](auto& o) { o.Port = 65535; }));
  EXPECT_TRUE(ssWith([](auto& o) { o.Port = 0; }));
}

// Runs the layer over a fresh loopback connection; returns the first bytes the server read.
std::string firstBytes(const Layer& layer, size_t want) {
  net::io_context io;
  tcp::acceptor acc(io, {net::ip::make_address("127.0.0.1"), 0});
  auto got = net::co_spawn(
      io,
      [](tcp::acceptor& acc, size_t want) -> net::awaitable<std::string> {
        auto [ec, s] = co_await acc.async_accept(kTuple);
        if (ec) co_return "accept: " + ec.message();
        std::string in;
        char b[512];
        while (in.size() < want) {
          auto [e, n] = co_await s.async_read_some(net::buffer(b), kTuple);
          in.append(b, n);
          if (e) break;
        }
        co_return in.substr(0, want);
      }(acc, want),
      net::use_future);
  net::co_spawn(
      io,
      [](const Layer& layer, tcp::endpoint to) -> net::awaitable<void> {
        tcp::socket s(co_await net::this_coro::executor);
        auto [ec] = co_await s.async_connect(to, kTuple);
        if (ec) co_return;
        constant::ConnPtr conn = std::make_shared<SocketConn>(std::move(s));
        constant::Metadata md;
        md.Host = "example.org";
        md.DstPort = 80;
        const auto ctx = constant::Context::WithTimeout(std::chrono::seconds(5));
        auto c = co_await layer(ctx, conn, md);
        // A carrier that holds its opening for the first data sends it now.
        if (c) co_await (*c)->Write(net::buffer("data", 4));
        if (c) (*c)->Close();
        conn->Close();
      }(layer, acc.local_endpoint()),
      net::detached);
  io.run();
  return got.get();
}

TEST(StreamConnContext, TheAdaptersOwnLayersComeFirst) {
  const std::vector<Case> cases = {
      {"socks5 tls: a TLS record, no greeting", socks5(), "\x16\x03"},
      {"http tls: a TLS record, no CONNECT", http(), "\x16\x03"},
      {"ss obfs http", ss("obfs", "{mode: http, host: www.example.com}"), "GET / HTTP/1.1\r\n"},
      {"ss obfs tls", ss("obfs", "{mode: tls}"), "\x16\x03\x01"},
      {"ss v2ray-plugin", ss("v2ray-plugin", "{mode: websocket, path: /ws}"), "GET /ws HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstBytes(c.layer, c.wantPrefix.size()), c.wantPrefix);
  }
}

}  // namespace
}  // namespace korvel::outbound
