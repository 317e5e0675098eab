// Whole configurations through the real core: a generated document with every section this
// engine runs, the states a setupConfig goes through, re-applies under live traffic, and what
// each updateConfig member changes in the running engine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "../groups/engine.hpp"
#include "common/format.hpp"
#include "common/running.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// curl through the SOCKS5 port (names resolved by curl: the engine sees an address); the body,
// or "curl: <status>".
std::string curlSocks(uint16_t socks, const std::string& url, const std::string& extra = "") {
  int rc = 0;
  std::string out = RunCmd(Sprintf("curl -sSf --max-time 8 --socks5 127.0.0.1:%d %s '%s' 2>/dev/null",
                                    socks, extra, url),
                           &rc);
  return rc == 0 ? out : "curl: " + std::to_string(rc);
}

// dig against the engine's DNS server; the answer lines.
std::string dig(uint16_t port, const std::string& name) {
  return RunCmd(Sprintf("dig +short +time=3 +tries=1 @127.0.0.1 -p %d %s A", port, name));
}

// A SOCKS5 CONNECT to 127.0.0.1:target through the proxy port, handshake done; -1 on failure.
int socksConnect(uint16_t proxy, uint16_t target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxy);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string hello("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  hello += static_cast<char>(target >> 8);
  hello += static_cast<char>(target & 0xff);
  char buf[12];
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size()) ||
      ::recv(fd, buf, 12, MSG_WAITALL) != 12 || buf[3] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An HTTP/1.1 request on an open tunnel; the status line.
std::string httpGet(int fd, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return "";
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  // the 64-byte body of /small
  size_t body = got.find("\r\n\r\n");
  while (body != std::string::npos && got.size() < body + 4 + 64) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got.substr(0, got.find("\r\n"));
}

struct Ports {
  uint16_t mixed = FreePort(true), socks = FreePort(true), http = FreePort(), dns = FreePort(true),
           named = FreePort(), tunnelText = FreePort(true), tunnelMap = FreePort(),
           forwarder = FreePort(true), redir = FreePort(true), tproxy = FreePort(true),
           redirEntry = FreePort(true), tproxyEntry = FreePort(true);
};

// A document with every section: hundreds of proxies of several kinds (the SOCKS and HTTP
// ones lead back into the engine's own ports, whose connections the rules send out
// directly), the four group kinds with one listed before its member, file, inline and http
// proxy providers, file and inline rule providers, sub-rules, hosts with an alias and "lan",
// DNS on a dnsmasq upstream, the sniffer, every listener kind built here (the transparent
// ones need CAP_NET_ADMIN, as the tests run), both tunnel forms.
std::string everySection(const Ports& p, uint16_t nginx, uint16_t dnsmasq, uint16_t origin) {
  std::string proxies;
  for (int i = 0; i < 120; ++i) {
    proxies += Sprintf("  - {name: s%d, type: socks5, server: 127.0.0.1, port: %d, udp: true}\n", i,
                       p.socks);
    proxies += Sprintf("  - {name: h%d, type: http, server: 127.0.0.1, port: %d}\n", i, p.http);
    proxies += Sprintf("  - {name: ss%d, type: ss, server: 127.0.0.1, port: 9, cipher: "
                       "aes-128-gcm, password: pw%d}\n", i, i);
  }
  proxies += "  - {name: refuse, type: reject}\n  - {name: d4, type: direct, ip-version: ipv4}\n";
  return Sprintf(R"(mixed-port: %d
socks-port: %d
port: %d
redir-port: %d
tproxy-port: %d
mode: rule
log-level: info
ipv6: false
unified-delay: true
tcp-concurrent: true
find-process-mode: off
global-ua: korvel-test/1
profile: {store-selected: true}
experimental: {quic-go-disable-ecn: true}
ntp: {enable: false, server: time.test}
hosts:
  site.test: 127.0.0.1
  alias.test: site.test
  office.test: lan
dns:
  enable: true
  listen: 127.0.0.1:%d
  ipv6: false
  enhanced-mode: redir-host
  default-nameserver: [127.0.0.1:%d]
  nameserver: [127.0.0.1:%d]
  nameserver-policy: {"+.korvel": 127.0.0.1:%d}
sniffer:
  enable: true
  parse-pure-ip: true
  sniff:
    HTTP: {ports: [%d], override-destination: false}
    TLS: {ports: [443]}
  skip-domain: ["+.skip.test"]
proxies:
%s
proxy-providers:
  inline-p: {type: inline, payload: [{name: inline-d, type: direct}]}
  file-p: {type: file, path: file-p.yaml}
  http-p: {type: http, url: "http://127.0.0.1:%d/sub", path: http-p.yaml, interval: 3600}
proxy-groups:
  - {name: main, type: select, proxies: [auto, fb, lb, DIRECT, refuse]}
  - {name: auto, type: url-test, proxies: [s0, s1, h0], use: [file-p], lazy: true,
     url: "http://127.0.0.1:%d/small", interval: 600}
  - {name: fb, type: fallback, proxies: [h1, s2], use: [http-p], lazy: true,
     url: "http://127.0.0.1:%d/small", interval: 600}
  - {name: lb, type: load-balance, proxies: [d4], use: [inline-p], strategy: round-robin,
     lazy: true, url: "http://127.0.0.1:%d/small", interval: 600}
rule-providers:
  blocked: {type: file, behavior: domain, format: text, path: blocked.txt}
  nets: {type: inline, behavior: ipcidr, payload: [10.99.0.0/16]}
sub-rules:
  web:
    - DOMAIN,site.test,main
    - MATCH,DIRECT
listeners:
  - {name: named-mixed, type: mixed, port: %d, listen: 127.0.0.1}
  - {name: named-redir, type: redir, port: %d, listen: 127.0.0.1}
  - {name: named-tproxy, type: tproxy, port: %d, listen: 127.0.0.1}
  - {name: fwd, type: tunnel, port: %d, listen: 127.0.0.1, network: [tcp, udp],
     target: 127.0.0.1:%d}
tunnels:
  - tcp/udp,127.0.0.1:%d,127.0.0.1:%d,DIRECT
  - {network: [tcp], address: 127.0.0.1:%d, target: 127.0.0.1:%d, proxy: fb}
rules:
  - IN-PORT,%d,DIRECT
  - IN-PORT,%d,DIRECT
  - RULE-SET,blocked,REJECT
  - RULE-SET,nets,REJECT,no-resolve
  - DOMAIN,blocked-by-name.test,refuse
  - SUB-RULE,(NETWORK,TCP),web
)",
                 p.mixed, p.socks, p.http, p.redir, p.tproxy, p.dns, dnsmasq, dnsmasq, dnsmasq, nginx, proxies,
                 origin, nginx, nginx, nginx, p.named, p.redirEntry, p.tproxyEntry, p.forwarder, nginx, p.tunnelText, nginx,
                 p.tunnelMap, nginx, p.socks, p.http);
}

TEST(FullDocument, EverySectionRunsThroughSetupConfig) {
  Nginx nginx;
  ASSERT_TRUE(nginx.Ready);
  Dnsmasq dnsmasq;
  ASSERT_TRUE(dnsmasq.Ready);
  Engine core;
  auto sub = core.Home() / "http-sub.yaml";
  std::ofstream(sub) << "proxies: [{name: from-http, type: direct}]\n";
  Origin origin("127.0.0.1", 0, "o", "", {"--file", sub.string()});
  std::ofstream(core.Home() / "file-p.yaml") << "proxies: [{name: from-file, type: direct}]\n";
  std::ofstream(core.Home() / "blocked.txt") << "+.blocked.test\n";
  Ports p;
  const std::string doc = everySection(p, nginx.Port, dnsmasq.Port, origin.Port);

  ASSERT_EQ(core.Setup(doc), "");
  // "loaded" came before the reply: the reader saw it first.
  EXPECT_FALSE(core.TakePushes("loaded").empty());
  ASSERT_EQ(core.Call("startListener")["data"], json::value(true));

  const std::string small(64, 's');
  // The sub-rule sends site.test to "main" (first member: url-test over SOCKS and HTTP
  // proxies that come back in through the engine's own ports and leave directly).
  EXPECT_EQ(core.Curl(p.mixed, Sprintf("http://site.test:%d/small", nginx.Port)), small);
  EXPECT_EQ(curlSocks(p.socks, Sprintf("http://127.0.0.1:%d/small", nginx.Port)), small);
  EXPECT_EQ(core.Curl(p.http, Sprintf("http://alias.test:%d/small", nginx.Port)), small)
      << "the alias resolves through the hosts table";
  EXPECT_EQ(core.Curl(p.named, Sprintf("http://127.0.0.1:%d/small", nginx.Port)), small);
  EXPECT_EQ(core.Curl(p.mixed, Sprintf("http://x.blocked.test:%d/small", nginx.Port)), "curl: 22")
      << "the file rule set rejects";
  EXPECT_EQ(core.Curl(p.mixed, "http://10.99.1.1/small"), "curl: 22") << "the inline set";
  EXPECT_EQ(core.Curl(p.mixed, Sprintf("http://blocked-by-name.test:%d/", nginx.Port)), "curl: 22");
  for (uint16_t port : {p.forwarder, p.tunnelText, p.tunnelMap}) {
    int rc = 0;
    EXPECT_EQ(RunCmd(Sprintf("curl -sSf --max-time 8 http://127.0.0.1:%d/small", port), &rc), small)
        << "forwarder on " << port;
  }
  // The transparent ports listen (what reaches them is redirected traffic, tested with the
  // listener kinds).
  for (uint16_t port : {p.redir, p.tproxy, p.redirEntry, p.tproxyEntry}) {
    EXPECT_FALSE(ListenInodes(port).empty()) << port;
  }
  // The DNS server answers from the hosts table and from the dnsmasq upstream.
  EXPECT_EQ(dig(p.dns, "site.test"), "127.0.0.1\n");
  EXPECT_EQ(dig(p.dns, "test.korvel"), "10.1.2.3\n");

  // The sniffer named the connection by the Host it sent to an address.
  int fd = socksConnect(p.mixed, nginx.Port);
  ASSERT_GE(fd, 0);
  std::string req = "GET /small HTTP/1.1\r\nHost: sniffed.test\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  char buf[512];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_NE(core.CallText("getConnections").find(R"("sniffHost":"sniffed.test")"),
            std::string::npos);
  ::close(fd);

  // Every proxy provider is listed, the http one with what it downloaded.
  auto providers = core.CallText("getExternalProviders");
  for (const char* name : {"inline-p", "file-p", "http-p"}) {
    EXPECT_NE(providers.find(Sprintf("\"%s\"", name)), std::string::npos) << name;
  }
  EXPECT_NE(core.CallText("getProxies").find("from-http"), std::string::npos);
}

// While providers load the engine takes no outside connections but answers actions; once the
// reply is there, connections pass. A rule provider whose file is missing is reported and the
// setup completes.
TEST(SetupStates, ProvidersLoadWhileOutsideConnectionsWait) {
  Nginx nginx;
  ASSERT_TRUE(nginx.Ready);
  Engine core;
  auto sub = core.Home() / "origin-slow.yaml";
  std::ofstream(sub) << "proxies: [{name: slow-d, type: direct}]\n";
  Origin origin("127.0.0.1", 0, "o", "", {"--file", sub.string()});
  const uint16_t mixed = FreePort(true);
  const std::string doc = Sprintf(R"(
mixed-port: %d
proxy-providers:
  slow: {type: http, url: "http://127.0.0.1:%d/sub?ms=2000", path: slow.yaml, interval: 3600}
rule-providers:
  gone: {type: file, behavior: domain, format: text, path: no-such-file.txt}
proxy-groups: [{name: G, type: select, use: [slow]}]
rules: ["RULE-SET,gone,REJECT", "MATCH,DIRECT"]
)",
                                  mixed, origin.Port);
  // Listeners up first, on a plain configuration: the mixed port is open throughout.
  ASSERT_EQ(core.Setup(Sprintf("mixed-port: %d\n", mixed)), "");
  ASSERT_EQ(core.Call("startListener")["data"], json::value(true));
  const std::string url = Sprintf("http://127.0.0.1:%d/small", nginx.Port);
  ASSERT_EQ(core.Curl(mixed, url), std::string(64, 's'));

  auto path = core.Home() / "states.yaml";
  std::ofstream(path) << doc;
  auto cfg = core.Call("getConfig", json::string(path.string()));
  ASSERT_EQ(cfg["code"], json::value(0));
  std::string setupId = core.Send("setupConfig", json::string(json::serialize(
                                                     json::object{{"config", cfg["data"]}})));
  ASSERT_TRUE(core.WaitLog("Start initial provider slow"));
  // The download is on its way (it passes: the engine's own connection); outside ones wait.
  auto refusedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(core.Curl(mixed, url).rfind("curl: ", 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - refusedAt, 1500ms) << "refused at once";
  EXPECT_EQ(core.Call("getIsInit", nullptr, Millis(1500))["data"], json::value(true));
  auto r = core.Wait(setupId);
  EXPECT_EQ(r["data"], "");
  EXPECT_TRUE(core.WaitLog("initial rule provider gone error: "));
  EXPECT_EQ(core.Curl(mixed, url), std::string(64, 's'));
  EXPECT_NE(core.CallText("getProxies").find("slow-d"), std::string::npos);
}

// Five re-applies under a running download and an idle SOCKS connection: both go on, the
// listening sockets are the same, and a changed port reopens only its own listener.
TEST(Reapply, KeepsListenersAndLiveConnections) {
  Nginx nginx(size_t{1} << 30);
  ASSERT_TRUE(nginx.Ready);
  Engine core;
  const uint16_t mixed = FreePort(true), socks = FreePort(true);
  auto doc = [&](uint16_t socksPort) {
    return Sprintf("mixed-port: %d\nsocks-port: %d\nlog-level: info\n"
                   "proxies: [{name: d, type: direct}]\n"
                   "proxy-groups: [{name: G, type: select, proxies: [d]}]\n"
                   "rules: [\"MATCH,G\"]\n",
                   mixed, socksPort);
  };
  ASSERT_EQ(core.Setup(doc(socks)), "");
  ASSERT_EQ(core.Call("startListener")["data"], json::value(true));
  const auto mixedInodes = ListenInodes(mixed), socksInodes = ListenInodes(socks);
  ASSERT_FALSE(mixedInodes.empty());
  ASSERT_FALSE(socksInodes.empty());

  int idle = socksConnect(socks, nginx.Port);
  ASSERT_GE(idle, 0);
  // 1 GiB at a bounded rate, so that it is still running during the re-applies.
  auto download = std::async(std::launch::async, [&] {
    return RunCmd(Sprintf("curl -s --max-time 60 --limit-rate 400M -o /dev/null -w '%%{size_download}' "
                          "-x http://127.0.0.1:%d http://127.0.0.1:%d/big",
                          mixed, nginx.Port));
  });
  ASSERT_TRUE(Eventually([&] { return core.CallText("getConnections").find("/big") !=
                                          std::string::npos ||
                                      core.CallText("getTraffic") != R"({"down":0,"up":0})"; },
                         Millis(10000)));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(core.Setup(doc(socks)), "") << "re-apply " << i;
    EXPECT_EQ(ListenInodes(mixed), mixedInodes) << "re-apply " << i;
    EXPECT_EQ(ListenInodes(socks), socksInodes) << "re-apply " << i;
  }
  EXPECT_EQ(download.get(), std::to_string(size_t{1} << 30)) << "the download was not cut";
  EXPECT_EQ(httpGet(idle, "/small"), "HTTP/1.1 200 OK") << "the idle connection still works";
  ::close(idle);

  const uint16_t moved = FreePort(true);
  ASSERT_EQ(core.Setup(doc(moved)), "");
  EXPECT_EQ(ListenInodes(mixed), mixedInodes) << "the unchanged listener stays";
  EXPECT_TRUE(ListenInodes(socks).empty());
  EXPECT_FALSE(ListenInodes(moved).empty());
}

// Each updateConfig member and what it changes in the running engine.
TEST(UpdateConfig, MembersReachTheRunningEngine) {
  Nginx nginx;
  ASSERT_TRUE(nginx.Ready);
  Engine core;
  const uint16_t mixed = FreePort(true);
  ASSERT_EQ(core.Setup(Sprintf(R"(
mixed-port: %d
log-level: info
find-process-mode: off
sniffer: {enable: true, sniff: {HTTP: {ports: [%d], override-destination: false}}}
rules: ["DOMAIN,site.test,REJECT", "MATCH,DIRECT"]
hosts: {site.test: 127.0.0.1}
)",
                               mixed, nginx.Port)),
            "");
  ASSERT_EQ(core.Call("startListener")["data"], json::value(true));
  const std::string small(64, 's');
  const std::string site = Sprintf("http://site.test:%d/small", nginx.Port);
  const std::string ip = Sprintf("http://127.0.0.1:%d/small", nginx.Port);
  auto update = [&](const std::string& members) {
    EXPECT_EQ(core.CallText("updateConfig", json::string(members)), "") << members;
  };
  // The sniffed name of a connection to an address, "" when none.
  auto sniffHost = [&] {
    int fd = socksConnect(mixed, nginx.Port);
    if (fd < 0) return std::string("(no connection)");
    std::string req = "GET /small HTTP/1.1\r\nHost: named.test\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[512];
    ::recv(fd, buf, sizeof buf, 0);
    auto conns = core.CallText("getConnections");
    ::close(fd);
    return std::string(conns.find(R"("sniffHost":"named.test")") != std::string::npos
                           ? "named.test"
                           : "");
  };

  struct Case {
    std::string members;
    std::function<void()> check;
  };
  uint16_t moved = FreePort(true);
  std::vector<Case> cases = {
      {R"({"mode":"direct"})", [&] { EXPECT_EQ(core.Curl(mixed, site), small); }},
      {R"({"mode":"rule"})", [&] { EXPECT_EQ(core.Curl(mixed, site), "curl: 22"); }},
      {R"({"sniffing":false})", [&] { EXPECT_EQ(sniffHost(), ""); }},
      {R"({"sniffing":true})", [&] { EXPECT_EQ(sniffHost(), "named.test"); }},
      {R"({"interface-name":"lo"})", [&] { EXPECT_EQ(core.Curl(mixed, ip), small); }},
      {R"({"interface-name":"no-such0"})", [&] { EXPECT_NE(core.Curl(mixed, ip), small); }},
      {R"({"interface-name":""})", [&] { EXPECT_EQ(core.Curl(mixed, ip), small); }},
      {R"({"log-level":"debug","tcp-concurrent":true,"unified-delay":true})",
       [&] {
         core.Curl(mixed, ip);
         EXPECT_TRUE(core.WaitLog("[TCP] ")) << "connection lines at debug";
       }},
      {R"({"allow-lan":true})", [&] { EXPECT_EQ(core.Curl(mixed, ip), small); }},
      {R"({"external-controller":"127.0.0.1:0"})",
       [&] { EXPECT_TRUE(core.WaitLog("the REST controller is not built into this engine")); }},
      {R"({"tun":{"enable":true,"device":"ktun0","stack":"system","auto-route":false,)"
       R"("dns-hijack":["any:53"],"route-address":["10.0.0.0/8"]}})",
       [&] { EXPECT_TRUE(core.WaitLog("Start TUN listening error: ")); }},
      {Sprintf(R"({"mixed-port":%d})", moved),
       [&] {
         EXPECT_EQ(core.Curl(moved, ip), small);
         EXPECT_TRUE(ListenInodes(mixed).empty()) << "the old port is closed";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    update(c.members);
    c.check();
  }
  // A member of the wrong type is the reply and changes nothing.
  EXPECT_NE(core.CallText("updateConfig", json::string(R"({"tun":{"route-address":["x"]}})")), "");
  EXPECT_EQ(core.Curl(moved, ip), small);
}

// getCountryCode reads the country database in the home directory: without one it answers ""
// and says why (the engine goes on); after updateGeoData "MMDB" from a server it answers the
// code of the address.
TEST(GeoActions, CountryCodeAfterUpdateGeoData) {
  Engine core;
  auto www = TempDir("korvel-geo-www");
  {
    std::ofstream(www / "ranges") << "1.2.3.0,1.2.3.255,US\n10.0.0.0,10.255.255.255,ZZ\n";
  }
  int rc = 0;
  RunCmd(Sprintf("perl %s/scripts/geo/write_mmdb.pl country %s %s 2>&1", KORVEL_SOURCE_DIR,
                 (www / "ranges").string(), (www / "Country.mmdb").string()),
         &rc);
  ASSERT_EQ(rc, 0) << "libmaxmind-db-writer-perl (scripts/install-deps.sh) writes the database";
  const uint16_t port = FreePort();
  Process server({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind",
                  "127.0.0.1", "--directory", www.string()});
  ASSERT_TRUE(WaitTCP(port));
  auto withUrl = [&](uint16_t p) {
    return Sprintf("geox-url: {mmdb: 'http://127.0.0.1:%d/Country.mmdb'}\n"
                   "geo-auto-update: false\nrules: ['MATCH,DIRECT']\n", p);
  };
  // No database, and none to download: the answer is empty and an error is logged.
  ASSERT_EQ(core.Setup(withUrl(FreePort())), "");
  EXPECT_EQ(core.CallText("getCountryCode", json::string("1.2.3.4")), "");
  EXPECT_TRUE(core.WaitLog("Can't load MMDB"));
  EXPECT_EQ(core.CallText("getIsInit"), "true") << "the engine is still there";

  ASSERT_EQ(core.Setup(withUrl(port)), "");
  EXPECT_EQ(core.CallText("updateGeoData", json::string(R"({"geo-type":"MMDB","geo-name":"x"})"),
                          Millis(30000)),
            "");
  // Codes come lower-cased, as the GEOIP rules compare them.
  EXPECT_EQ(core.CallText("getCountryCode", json::string("1.2.3.4")), "us");
  EXPECT_EQ(core.CallText("getCountryCode", json::string("10.1.1.1")), "zz");
  EXPECT_EQ(core.CallText("getCountryCode", json::string("not an address")), "");
  std::error_code ec;
  std::filesystem::remove_all(www, ec);
}

}  // namespace
}  // namespace korvel::testing
