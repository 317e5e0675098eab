// A generated document with every section a user may write, at a realistic size, through the
// whole parse: hundreds of proxies of several types, the four group kinds (one listed before
// its member), file and inline providers, sub-rules, hosts with an alias and "lan", DNS,
// sniffer, every listener kind this build runs and both forms of "tunnels". Each section
// must arrive in the parsed configuration; nothing may be refused or dropped.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "common/format.hpp"
#include "config/parse.hpp"
#include "constant/path.hpp"

namespace korvel::config {
namespace {

// The fixed text below spells out p000 to p005, so this can't drop below 6. 300 also gives each of
// the four proxy shapes 75 entries. The size checks in EverySectionArrives are computed from it.
constexpr int kProxies = 300;

// Zero-pads to three digits: 7 becomes p007. Groups, rules, tunnels and the NTP section name
// proxies literally in this form, so a change of format leaves those references without a target.
std::string proxyName(int i) { return Sprintf("p%03d", i); }

// Builds the YAML in three pieces: the top-level settings up to an open "proxies:" key, the
// generated list entries, then the sections that refer to them. Nearly every value here is paired
// with an expectation in EverySectionArrives, so the two must be edited together.
std::string document() {
  // A raw string, so quotes and line breaks reach the parser as written and the indentation is
  // part of the YAML. It must end in a newline after "proxies:", because the loop appends the list
  // items directly below that key.
  std::string d = R"(mixed-port: 17890
port: 17891
socks-port: 17892
redir-port: 17893
tproxy-port: 17894
ss-config: ""
inbound-tfo: true
authentication: ["alice:pw", "bob:x:y", "nocolon"]
skip-auth-prefixes: [127.0.0.1/32]
lan-allowed-ips: [10.0.0.0/8]
lan-disallowed-ips: [10.9.0.0/16]
allow-lan: true
bind-address: 127.0.0.1
mode: rule
unified-delay: true
log-level: warning
ipv6: false
external-controller: 127.0.0.1:19090
external-controller-cors: {allow-origins: [https://ui.test], allow-private-network: false}
external-ui-name: dash
secret: s3cret
interface-name: lo
routing-mark: 9
geo-auto-update: true
geo-update-interval: 12
geodata-loader: memc
geosite-matcher: hybrid
tcp-concurrent: true
find-process-mode: off
global-ua: agent/2
etag-support: false
keep-alive-idle: 20
keep-alive-interval: 4
profile: {store-selected: false, store-fake-ip: true}
experimental: {fingerprints: [a], quic-go-disable-gso: true, quic-go-disable-ecn: false, dialer-ip4p-convert: true}
iptables: {enable: true, inbound-interface: eth1, bypass: [1.1.1.1], dns-redirect: false}
ntp: {enable: true, server: time.test, port: 1123, interval: 60, dialer-proxy: p000, write-to-system: false}
tls: {certificate: "", private-key: "", custom-certifactes: []}
geox-url: {geoip: "http://127.0.0.1:1/geoip.dat", mmdb: "http://127.0.0.1:1/country.mmdb", asn: "http://127.0.0.1:1/asn.mmdb", geosite: "http://127.0.0.1:1/geosite.dat"}
brisq-for-android: {append-system-dns: true, ui-subtitle-pattern: "x"}
tun: {enable: false, device: kvtun9, stack: system, mtu: 1400, inet6-address: ["fd00:1::1/126"], route-address: [10.1.0.0/16]}
tuic-server: {enable: false, listen: "127.0.0.1:10443", token: [t1], max-idle-time: 20000}
proxies:
)";
  for (int i = 0; i < kProxies; ++i) {
    const std::string n = proxyName(i);
    // Cycles through the shapes: p000 is socks5, p001 http, p002 ss, p003 a socks5 that dials
    // through another proxy, and p004 is socks5 again.
    switch (i % 4) {
      case 0:
        // The port follows the index, so p004 listens on 20004. The range 20000 to 20299 stays
        // clear of the 17890 to 17906 ports used by the inbound settings and listeners.
        d += Sprintf("  - {name: %s, type: socks5, server: 127.0.0.1, port: %d}\n", n, 20000 + i);
        break;
      case 1:
        d += Sprintf(
            "  - {name: %s, type: http, server: 127.0.0.1, port: %d, username: u, password: p}\n",
            n, 20000 + i);
        break;
      case 2:
        d += Sprintf(
            "  - {name: %s, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm, password: "
            "pw, udp: true}\n",
            n, 20000 + i);
        break;
      default:
        // This case is reached only when i % 4 is 3, so i - 1 is at least 2 and names the ss entry
        // written just before. p003 dials through p002, p007 through p006; no chain is longer than
        // one hop.
        d += Sprintf(
            "  - {name: %s, type: socks5, server: 127.0.0.2, port: 1080, dialer-proxy: %s}\n", n,
            proxyName(i - 1));
        break;
    }
  }
  // "top" names auto, fb and lb ahead of their own entries, so groups have to be resolved
  // independently of their order. The fixture creates neither ./providers/a.yaml nor
  // ./rules/d.txt, and the parse is still expected to succeed.
  d += R"(proxy-groups:
  - {name: top, type: select, proxies: [auto, fb, lb, p000]}
  - {name: auto, type: url-test, proxies: [p001, p002, p003], url: "http://127.0.0.1:1/t", interval: 300, lazy: true}
  - {name: fb, type: fallback, use: [from-file, inl], url: "http://127.0.0.1:1/t", interval: 300}
  - {name: lb, type: load-balance, proxies: [p004, p005], strategy: round-robin, url: "http://127.0.0.1:1/t", interval: 300}
proxy-providers:
  from-file: {type: file, path: ./providers/a.yaml, health-check: {enable: false, url: "http://127.0.0.1:1/t", interval: 300}}
  inl: {type: inline, payload: [{name: i1, type: direct}, {name: i2, type: direct}]}
rule-providers:
  filed: {type: file, behavior: domain, path: ./rules/d.txt, format: text}
  inline-rules: {type: inline, behavior: classical, payload: ["DOMAIN,inline.test", "IP-CIDR,10.3.0.0/16,no-resolve"]}
sub-rules:
  s1:
    - DOMAIN,a.sub.test,p000
    - SUB-RULE,(NETWORK,udp),s2
  s2:
    - MATCH,DIRECT
rules:
  - RULE-SET,filed,top
  - RULE-SET,inline-rules,REJECT
  - SUB-RULE,(DOMAIN-SUFFIX,sub.test),s1
  - AND,((NETWORK,tcp),(DST-PORT,22)),DIRECT
  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve
  - IN-NAME,fwd,lb
  - MATCH,top
hosts:
  a.test: 10.0.0.1
  b.test: [10.0.0.2, 10.0.0.3]
  alias.test: a.test
  lan.test: lan
dns:
  enable: true
  listen: "127.0.0.1:0"
  enhanced-mode: fake-ip
  fake-ip-range: 198.20.0.1/16
  fake-ip-range6: "fdff::1/64"
  fake-ip-filter: ["+.lan", "localhost"]
  default-nameserver: [127.0.0.1:5350]
  nameserver: [127.0.0.1:5351, "tcp://127.0.0.1:5352"]
  fallback: [127.0.0.1:5353]
  fallback-filter: {geoip: false, ipcidr: [240.0.0.0/4], domain: [+.fb.test]}
  proxy-server-nameserver: [127.0.0.1:5354]
  direct-nameserver: [127.0.0.1:5355]
  nameserver-policy: {"+.corp.test": 127.0.0.1:5356, "+.other.test": [127.0.0.1:5357]}
sniffer:
  enable: true
  override-destination: false
  sniff:
    HTTP: {ports: [80, 8080-8081]}
    TLS: {ports: [443, 8443], override-destination: true}
    QUIC: {}
  force-domain: [+.force.test]
  skip-domain: [skip.test]
  skip-dst-address: [192.0.2.0/24]
listeners:
  - {name: h, type: http, port: 17900, listen: 127.0.0.1}
  - {name: so, type: socks, port: 17901, listen: 127.0.0.1, udp: false}
  - {name: mx, type: mixed, port: 17902-17903, listen: 127.0.0.1, rule: s1}
  - {name: rd, type: redir, port: 17904, listen: 127.0.0.1}
  - {name: tp, type: tproxy, port: 17905, listen: 127.0.0.1, proxy: p000}
  - {name: fwd, type: tunnel, port: 17906, listen: 127.0.0.1, network: [tcp, udp], target: "10.0.0.1:53"}
tunnels:
  - tcp/udp,127.0.0.1:16553,10.0.0.1:53
  - {network: [tcp], address: "127.0.0.1:16554", target: "10.0.0.2:53", proxy: p002}
)";
  return d;
}

// Reads a group's members, in order, from the "all" array of its JSON form. Pass only groups: at()
// throws for a proxy whose JSON has no such key.
std::vector<std::string> groupMembers(const constant::ProxyPtr& p) {
  auto j = boost::json::parse(*p->MarshalJSON()).as_object();
  std::vector<std::string> out;
  for (const auto& n : j.at("all").as_array()) out.emplace_back(n.as_string());
  return out;
}

// Gives each test an empty home directory of its own, so files left by another run can't influence
// the parse.
class FullDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which is why the template is a mutable string.
    // The path assigned to home_ copies the result and so outlives tmpl.
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-doc-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
    // Must happen before the test body calls Parse. TearDown doesn't restore the earlier value;
    // the next SetUp overwrites it.
    constant::SetHomeDir(home_.string());
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed deletion here instead of throwing, so
    // clean-up trouble doesn't fail the test.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  std::filesystem::path home_;
};

TEST_F(FullDocument, EverySectionArrives) {
  auto parsed = Parse(document());
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // The first star unwraps the result, the second the pointer inside it. c is only a reference, so
  // parsed has to stay alive for the whole test.
  const Config& c = **parsed;

  // Proxies: the built-ins, every entry, every group and GLOBAL.
  EXPECT_EQ(c.Proxies.size(), 6u + kProxies + 4u + 1u);
  // GLOBAL holds 306 names: 2 built-ins, 300 proxies and 4 groups. The full map has 311, since it
  // also counts the other four built-ins and GLOBAL itself. The indexes checked below fix the
  // order: built-ins, then entries as written, then groups.
  auto global = groupMembers(c.Proxies.at("GLOBAL"));
  ASSERT_EQ(global.size(), 2u + kProxies + 4u);
  EXPECT_EQ(global[0], "DIRECT");
  EXPECT_EQ(global[2], "p000");
  EXPECT_EQ(global.back(), "lb");
  EXPECT_EQ(groupMembers(c.Proxies.at("top")),
            (std::vector<std::string>{"auto", "fb", "lb", "p000"}));
  EXPECT_EQ(c.Proxies.at("auto")->Type(), constant::AdapterType::URLTest);
  EXPECT_EQ(c.Proxies.at("fb")->Type(), constant::AdapterType::Fallback);
  EXPECT_EQ(c.Proxies.at("lb")->Type(), constant::AdapterType::LoadBalance);
  // p003 is the first entry from the dialer-proxy case, with i = 3 and so p002 as its dialer.
  EXPECT_EQ(c.Proxies.at("p003")->ProxyInfo().DialerProxy, "p002");
  // The document declares only from-file and inl; "default" has to be added by the parse itself.
  for (const char* p : {"from-file", "inl", "default"}) EXPECT_TRUE(c.Providers.count(p)) << p;

  // Rules, sub-rules, rule providers.
  EXPECT_EQ(c.Rules.size(), 7u);
  ASSERT_TRUE(c.SubRules);
  // Counts the named sets s1 and s2, not the three rules inside them. Those three aren't among the
  // 7 top-level rules either.
  EXPECT_EQ(c.SubRules->size(), 2u);
  EXPECT_EQ(c.RuleProviders.size(), 2u);

  // Hosts: entries, the alias, "lan" (its addresses or, without any, the word itself).
  ASSERT_TRUE(c.Hosts);
  // "localhost" isn't in the hosts section, so it too comes from the parse.
  for (const char* h : {"localhost", "a.test", "b.test", "alias.test", "lan.test"}) {
    EXPECT_NE(c.Hosts->Search(h), nullptr) << h;
  }
  // The alias keeps its target as a name; it isn't replaced by the address of a.test at parse
  // time.
  EXPECT_TRUE(c.Hosts->Search("alias.test")->Data().IsDomain);
  EXPECT_EQ(c.Hosts->Search("b.test")->Data().IPs.size(), 2u);

  // DNS, with the IPv6 range dropped because "ipv6" is off; the TUN follows the range.
  EXPECT_TRUE(c.DNS.Enable);
  EXPECT_EQ(c.DNS.NameServers.size(), 2u);
  EXPECT_EQ(c.DNS.Fallback.size(), 1u);
  EXPECT_EQ(c.DNS.DefaultNameservers.size(), 1u);
  EXPECT_EQ(c.DNS.ProxyServerNameservers.size(), 1u);
  EXPECT_EQ(c.DNS.DirectNameservers.size(), 1u);
  // Counts patterns, not servers. One policy is written as a single value and the other as a list,
  // so both spellings are covered.
  EXPECT_EQ(c.DNS.NameServerPolicy.size(), 2u);
  EXPECT_TRUE(c.DNS.FakeIPRange);
  EXPECT_FALSE(c.DNS.FakeIPRange6);
  const Tun& tun = c.General.Inbound.Tun;
  ASSERT_EQ(tun.Inet4Address.size(), 1u);
  EXPECT_EQ(tun.Inet4Address[0].String(), "198.20.0.1/30");
  // The document does write an inet6-address for the TUN, yet with "ipv6" off none may remain.
  EXPECT_TRUE(tun.Inet6Address.empty());
  EXPECT_EQ(tun.Device, "kvtun9");
  EXPECT_EQ(tun.MTU, 1400u);
  EXPECT_EQ(tun.RouteAddress.size(), 1u);
  // The tuic-server section is disabled, as is tun above, but its settings must still be carried
  // over.
  EXPECT_EQ(c.General.Inbound.TuicServer.Listen, "127.0.0.1:10443");
  EXPECT_EQ(c.General.Inbound.TuicServer.MaxIdleTime, 20000);

  // Sniffer.
  EXPECT_TRUE(c.Sniffer.Enable);
  EXPECT_TRUE(c.General.Sniffing);
  // QUIC is written as an empty map and still counts as a configured sniffer.
  ASSERT_EQ(c.Sniffer.Sniffers.size(), 3u);
  // HTTP sets no override of its own and takes the section's false, while TLS replaces it with
  // true.
  EXPECT_FALSE(c.Sniffer.Sniffers.at(sniffer::Type::HTTP).OverrideDest);
  EXPECT_TRUE(c.Sniffer.Sniffers.at(sniffer::Type::TLS).OverrideDest);
  EXPECT_EQ(c.Sniffer.ForceDomain.size(), 1u);
  EXPECT_EQ(c.Sniffer.SkipDomain.size(), 1u);
  EXPECT_EQ(c.Sniffer.SkipDstAddress.size(), 1u);

  // Listeners: every kind, each on the addresses written.
  std::map<std::string, std::string> addrs;
  // Copied into a map sorted by name, so the comparison doesn't depend on the order of
  // c.Listeners, and a missing or extra listener fails it. The range 17902-17903 of mx shows up as
  // two addresses joined by a comma.
  for (const auto& [name, l] : c.Listeners) addrs[name] = l->RawAddress();
  EXPECT_EQ(addrs, (std::map<std::string, std::string>{{"h", "127.0.0.1:17900"},
                                                       {"so", "127.0.0.1:17901"},
                                                       {"mx", "127.0.0.1:17902,127.0.0.1:17903"},
                                                       {"rd", "127.0.0.1:17904"},
                                                       {"tp", "127.0.0.1:17905"},
                                                       {"fwd", "127.0.0.1:17906"}}));
  EXPECT_EQ(c.General.Inbound.RedirPort, 17893);
  EXPECT_EQ(c.General.Inbound.TProxyPort, 17894);

  // Both tunnel forms.
  ASSERT_EQ(c.Tunnels.size(), 2u);
  // The short form "tcp/udp,..." is split at the slash into two networks, giving the same kind of
  // record as the map form in the second entry.
  EXPECT_EQ(c.Tunnels[0].Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(c.Tunnels[1].Proxy, "p002");

  // The general settings and the stored sections; "nocolon" is no user.
  ASSERT_EQ(c.Users.size(), 2u);
  // Only the first colon separates user from password, so "bob:x:y" yields the password "x:y".
  EXPECT_EQ(c.Users[1].Pass, "x:y");
  const General& g = c.General;
  EXPECT_FALSE(g.IPv6);
  EXPECT_EQ(g.Interface, "lo");
  EXPECT_EQ(g.RoutingMark, 9);
  EXPECT_EQ(g.GeodataLoader, "memc");
  EXPECT_EQ(g.GlobalUA, "agent/2");
  EXPECT_FALSE(g.ETagSupport);
  EXPECT_EQ(g.KeepAliveIdle, 20);
  EXPECT_TRUE(g.Inbound.InboundTfo);
  EXPECT_EQ(g.Inbound.LanDisAllowedIPs.size(), 1u);
  EXPECT_EQ(c.Controller.Secret, "s3cret");
  EXPECT_EQ(c.Controller.ExternalUIName, "dash");
  EXPECT_FALSE(c.Controller.Cors.AllowPrivateNetwork);
  EXPECT_FALSE(c.Profile.StoreSelected);
  EXPECT_TRUE(c.Profile.StoreFakeIP);
  EXPECT_TRUE(c.Experimental.IP4PEnable);
  EXPECT_FALSE(c.Experimental.QUICGoDisableECN);
  EXPECT_EQ(c.IPTables.InboundInterface, "eth1");
  EXPECT_EQ(c.NTP.Port, 1123);
  EXPECT_EQ(c.NTP.DialerProxy, "p000");
}

TEST_F(FullDocument, ListenerEntriesOfTheTransparentAndTunnelKinds) {
  struct Case {
    std::string entry, want;  // want: the error, or "" for an entry that builds
  } cases[] = {
      {"{name: a, type: redir, port: 1, udp: true}", ""},
      {"{name: a, type: tproxy, port: \"1,3-4\", listen: \"::1\"}", ""},
      {"{name: a, type: tunnel, port: 1, network: [udp], target: \"example.test:53\"}", ""},
      {"{name: a, type: redir, port: 1, listen: somewhere}",
       "proxy 0: ParseAddr(\"somewhere\"): unable to parse IP"},
      {"{name: a, type: tproxy, port: x-1}", "proxy 0: invalid range: x-1"},
      {"{name: a, type: tunnel, port: 1, network: [sctp], target: \"10.0.0.1:53\"}",
       "proxy 0: invalid tunnel network sctp"},
      {"{name: a, type: tunnel, port: 1, network: [tcp], target: \"10.0.0.1\"}",
       "proxy 0: invalid target address 10.0.0.1"},
      {"{name: a, type: tun}", "proxy 0: unsupport proxy type: tun (at listeners[0].type)"},
  };
  for (const auto& c : cases) {
    // Each entry is wrapped in a one-element list, which is why the expected errors all speak of
    // index 0.
    auto r = Parse("listeners: [" + c.entry + "]");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.entry << ": " << r.error().Text();
    } else {
      // Stops the test if the entry was accepted, because the next line reads an error that would
      // not exist.
      ASSERT_FALSE(r) << c.entry;
      EXPECT_EQ(r.error().Text(), c.want) << c.entry;
    }
  }
  // An entry is the same listener while its settings are: a re-apply keeps it running.
  auto a = Parse(
      "listeners: [{name: t, type: tunnel, port: 1, network: [tcp], target: \"10.0.0.1:53\"}]");
  // The same text parsed a second time gives separate listener objects, so Equal has to compare
  // settings rather than identity.
  auto b = Parse(
      "listeners: [{name: t, type: tunnel, port: 1, network: [tcp], target: \"10.0.0.1:53\"}]");
  // Differs from the first only in the target port, 54 instead of 53; that alone must make the
  // listeners unequal.
  auto other = Parse(
      "listeners: [{name: t, type: tunnel, port: 1, network: [tcp], target: \"10.0.0.1:54\"}]");
  ASSERT_TRUE(a && b && other);
  EXPECT_TRUE((*a)->Listeners.at("t")->Equal(*(*b)->Listeners.at("t")));
  EXPECT_FALSE((*a)->Listeners.at("t")->Equal(*(*other)->Listeners.at("t")));
}

}  // namespace
}  // namespace korvel::config
