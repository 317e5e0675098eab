// The general settings: every section carried into the parsed configuration, the controller
// paths checked, the TUN address set, the settings put in force by ApplyConfig and read back
// by GetGeneral, and none of the data-plane switches touched by a parse.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>

#include "common/format.hpp"
#include "component/dialer/dialer.hpp"
#include "component/geodata/settings.hpp"
#include "config/parse.hpp"
#include "constant/path.hpp"
#include "executor/executor.hpp"
#include "log/log.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::executor {
namespace {

// Gives each test a fresh home directory and removes it afterwards. The home is process-wide state
// that the path checks of config::Parse compare against, so it has to be set before a test parses
// anything.
class GeneralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place with a unique suffix, so it needs the
    // string's own writable buffer and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-home-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
    constant::SetHomeDir(home_.string());
  }
  void TearDown() override {
    // Shutdown closes the listeners and saves the fake-IP state, so it runs while the home
    // directory still exists; the directory goes only after that.
    Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  std::filesystem::path home_;
};

TEST_F(GeneralTest, SectionsAreCarriedAsWritten) {
  auto c = config::Parse(R"(
external-controller: 127.0.0.1:9090
external-controller-tls: 127.0.0.1:9443
external-controller-routing-mark: 3
external-ui: ui
external-ui-name: dash/v2
secret: s3cret
external-controller-cors: {allow-origins: [http://a.test], allow-private-network: false}
experimental: {quic-go-disable-gso: true, quic-go-disable-ecn: false, dialer-ip4p-convert: true}
iptables: {enable: true, inbound-interface: eth1, bypass: [10.0.0.0/8], dns-redirect: false}
ntp: {enable: true, server: time.test, port: 1123, interval: 60, dialer-proxy: DIRECT, write-to-system: true}
profile: {store-selected: false, store-fake-ip: true}
tls: {certificate: c.pem, private-key: k.pem, client-auth-type: request, ech-key: e}
tuic-server: {enable: true, listen: "127.0.0.1:10443", token: [t1], max-idle-time: 20000}
tun: {enable: true, device: utun9, stack: system, mtu: 1400, inet6-address: ["fd00::1/126"]}
)");
  ASSERT_TRUE(c) << c.error().Text();
  const auto& cfg = **c;
  EXPECT_EQ(cfg.Controller.ExternalController, "127.0.0.1:9090");
  EXPECT_EQ(cfg.Controller.ExternalControllerTLS, "127.0.0.1:9443");
  EXPECT_EQ(cfg.Controller.ExternalControllerRoutingMark, 3);
  EXPECT_EQ(cfg.Controller.ExternalUI, "ui");
  EXPECT_EQ(cfg.Controller.ExternalUIName, "dash/v2");
  EXPECT_EQ(cfg.Controller.Secret, "s3cret");
  EXPECT_FALSE(cfg.Controller.Cors.AllowPrivateNetwork);
  EXPECT_TRUE(cfg.Experimental.QUICGoDisableGSO);
  EXPECT_FALSE(cfg.Experimental.QUICGoDisableECN);
  EXPECT_TRUE(cfg.Experimental.IP4PEnable);
  EXPECT_EQ(cfg.IPTables.InboundInterface, "eth1");
  EXPECT_FALSE(cfg.IPTables.DnsRedirect);
  EXPECT_EQ(cfg.NTP.Server, "time.test");
  EXPECT_EQ(cfg.NTP.Port, 1123);
  EXPECT_TRUE(cfg.NTP.WriteToSystem);
  EXPECT_FALSE(cfg.Profile.StoreSelected);
  EXPECT_TRUE(cfg.Profile.StoreFakeIP);
  EXPECT_EQ(cfg.TLS.ClientAuthType, "request");
  EXPECT_EQ(cfg.TLS.EchKey, "e");
  const auto& in = cfg.General.Inbound;
  EXPECT_TRUE(in.TuicServer.Enable);
  EXPECT_EQ(in.TuicServer.MaxIdleTime, 20000);
  EXPECT_EQ(in.TuicServer.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(in.Tun.Device, "utun9");
  EXPECT_EQ(in.Tun.Stack, config::TUNStack::kSystem);
  EXPECT_EQ(in.Tun.MTU, 1400u);
  EXPECT_EQ(in.Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
  ASSERT_EQ(in.Tun.Inet4Address.size(), 1u);
  // No fake-ip-range is written either, so this address rests on a default; the next test shows
  // the rule with a range of its own.
  EXPECT_EQ(in.Tun.Inet4Address[0].String(), "198.18.0.1/30");
}

TEST_F(GeneralTest, TheTunAddressFollowsTheFakeIPRangeAndIPv6) {
  auto c = config::Parse(
      "ipv6: false\ntun: {enable: true}\n"
      "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 10.8.0.1/16, "
      "nameserver: [127.0.0.1]}\n");
  ASSERT_TRUE(c) << c.error().Text();
  const auto& tun = (*c)->General.Inbound.Tun;
  ASSERT_EQ(tun.Inet4Address.size(), 1u);
  EXPECT_EQ(tun.Inet4Address[0].String(), "10.8.0.1/30");
  EXPECT_TRUE(tun.Inet6Address.empty());  // ipv6 off
}

TEST_F(GeneralTest, ControllerPathsAreChecked) {
  struct Case {
    std::string doc;
    std::string want;  // "" when it parses
  };
  // A UI name is judged after its dots are worked out: a/../../b climbs one level above its start
  // and is refused, while a/../b ends at b and passes. A UI path must lie under the home directory
  // but need not exist, since SetUp creates only the home itself.
  const Case cases[] = {
      {"external-ui: /etc/korvel-ui", Sprintf("path is not subpath of home directory or SAFE_PATHS: "
                                              "/etc/korvel-ui \n allowed paths: [%s",
                                              home_.string())},
      {"external-ui: ../outside", "path is not subpath of home directory or SAFE_PATHS: "},
      {"external-ui: " + (home_ / "ui").string(), ""},
      {"external-ui-name: ../up", "external UI name is not local: ../up"},
      {"external-ui-name: /abs", "external UI name is not local: /abs"},
      {"external-ui-name: a/../../b", "external UI name is not local: a/../../b"},
      {"external-ui-name: a/../b", ""},
  };
  for (const auto& c : cases) {
    auto r = config::Parse(c.doc);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.doc << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.doc;
      // Only the first want.size() characters are compared, because the message goes on with text
      // the table leaves out, such as the path itself for ../outside.
      EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << r.error().Text();
    }
  }
}

TEST_F(GeneralTest, ApplyPutsTheSettingsInForceAndGetGeneralReadsThemBack) {
  boost::asio::io_context io(1);
  auto& t = tunnel::Default();
  listener::Env env{io.get_executor(), &t, {}};
  // Subscribed before ApplyConfig, so the info lines it writes are waiting in the queue when the
  // loop below counts them.
  auto sub = log::Subscribe().value();
  auto c = config::Parse(R"(
log-level: info
mode: direct
find-process-mode: off
ipv6: false
tcp-concurrent: true
unified-delay: true
interface-name: lo
routing-mark: 7
keep-alive-idle: 30
keep-alive-interval: 5
disable-keep-alive: true
geodata-loader: memc
geosite-matcher: hybrid
geo-auto-update: true
geo-update-interval: 12
global-ua: test-agent/1
etag-support: false
inbound-tfo: true
allow-lan: true
bind-address: 127.0.0.1
lan-disallowed-ips: [10.9.0.0/16]
authentication: ["alice:pw"]
experimental: {quic-go-disable-gso: true}
tun: {device: utun7}
sniffer: {enable: true, sniff: {TLS: {}}}
)");
  ASSERT_TRUE(c) << c.error().Text();
  ApplyConfig(*c, true, env);
  auto g = GetGeneral();
  EXPECT_EQ(g.Mode, config::TunnelMode::kDirect);
  EXPECT_EQ(g.FindProcessMode, config::FindProcessMode::kOff);
  EXPECT_FALSE(g.IPv6);
  EXPECT_TRUE(g.TCPConcurrent);
  EXPECT_TRUE(g.UnifiedDelay);
  EXPECT_EQ(g.Interface, "lo");
  EXPECT_EQ(g.RoutingMark, 7);
  EXPECT_EQ(g.KeepAliveIdle, 30);
  EXPECT_EQ(g.KeepAliveInterval, 5);
  EXPECT_TRUE(g.DisableKeepAlive);
  // Aliases are read back under their full names: memc was written for the loader and comes back
  // as memconservative, hybrid was written for the matcher and comes back as mph.
  EXPECT_EQ(g.GeodataLoader, "memconservative");
  EXPECT_EQ(g.GeositeMatcher, "mph");
  EXPECT_TRUE(g.GeoAutoUpdate);
  EXPECT_EQ(g.GeoUpdateInterval, 12);
  EXPECT_EQ(g.GlobalUA, "test-agent/1");
  EXPECT_FALSE(g.ETagSupport);
  EXPECT_TRUE(g.Inbound.InboundTfo);
  EXPECT_TRUE(g.Inbound.AllowLan);
  EXPECT_EQ(g.Inbound.BindAddress, "127.0.0.1");
  ASSERT_EQ(g.Inbound.LanDisAllowedIPs.size(), 1u);
  // Only the user names are reported: alice:pw is read back as alice, without the password.
  EXPECT_EQ(g.Inbound.Authentication, std::vector<std::string>{"alice"});
  EXPECT_EQ(g.Inbound.Tun.Device, "utun7");
  EXPECT_TRUE(g.Sniffing);
  EXPECT_EQ(g.LogLevel, log::Level::kInfo);
  // The QUIC layer's switch is a flag; the environment is left alone.
  EXPECT_TRUE(dialer::QUICDisableGSO());
  EXPECT_EQ(std::getenv("QUIC_GO_DISABLE_GSO"), nullptr);
  int concurrent = 0, mark = 0;
  // TryReceive gives nothing once the queue is empty, so the loop drains what has arrived without
  // waiting. Each comparison adds 1 or 0; the mark 7 is expected as 0x7 because the line prints it
  // with %#x.
  while (auto ev = sub->TryReceive()) {
    concurrent += ev->Payload == "Use tcp concurrent";
    mark += ev->Payload == "Use routing mark: 0x7";
  }
  log::UnSubscribe(sub);
  EXPECT_EQ(concurrent, 1);
  EXPECT_EQ(mark, 1);

  // Parsing another document changes nothing that runs, whether it is accepted or not, and
  // writes neither line.
  auto sub2 = log::Subscribe().value();
  // The empty tail gives a document that parses; the other adds a rule to an outbound that does
  // not exist, so that parse fails. Mode, interface, mark and loader differ from the running ones,
  // so a parse that leaked into the process would show.
  for (std::string tail : {"", "rules: [\"MATCH,nowhere\"]\n"}) {
    auto other = config::Parse("mode: global\ninterface-name: eth9\nrouting-mark: 9\n"
                               "tcp-concurrent: true\ngeodata-loader: standard\n" + tail);
    EXPECT_EQ(static_cast<bool>(other), tail.empty());
    auto now = GetGeneral();
    EXPECT_EQ(now.Mode, config::TunnelMode::kDirect);
    EXPECT_EQ(now.Interface, "lo");
    EXPECT_EQ(now.RoutingMark, 7);
    EXPECT_EQ(now.GeodataLoader, "memconservative");
  }
  while (auto ev = sub2->TryReceive()) {
    EXPECT_EQ(ev->Payload.rfind("Use ", 0), std::string::npos) << ev->Payload;
  }
  log::UnSubscribe(sub2);
  // Back to the defaults for the tests that follow in this process.
  auto d = config::Parse("log-level: warning\n");
  // Keys left out take their defaults, so this short document overwrites the settings applied
  // above; they are process-wide and would outlive the fixture.
  ApplyConfig(*d, true, env);
}

}  // namespace
}  // namespace korvel::executor
