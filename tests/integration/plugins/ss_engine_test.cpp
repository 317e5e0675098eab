// Shadowsocks through each plugin end to end: the engine reads a configuration with an ss
// proxy and its plugin-opts, curl goes through the mixed port to nginx, and ss-server sits
// behind the plugin's real server (obfs-server, Debian's v2ray-plugin server, websockify,
// kcptun-server). An origin that speaks first is reached through each as well: the client
// only listens, so the Shadowsocks request header goes out alone once it has been silent.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "../outbound/fixture.hpp"
#include "../outbound/upstreams.hpp"
#include "fixtures.hpp"
#include "servers.hpp"

namespace korvel::testing {
namespace {

// Opens a tunnel through the engine's mixed port with CONNECT and returns what the origin
// says first, without sending it anything.
std::string greetingThrough(uint16_t mixed, uint16_t origin) {
  net::io_context io;
  net::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({net::ip::make_address("127.0.0.1"), mixed}, ec);
  if (ec) return "connect: " + ec.message();
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req =
      Sprintf("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", origin, origin);
  net::write(s, net::buffer(req), ec);
  std::string got;
  char buf[1024];
  while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4 + 6) {
    size_t n = s.read_some(net::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  auto head = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 200", 0) != 0 || head == std::string::npos) return "answer: " + got;
  return got.substr(head + 4);
}

struct PluginSetup {
  std::string name;
  // Starts the plugin's server in front of ss-server (port ss); returns the proxy's
  // "port" and the plugin part of its entry.
  std::function<std::pair<uint16_t, std::string>(uint16_t ss)> start;
};

class SsPluginEngine : public ::testing::TestWithParam<int> {};

TEST_P(SsPluginEngine, CurlAndAGreeting) {
  Nginx nginx(4 << 20);
  Origin greeter("hello\n");
  SsServer ss("aes-256-gcm", "plugin-test");
  ASSERT_TRUE(nginx.Ready && ss.Ready);
  CertFiles certs;
  std::vector<std::shared_ptr<void>> keep;
  auto hold = [&](auto server) {
    auto p = std::make_shared<decltype(server)>(std::move(server));
    keep.push_back(p);
    return p;
  };
  const PluginSetup setups[] = {
      {"obfs http",
       [&](uint16_t t) {
         auto s = hold(std::make_unique<ObfsServer>("http", t));
         return std::pair{
             (*s)->Port,
             std::string("plugin: obfs, plugin-opts: {mode: http, host: www.example.com}")};
       }},
      {"obfs tls",
       [&](uint16_t t) {
         auto s = hold(std::make_unique<ObfsServer>("tls", t));
         return std::pair{(*s)->Port, std::string("plugin: obfs, plugin-opts: {mode: tls}")};
       }},
      {"v2ray-plugin mux",
       [&](uint16_t t) {
         auto s = hold(std::make_unique<V2rayServer>(t));
         return std::pair{
             (*s)->Port,
             std::string(
                 "plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /v2, mux: true}")};
       }},
      {"v2ray-plugin mux tls",
       [&](uint16_t t) {
         auto s = hold(std::make_unique<V2rayServer>(t, &certs));
         return std::pair{
             (*s)->Port,
             "plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /v2, mux: true, "
             "tls: true, host: localhost, fingerprint: '" +
                 certs.Pin + "'}"};
       }},
      {"v2ray-plugin websockify",
       [&](uint16_t t) {
         auto s = hold(std::make_unique<Websockify>(t));
         return std::pair{(*s)->Port,
                          std::string("plugin: v2ray-plugin, plugin-opts: {mode: websocket}")};
       }},
      {"v2ray-plugin websockify tls",
       [&](uint16_t t) {
         auto s = hold(std::make_unique<Websockify>(t, &certs));
         return std::pair{
             (*s)->Port,
             std::string("plugin: v2ray-plugin, plugin-opts: {mode: websocket, tls: true, "
                         "host: localhost, skip-cert-verify: true}")};
       }},
      {"gost-plugin websockify",
       [&](uint16_t t) {
         auto s = hold(std::make_unique<Websockify>(t));
         return std::pair{(*s)->Port,
                          std::string("plugin: gost-plugin, plugin-opts: {mode: websocket}")};
       }},
      {"kcptun defaults",
       [&](uint16_t t) {
         auto s =
             hold(std::make_unique<KcptunServer>(t, std::vector<std::string>{"--smuxver", "2"}));
         return std::pair{(*s)->Port,
                          std::string("plugin: kcptun, plugin-opts: {key: korvel test key}")};
       }},
      {"kcptun smux 1 nocomp salsa20",
       [&](uint16_t t) {
         auto s = hold(std::make_unique<KcptunServer>(
             t,
             std::vector<std::string>{"--crypt", "salsa20", "--nocomp", "--ds", "0", "--ps", "0"}));
         return std::pair{
             (*s)->Port,
             std::string("plugin: kcptun, plugin-opts: {key: korvel test key, crypt: salsa20, "
                         "smuxver: 1, nocomp: true, datashard: 0, parityshard: 0}")};
       }},
  };
  // Every setup twice: once towards ss-server, once towards a greeter behind its own ss-server.
  SsServer ssGreeter("aes-256-gcm", "plugin-test");
  ASSERT_TRUE(ssGreeter.Ready);
  {
    const auto& setup = setups[GetParam()];
    auto [port, plugin] = setup.start(ss.Port);
    auto [greetPort, greetPlugin] = setup.start(ssGreeter.Port);
    // One engine for both (its proxies stay in the process-wide tunnel until the next
    // configuration replaces them, so a second engine would outlive the first one's threads).
    Engine e(Sprintf(R"(
proxies:
  - {name: ss, type: ss, server: 127.0.0.1, port: %d, cipher: aes-256-gcm, password: plugin-test, %s}
  - {name: greet, type: ss, server: 127.0.0.1, port: %d, cipher: aes-256-gcm, password: plugin-test, %s}
rules:
  - DST-PORT,%d,greet
  - MATCH,ss
)",
                     port, plugin, greetPort, greetPlugin, greeter.Port));
    EXPECT_EQ(e.Curl(Sprintf("http://127.0.0.1:%d/small", nginx.Port)), "200") << setup.name;
    auto big =
        RunCmd(Sprintf("curl -sS --max-time 30 -x http://127.0.0.1:%d http://127.0.0.1:%d/big "
                       "| sha256sum",
                       e.Mixed, nginx.Port));
    auto want =
        RunCmd(Sprintf("curl -sS --max-time 30 http://127.0.0.1:%d/big | sha256sum", nginx.Port));
    EXPECT_EQ(big, want) << setup.name;
    EXPECT_EQ(greetingThrough(e.Mixed, greeter.Port), "hello\n") << setup.name;
  }
}

// obfs http and tls, v2ray-plugin with mux (plain, TLS) and without (websockify plain, TLS),
// gost-plugin without mux, kcptun with its defaults and with smux 1, salsa20, no compression
// and no error correction.
INSTANTIATE_TEST_SUITE_P(Plugins, SsPluginEngine, ::testing::Range(0, 9));

}  // namespace
}  // namespace korvel::testing
