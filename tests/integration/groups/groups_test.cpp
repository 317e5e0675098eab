// Groups over real members, driven as the application drives the core: curl through the
// mixed port follows every change of the groups when origins die, come back, or the
// application chooses.

#include <gtest/gtest.h>

#include "../outbound/upstreams.hpp"
#include "common/format.hpp"
#include "engine.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// dnsmasq answering every name under origin.test with 127.0.0.1 and ::1.
class OriginDNS {
 public:
  OriginDNS() {
    Port = FreePort(true);
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
        "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces",
        "--port=" + std::to_string(Port), "--pid-file=", "--user=root",
        "--address=/origin.test/127.0.0.1", "--address=/origin.test/::1"});
    Ready = WaitTCP(Port);
  }
  uint16_t Port = 0;
  bool Ready = false;

 private:
  std::unique_ptr<Process> proc_;
};

std::string groupsConfig(uint16_t mixed, uint16_t dns, uint16_t origin) {
  std::string url = "http://origin.test:" + std::to_string(origin) + "/generate_204";
  return Sprintf(R"(
mixed-port: %d
mode: rule
log-level: debug
ipv6: true
dns:
  enable: true
  ipv6: true
  nameserver: ["127.0.0.1:%d"]
  default-nameserver: ["127.0.0.1:%d"]
proxies:
  - {name: d4, type: direct, ip-version: ipv4}
  - {name: d6, type: direct, ip-version: ipv6}
proxy-groups:
  - {name: nest, type: select, proxies: [sel]}
  - {name: sel, type: select, proxies: [fb, ut, d4, d6, REJECT]}
  - {name: fb, type: fallback, proxies: [d6, d4], url: "%s", interval: 2, timeout: 1000, lazy: false}
  - {name: ut, type: url-test, proxies: [d6, d4], url: "%s", interval: 2, lazy: false}
  - {name: lb, type: load-balance, proxies: [d6, d4], url: "%s", interval: 300, strategy: round-robin}
rules:
  - DOMAIN-SUFFIX,fb.origin.test,fb
  - DOMAIN-SUFFIX,ut.origin.test,ut
  - DOMAIN-SUFFIX,lb.origin.test,lb
  - MATCH,nest
)",
                 mixed, dns, dns, url, url, url);
}

TEST(GroupsOverDirect, CurlFollowsOriginsAndChoices) {
  OriginDNS dns;
  ASSERT_TRUE(dns.Ready);
  // One port number on both families; the IPv4 half may belong to another process already,
  // and then another pair is tried.
  std::unique_ptr<Origin> v6, v4;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    v6 = std::make_unique<Origin>("::1", 0, "v6");
    ASSERT_NE(v6->Port, 0);
    v4 = std::make_unique<Origin>("127.0.0.1", v6->Port, "v4");
    if (v4->Port == v6->Port) port = v6->Port;
  }
  ASSERT_NE(port, 0);
  const uint16_t mixed = FreePort();
  Engine core;
  ASSERT_EQ(core.Setup(groupsConfig(mixed, dns.Port, port)), "");
  auto at = [&](const char* host) {
    return "http://" + std::string(host) + ".origin.test:" + std::to_string(port) + "/";
  };

  // Members by IP version, through nested groups: nest -> sel -> fb -> d6.
  EXPECT_EQ(core.Curl(mixed, at("fb")), "v6 ::1");
  EXPECT_EQ(core.Curl(mixed, at("any")), "v6 ::1");
  EXPECT_EQ(core.CallText("changeProxy", json::string(R"({"group-name":"ut","proxy-name":"d6"})")), "");
  EXPECT_EQ(core.Curl(mixed, at("ut")), "v6 ::1");
  // Round robin over the two families.
  std::set<std::string> seen{core.Curl(mixed, at("lb")), core.Curl(mixed, at("lb"))};
  EXPECT_EQ(seen, (std::set<std::string>{"v6 ::1", "v4 127.0.0.1"}));

  // The IPv6 origin dies. The groups' own checks (every 2 s, 1 s timeout) move fallback to
  // d4 within interval + timeout, without any traffic; url-test within interval + its 10 s
  // choice cache. (Direct members' failed dials are the destination's, not the member's:
  // they start no check; see the SOCKS5 members for that.)
  v6->Kill();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return core.Now("fb") == "d4"; }, 4s)) << core.Now("fb");
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 3500ms);
  EXPECT_EQ(core.Curl(mixed, at("fb")), "v4 127.0.0.1");
  EXPECT_TRUE(Eventually([&] { return core.Now("ut") == "d4"; }, 14s)) << core.Now("ut");
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 13s);
  EXPECT_EQ(core.Curl(mixed, at("ut")), "v4 127.0.0.1");
  EXPECT_EQ(core.Curl(mixed, at("lb")), "v4 127.0.0.1");
  EXPECT_EQ(core.Curl(mixed, at("lb")), "v4 127.0.0.1");

  // Everything dead: url-test answers its first member, fallback too.
  v4->Kill();
  EXPECT_EQ(core.Curl(mixed, at("ut")).rfind("curl: ", 0), 0u);
  EXPECT_TRUE(Eventually([&] { return core.Now("ut") == "d6"; }, 14s)) << core.Now("ut");
  EXPECT_TRUE(Eventually([&] { return core.Now("fb") == "d6"; }, 4s)) << core.Now("fb");

  // The IPv6 path comes back: fallback returns to it by its next check.
  v6 = std::make_unique<Origin>("::1", port, "v6");
  ASSERT_EQ(v6->Port, port);
  EXPECT_EQ(core.Curl(mixed, at("fb")), "v6 ::1");
  v4 = std::make_unique<Origin>("127.0.0.1", port, "v4");
  ASSERT_EQ(v4->Port, port);

  // The application's choices, through three levels.
  EXPECT_EQ(core.CallText("changeProxy", json::string(R"({"group-name":"sel","proxy-name":"d4"})")), "");
  EXPECT_EQ(core.Curl(mixed, at("any")), "v4 127.0.0.1");
  EXPECT_EQ(core.CallText("changeProxy", json::string(R"({"group-name":"sel","proxy-name":"REJECT"})")), "");
  EXPECT_EQ(core.Curl(mixed, at("any")).rfind("curl: ", 0), 0u);
  EXPECT_EQ(core.CallText("changeProxy", json::string(R"({"group-name":"sel","proxy-name":"nowhere"})")),
            "proxy not exist");

  // Mode global: every connection through GLOBAL, whatever the rules say.
  EXPECT_EQ(core.CallText("updateConfig", json::string(R"({"mode":"global"})")), "");
  EXPECT_EQ(core.CallText("changeProxy", json::string(R"({"group-name":"GLOBAL","proxy-name":"d4"})")), "");
  EXPECT_EQ(core.Curl(mixed, at("fb")), "v4 127.0.0.1");
  EXPECT_TRUE(core.WaitLog("using GLOBAL"));
}

// The shipped configs/groups.yaml, as `make run` starts it, with its listener on a free port
// and its groups testing a local origin instead of the public default URL.
TEST(GroupsOverDirect, TheShippedConfigurationRuns) {
  std::ifstream in(std::string(KORVEL_GROUPS_TEST_DIR) + "/../../../configs/groups.yaml");
  std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(yaml.empty());
  Origin origin("127.0.0.1", 0, "o");
  ASSERT_NE(origin.Port, 0);
  const uint16_t mixed = FreePort();
  auto swap = [&](const std::string& from, const std::string& to) {
    size_t n = 0;
    for (size_t at = yaml.find(from); at != std::string::npos; at = yaml.find(from, at + to.size())) {
      yaml.replace(at, from.size(), to);
      ++n;
    }
    return n;
  };
  ASSERT_EQ(swap("mixed-port: 7890", "mixed-port: " + std::to_string(mixed)), 1u);
  const std::string url = Sprintf("http://127.0.0.1:%d/generate_204", origin.Port);
  for (const char* kind : {"select", "url-test", "fallback", "load-balance"}) {
    std::string t = std::string(", type: ") + kind + ",";
    ASSERT_EQ(swap(t, t + " url: \"" + url + "\","), 1u) << kind;
  }
  Engine core;
  ASSERT_EQ(core.Setup(yaml), "");
  auto all = core.Call("getProxies")["data"].as_object();
  for (const char* n : {"choose", "auto", "failover", "spread", "GLOBAL", "local-direct"}) {
    EXPECT_TRUE(all.contains(n)) << n;
  }
  const std::string target = Sprintf("http://127.0.0.1:%d/", origin.Port);
  // choose starts on auto, whose IPv6-only member cannot reach the IPv4 origin.
  EXPECT_EQ(core.Now("choose"), "auto");
  EXPECT_EQ(core.Curl(mixed, target), "o 127.0.0.1");
  EXPECT_EQ(core.Curl(mixed, "http://ads.example.com/").rfind("curl: ", 0), 0u) << "refused";
  // failover leaves direct-v6, which fails its test, at its first check.
  EXPECT_TRUE(Eventually([&] { return core.Now("failover") == "direct-v4"; }, 10s))
      << core.Now("failover");
  for (const char* member : {"failover", "spread", "local-direct"}) {
    EXPECT_EQ(core.CallText("changeProxy",
                            json::string(Sprintf(R"({"group-name":"choose","proxy-name":"%s"})", member))),
              "")
        << member;
    EXPECT_EQ(core.Curl(mixed, target), "o 127.0.0.1") << member;
  }
  // The file provider's payload serves until its file appears in the home directory.
  std::ofstream(core.Home() / "groups-local.yaml")
      << "proxies:\n  - {name: local-v4, type: direct, ip-version: ipv4}\n";
  EXPECT_TRUE(Eventually([&] { return core.Call("getProxies")["data"].as_object().contains("local-v4"); },
                         15s));
  EXPECT_EQ(core.CallText("changeProxy",
                          json::string(R"({"group-name":"choose","proxy-name":"local-v4"})")),
            "");
  EXPECT_EQ(core.Curl(mixed, target), "o 127.0.0.1");
}

// Two namespaces joined by two veth pairs (paths a and b) to an origin at 10.10.9.9, reached
// over either; a routing mark that an ip rule refuses. Removed with the namespaces.
class TwoPaths {
 public:
  TwoPaths() {
    std::string id = std::to_string(::getpid() % 100000);
    C = "kgc" + id;
    O = "kgo" + id;
    std::string script = Sprintf(R"(set -e
ip netns add %s; ip netns add %s
ip -n %s link set lo up; ip -n %s link set lo up
ip link add va0 netns %s type veth peer name va1 netns %s
ip link add vb0 netns %s type veth peer name vb1 netns %s
ip -n %s addr add 10.10.1.1/24 dev va0; ip -n %s addr add 10.10.1.2/24 dev va1
ip -n %s addr add 10.10.2.1/24 dev vb0; ip -n %s addr add 10.10.2.2/24 dev vb1
for l in va0 vb0; do ip -n %s link set $l up; done
for l in va1 vb1; do ip -n %s link set $l up; done
ip -n %s addr add 10.10.9.9/32 dev lo
ip -n %s route add 10.10.9.9 via 10.10.1.2 dev va0 metric 1
ip -n %s route add 10.10.9.9 via 10.10.2.2 dev vb0 metric 2
ip -n %s rule add fwmark 0x66 prohibit
)",
                                 C, O, C, O, C, O, C, O, C, O, C, O, C, O, O, C, C, C);
    int rc = 0;
    RunCmd("sh -c '" + script + "' 2>&1", &rc);
    Ready = rc == 0;
  }
  ~TwoPaths() { RunCmd("ip netns del " + C + " 2>/dev/null; ip netns del " + O + " 2>/dev/null"); }
  // Answers to path a's client are dropped: its connections time out.
  void CutA(bool cut) {
    RunCmd(Sprintf("ip -n %s route %s blackhole 10.10.1.1/32", O, cut ? "add" : "del"));
  }
  std::string C, O;
  bool Ready = false;
};

TEST(GroupsOverPaths, InterfacesMarksAndACutPath) {
  TwoPaths net;
  ASSERT_TRUE(net.Ready) << "ip netns and veth are needed (iproute2, root)";
  Origin origin("0.0.0.0", 0, "o", net.O);
  ASSERT_NE(origin.Port, 0);
  const uint16_t mixed = FreePort();
  Engine core("", net.C);
  std::string url = Sprintf("http://10.10.9.9:%d/generate_204", origin.Port);
  ASSERT_EQ(core.Setup(Sprintf(R"(
mixed-port: %d
proxies:
  - {name: via-a, type: direct, interface-name: va0}
  - {name: via-b, type: direct, interface-name: vb0}
  - {name: marked, type: direct, routing-mark: 0x66}
proxy-groups:
  - {name: sel, type: select, proxies: [fb, via-b, marked]}
  - {name: fb, type: fallback, proxies: [marked, via-a, via-b], url: "%s", interval: 2, timeout: 1000, lazy: false}
rules:
  - MATCH,sel
)",
                               mixed, url)),
            "");
  const std::string target = Sprintf("http://10.10.9.9:%d/", origin.Port);
  // The marked member is refused by the rule: fallback starts on path a.
  ASSERT_TRUE(Eventually([&] { return core.Now("fb") == "via-a"; }, 5s)) << core.Now("fb");
  EXPECT_EQ(core.Curl(mixed, target), "o 10.10.1.1");
  EXPECT_EQ(core.CallText("changeProxy", json::string(R"({"group-name":"sel","proxy-name":"via-b"})")), "");
  EXPECT_EQ(core.Curl(mixed, target), "o 10.10.2.1");
  EXPECT_EQ(core.CallText("changeProxy", json::string(R"({"group-name":"sel","proxy-name":"marked"})")), "");
  EXPECT_EQ(core.Curl(mixed, target).rfind("curl: ", 0), 0u);
  EXPECT_EQ(core.CallText("changeProxy", json::string(R"({"group-name":"sel","proxy-name":"fb"})")), "");

  // Path a stops answering: the tests time out (1 s) and fallback is on path b within
  // interval + timeout; it comes back once the path does.
  net.CutA(true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return core.Now("fb") == "via-b"; }, 5s)) << core.Now("fb");
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 3500ms);
  EXPECT_EQ(core.Curl(mixed, target), "o 10.10.2.1");
  net.CutA(false);
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually([&] { return core.Now("fb") == "via-a"; }, 5s)) << core.Now("fb");
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 3500ms);
  EXPECT_EQ(core.Curl(mixed, target), "o 10.10.1.1");
}

// SOCKS5 members: a dead port, microsocks and dante. A refused dial to a member's server
// starts the group's check at once, so url-test and fallback leave a killed microsocks inside
// the request that met it.
TEST(GroupsOverSocks5, AKilledServerIsLeftAtOnce) {
  Origin origin("127.0.0.1", 0, "o");
  auto micro = std::make_unique<Microsocks>();
  Dante dante;
  ASSERT_TRUE(micro->Ready && dante.Ready);
  const uint16_t dead = FreePort(), mixed = FreePort();
  std::string url = Sprintf("http://127.0.0.1:%d/generate_204", origin.Port);
  Engine core;
  ASSERT_EQ(core.Setup(Sprintf(R"(
mixed-port: %d
log-level: debug
proxies:
  - {name: s5-dead, type: socks5, server: 127.0.0.1, port: %d}
  - {name: s5-micro, type: socks5, server: 127.0.0.1, port: %d}
  - {name: s5-dante, type: socks5, server: 127.0.0.1, port: %d}
proxy-groups:
  - {name: fb, type: fallback, proxies: [s5-dead, s5-micro, s5-dante], url: "%s", interval: 300}
  - {name: ut, type: url-test, proxies: [s5-micro, s5-dante], url: "%s", interval: 300}
rules:
  - DST-PORT,%d,fb
  - MATCH,ut
)",
                               mixed, dead, micro->Port, dante.Port, url, url, origin.Port)),
            "");
  // The first check finds the dead port.
  ASSERT_TRUE(Eventually([&] { return core.Now("fb") == "s5-micro"; }, 5s)) << core.Now("fb");
  EXPECT_EQ(core.Curl(mixed, Sprintf("http://127.0.0.1:%d/", origin.Port)), "o 127.0.0.1");
  ASSERT_EQ(core.CallText("changeProxy", json::string(R"({"group-name":"ut","proxy-name":"s5-micro"})")), "");
  // Any port but the origin's goes to ut; the origin answers on its own port only, so ut is
  // reached through a second origin.
  Origin other("127.0.0.1", 0, "u");
  EXPECT_EQ(core.Curl(mixed, Sprintf("http://127.0.0.1:%d/", other.Port)), "u 127.0.0.1");

  // Checks asked for within a second of the last one's start share it: the configuration's
  // first check must be more than a second old for the next to test again.
  std::this_thread::sleep_for(1200ms);
  micro.reset();  // killed: its port refuses
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(core.Curl(mixed, Sprintf("http://127.0.0.1:%d/", other.Port)), "u 127.0.0.1");
  EXPECT_EQ(core.Curl(mixed, Sprintf("http://127.0.0.1:%d/", origin.Port)), "o 127.0.0.1");
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 3s) << "the requests that met the dead server";
  EXPECT_EQ(core.Now("ut"), "s5-dante");
  EXPECT_EQ(core.Now("fb"), "s5-dante");
}

}  // namespace
}  // namespace korvel::testing
