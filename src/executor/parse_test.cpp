/*
 * Checks the way from a document's text to a built configuration: outbounds, groups, providers,
 * rules, listeners, users, hosts and tunnels, and the messages for documents that are refused.
 * Tests hand YAML to parse, look at the Result first and then read the Config in it; two checks
 * use other entry points, UnmarshalRawConfigJSON and ParseRawConfig. Outbound options and group
 * members are read back through the JSON an outbound gives of itself, and the hosts table through
 * small helpers that turn a lookup into strings. Nothing is applied to a running engine.
 */
#include "config/parse.hpp"

#include <gtest/gtest.h>

#include "common/format.hpp"
#include "config/factory.hpp"

#include <boost/json.hpp>
#include <set>
#include <map>
#include <algorithm>

namespace korvel::config {
namespace {

Result<ConfigPtr> parse(const std::string& yaml) { return Parse(yaml); }

TEST(ParseRawConfig, BuildsOutboundsRulesListenersAndUsers) {
  // The sections refer to each other: in1 names the sub-rule set sub1, the rules and the tunnel
  // name the outbound out, and sub1 names deny. A name that is missing would make the whole parse
  // fail, as the error table below shows for rules and tunnels.
  auto c = parse(R"(
mixed-port: 7890
authentication: ["alice:pw", "bob:x:y"]
proxies:
  - {name: out, type: direct}
  - {name: deny, type: reject}
listeners:
  - {name: in1, type: mixed, port: 7000-7001, listen: 127.0.0.1, rule: sub1}
  - {name: in2, type: http, port: "7100", users: [{username: u, password: p}]}
sub-rules:
  sub1:
    - DOMAIN,x.test,deny
rules:
  - DOMAIN-SUFFIX,ads.test,REJECT
  - DOMAIN,direct.test,out
  - MATCH,DIRECT
tunnels:
  - {network: [tcp, udp], address: "127.0.0.1:5353", target: "8.8.8.8:53", proxy: out}
)");
  ASSERT_TRUE(c) << c.error().Text();
  auto& cfg = **c;
  EXPECT_EQ(cfg.General.Inbound.MixedPort, 7890);
  for (const char* n : {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "out", "deny"}) {
    EXPECT_TRUE(cfg.Proxies.count(n)) << n;
  }
  // The rule inside sub1 is kept apart and does not count here.
  EXPECT_EQ(cfg.Rules.size(), 3u);
  ASSERT_TRUE(cfg.SubRules);
  EXPECT_EQ(cfg.SubRules->at("sub1").size(), 1u);
  ASSERT_EQ(cfg.Listeners.size(), 2u);
  // The range 7000-7001 becomes one address per port, joined by commas; a listener without a
  // listen key, such as in2, takes 0.0.0.0.
  EXPECT_EQ(cfg.Listeners.at("in1")->RawAddress(), "127.0.0.1:7000,127.0.0.1:7001");
  EXPECT_EQ(cfg.Listeners.at("in2")->RawAddress(), "0.0.0.0:7100");
  ASSERT_EQ(cfg.Users.size(), 2u);
  // The entry is cut at its first colon: bob:x:y is user bob with password x:y.
  EXPECT_EQ(cfg.Users[1].Pass, "x:y");
  ASSERT_EQ(cfg.Tunnels.size(), 1u);
  EXPECT_EQ(cfg.Tunnels[0].Proxy, "out");
}

TEST(ParseRawConfig, ConfiguredOutboundsTakeTheirOptions) {
  // Values are read loosely: mptcp 1 counts as true, the quoted 7 as a number, and routing_mark is
  // taken for routing-mark. The sub-rule set that the proxy again names is not defined in this
  // document, and that is accepted.
  auto c = parse(R"(
proxies:
  - {name: out, type: direct, tfo: true, mptcp: 1, interface-name: eth9, routing_mark: "7",
     ip-version: IPv4-Prefer}
  - {name: v6, type: direct, ip-version: ipv6}
  - {name: deny, type: reject, interface-name: ignored}
  - {name: again, type: rematch, target-sub-rule: sub1}
  - {name: answer, type: dns, routing-mark: 3}
)");
  ASSERT_TRUE(c) << c.error().Text();
  auto& px = (**c).Proxies;
  auto json = [&](const char* n) { return boost::json::parse(*px.at(n)->MarshalJSON()); };
  auto out = json("out");
  EXPECT_EQ(out.at("type"), "Direct");
  EXPECT_EQ(out.at("tfo"), true);
  EXPECT_EQ(out.at("mptcp"), true);
  EXPECT_EQ(out.at("interface"), "eth9");
  EXPECT_EQ(out.at("routing-mark"), 7);
  EXPECT_EQ(json("deny").at("type"), "Reject");
  EXPECT_EQ(json("deny").at("interface"), "");
  EXPECT_EQ(json("again").at("type"), "Rematch");
  EXPECT_EQ(json("v6").at("type"), "Direct");
  EXPECT_EQ(json("answer").at("type"), "Dns");
  EXPECT_EQ(json("answer").at("routing-mark"), 3);
}

// A chain of dialer-proxies is walked once, not again from each of its members (10,000 of
// them took minutes); closed into a ring it is refused, naming the first proxy by name.
TEST(ParseRawConfig, ALongDialerProxyChainIsCheckedOnce) {
  constexpr int kChain = 20000;
  // Builds proxies p0 to p19999, where each one from p1 on dials through the one before it.
  // firstVia decides the shape: empty leaves p0 without a dialer-proxy and the chain open, while
  // p19999 closes it into a ring.
  auto chain = [&](const std::string& firstVia) {
    std::string y = "proxies:\n  - {name: p0, type: socks5, server: s, port: 1" +
                    (firstVia.empty() ? "" : ", dialer-proxy: " + firstVia) + "}\n";
    for (int i = 1; i < kChain; ++i) {
      y += Sprintf("  - {name: p%d, type: socks5, server: s, port: 1, dialer-proxy: p%d}\n", i,
                   i - 1);
    }
    return y;
  };
  auto open = parse(chain(""));
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ((**open).Proxies.at(Sprintf("p%d", kChain - 1))->ProxyInfo().DialerProxy,
            Sprintf("p%d", kChain - 2));
  auto ring = parse(chain(Sprintf("p%d", kChain - 1)));
  ASSERT_FALSE(ring);
  EXPECT_EQ(ring.error().Text(), "proxy [p0] has circular dialer-proxy dependency");
}

TEST(ParseRawConfig, ErrorsNameTheEntry) {
  // The table also fixes which name is reported. In the entry where a dials through b, and b and c
  // dial through each other, a is named although it is outside the ring, since it comes first by
  // name and leads into it. For hosts the opposite holds: only a member of the cycle is named.
  struct Case {
    // The full message is expected, position included. In the entry with type SS that value starts
    // at column 27 of the line, while an unset field points at the map itself, at column 11. Type
    // names are case-sensitive: SS is refused, while ss gets past this check in a later entry.
    std::string yaml, want;
  } cases[] = {
      {"rules: [\"DOMAIN,a.test,nowhere\"]",
       "rules[0] [DOMAIN,a.test,nowhere] error: proxy [nowhere] not found"},
      {"proxies: [{name: DIRECT, type: direct}]", "proxy DIRECT is the duplicate name"},
      {"proxies: [{name: p, type: SS}]", "proxy 0: unsupport proxy type: SS (line 1, column 27)"},
      {"proxies: [{name: p, type: socks5, server: s}]",
       "proxy 0: '' has unset fields: port (line 1, column 11)"},
      {"proxies: [{name: a, type: http, server: s, port: 1, dialer-proxy: nowhere}]",
       "proxy [a] dialer-proxy [nowhere] not found"},
      {"proxies: [{name: a, type: http, server: s, port: 1, dialer-proxy: b},"
       " {name: b, type: socks5, server: s, port: 1, dialer-proxy: c},"
       " {name: c, type: ss, server: s, port: 1, password: p, cipher: aes-128-gcm,"
       " dialer-proxy: b}]",
       "proxy [a] has circular dialer-proxy dependency"},
      {"proxies: [{name: a, type: http, server: s, port: 1, dialer-proxy: a}]",
       "proxy [a] has circular dialer-proxy dependency"},
      {"proxies: [{name: p}]", "proxy 0: missing type"},
      {"max-udp-sessions: -1", "max-udp-sessions: -1 is negative (0 means no limit)"},
      {"max-udp-sessions-per-client: -5",
       "max-udp-sessions-per-client: -5 is negative (0 means no limit)"},
      {"proxies: [{name: p, type: [direct]}]", "proxy 0: missing type"},
      {"proxies: [{type: direct}]", "proxy 0: '' has unset fields: name (line 1, column 11)"},
      {"proxies: [{name: r, type: rematch}]",
       "proxy 0: rematch r requires at least one of target-rematch-name or target-sub-rule"},
      {"proxies: [{name: d, type: direct, tfo: maybe}]",
       "proxy 0: 'tfo' expected type 'bool', got unconvertible type 'string' (line 1, column 40)"},
      {"proxy-groups: [{name: g, type: roulette, proxies: [DIRECT]}]",
       "proxy group[0]: unsupported type: roulette (at proxy-groups[0].type)"},
      {"proxy-groups: [{name: a, type: select, proxies: [DIRECT]}, {name: g, type: relay}]",
       "proxy group[0]: unsupported type: The group [g] with relay type was removed, please "
       "using dialer-proxy instead (at proxy-groups[1].type)"},
      {"proxy-groups: [{name: a, type: select, proxies: [b]}, {name: b, type: select, "
       "proxies: [a]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [a b]"},
      {"proxy-groups: [{name: DIRECT, type: select, proxies: [REJECT]}]",
       "proxy group DIRECT: the duplicate name"},
      {"proxy-groups: [{name: a, type: select, proxies: [nowhere]}]",
       "proxy group[0]: a: 'nowhere' not found"},
      {"proxy-providers: {default: {type: inline, payload: [{name: x, type: direct}]}}",
       "can not defined a provider called `default`"},
      {"proxy-providers: {p: {type: inline, payload: [{name: x, type: direct}], filter: '('}}",
       "parse proxy provider p error: invalid filter regex: invalid regular expression \"(\": "
       "missing closing parenthesis at offset 1"},
      {"proxy-groups: [{type: select}]", "proxy group 0: missing name"},
      {"listeners: [{name: a, type: mixed, port: 1}, {name: a, type: http, port: 2}]",
       "listener a is the duplicate name"},
      {"listeners: [{name: a, port: 1}]", "proxy 0: missing type"},
      {"listeners: [{name: a, type: tuic, port: 1}]",
       "proxy 0: unsupport proxy type: tuic (at listeners[0].type)"},
      {"listeners: [{name: a, type: mixed, port: 1-2-x}]", "proxy 0: invalid range: 1-2-x"},
      {"listeners: [{name: a, type: mixed, listen: localhost}]",
       "proxy 0: ParseAddr(\"localhost\"): unable to parse IP"},
      {"authentication: [nocolon]",
       "authentication: no valid entry, each must be written as user:password"},
      {"tunnels: [{network: [tcp], address: \"127.0.0.1:1\", target: \"1.1.1.1:2\", proxy: x}]",
       "tunnel proxy x not found"},
      {"tunnels: [{network: [sctp], address: \"127.0.0.1:1\", target: \"1.1.1.1:2\"}]",
       "invalid tunnel network sctp"},
      {"proxy-providers: {p1: {type: ftp, url: \"ftp://x\"}}",
       "parse proxy provider p1 error: unsupport vehicle type: ftp (at proxy-providers.p1.type)"},
      {"rule-providers: {r1: {type: ftp, behavior: domain}}", "unsupported vehicle type: ftp"},
      {"rule-providers: {r1: {behavior: domain}}",
       "'' has unset fields: type (line 1, column 22)"},
      {"rule-providers: {r1: {type: inline, behavior: Domain}}",
       "unsupported behavior type: Domain"},
      {"rule-providers: {r1: {type: inline, behavior: domain, format: xml}}",
       "unsupported format type: xml"},
      {"rule-providers: {r1: {type: inline, behavior: domain}}\nrules: [\"RULE-SET,r2,DIRECT\"]",
       "rules[0] [RULE-SET,r2,DIRECT] error: rule set [r2] not found"},
      {"hosts: {a.test: b.test, b.test: a.test}",
       "b.test, there is a cycle in domain name mapping"},
      {"hosts: {a.test: b.test, b.test: c.test, c.test: A.TEST}",
       "c.test, there is a cycle in domain name mapping"},
      {"hosts: {a.test: a.test}", "a.test, there is a cycle in domain name mapping"},
      // A wildcard that matches its own alias.
      {"hosts: {\"*.w.test\": x.w.test}", "*.w.test, there is a cycle in domain name mapping"},
      {"hosts: {\"+.w.test\": w.test}", "+.w.test, there is a cycle in domain name mapping"},
      {"hosts: {a.test: nodot}", "a.test is not a valid value"},
      {"hosts: {a.test: []}", "a.test is not a valid value"},
      {"hosts: {a.test: [10.0.0.1, b.test]}", "a.test is not a valid value"},
      {"hosts: {a.test: {x: 1}}",
       "hosts a.test: expected an address, a list of addresses or a domain name, got map (at "
       "hosts.a.test)"},
      {"hosts: {a.test: [[10.0.0.1]]}",
       "hosts a.test: expected an address or a domain name, got list (at hosts.a.test)"},
      {"hosts: {bad..test: 10.0.0.1}", "hosts bad..test: invalid domain (at hosts)"},
      {"tunnels: [\"tcp,127.0.0.1:1\"]",
       "invalid tunnel config tcp,127.0.0.1:1 (at tunnels[0], line 1, column 11)"},
      {"tunnels: [\"tcp,127.0.0.1:1,1.1.1.1:2,DIRECT,extra\"]",
       "invalid tunnel config tcp,127.0.0.1:1,1.1.1.1:2,DIRECT,extra (at tunnels[0], line 1, "
       "column 11)"},
      {"tunnels: [\"tcp/sctp,127.0.0.1:1,1.1.1.1:2\"]", "invalid tunnel network sctp"},
      {"tunnels: [\"tcp,127.0.0.1,1.1.1.1:2\"]", "invalid tunnel target or address 127.0.0.1"},
      {"tunnels: [\"udp,127.0.0.1:1,1.1.1.1:2,nowhere\"]", "tunnel proxy nowhere not found"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().Text(), c.want) << c.yaml;
  }
}

std::vector<std::string> hostIPs(const Config& c, std::string_view host) {
  std::vector<std::string> out;
  const auto* n = c.Hosts ? c.Hosts->Search(host) : nullptr;
  if (!n) return out;
  if (n->Data().IsDomain) return {"alias:" + n->Data().Domain};
  for (const auto& ip : n->Data().IPs) out.push_back(ip.String());
  return out;
}

TEST(ParseRawConfig, UDPSessionBounds) {
  // An empty document shows the defaults, 4096 sessions in all and 1024 for one client.
  auto d = parse("");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ((*d)->General.MaxUDPSessions, 4096u);
  EXPECT_EQ((*d)->General.MaxUDPSessionsPerClient, 1024u);
  // Zero means no limit, so it has to survive as 0 and must not be taken for a missing key and
  // replaced by 4096.
  auto c = parse("max-udp-sessions: 0\nmax-udp-sessions-per-client: 16\n");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->General.MaxUDPSessions, 0u);
  EXPECT_EQ((*c)->General.MaxUDPSessionsPerClient, 16u);
}

TEST(ParseRawConfig, BuildsTheHostsTable) {
  auto c = parse(R"(
hosts:
  one.test: 10.0.0.1
  many.test: [10.0.0.2, "::ffff:10.0.0.3", 2001:db8::4]
  '+.suffix.test': 10.0.0.5
  alias.test: one.test
  chain.test: alias.test.
  ext.test: far.example
)");
  ASSERT_TRUE(c) << c.error().Text();
  const Config& cfg = **c;
  // Lookups ignore case, so ONE.test finds one.test. The +. pattern matches suffix.test itself and
  // also names more than one level below it, such as a.b.suffix.test. localhost is answered
  // without an entry in the document.
  struct Case {
    std::string host;
    std::vector<std::string> want;
  } cases[] = {
      {"localhost", {"127.0.0.1"}},
      {"ONE.test", {"10.0.0.1"}},
      {"many.test", {"10.0.0.2", "10.0.0.3", "2001:db8::4"}},
      {"suffix.test", {"10.0.0.5"}},
      {"a.b.suffix.test", {"10.0.0.5"}},
      {"alias.test", {"alias:one.test"}},
      {"chain.test", {"alias:alias.test"}},
      {"ext.test", {"alias:far.example"}},
      {"other.test", {}},
  };
  for (const auto& k : cases) EXPECT_EQ(hostIPs(cfg, k.host), k.want) << k.host;

  // An entry for localhost replaces the built-in one.
  auto own = parse("hosts: {localhost: 10.0.0.9}");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(hostIPs(**own, "localhost"), std::vector<std::string>{"10.0.0.9"});

  // "lan" stands for this machine's interface addresses other than loopback and link-local.
  auto lan = parse("hosts: {office.test: lan}");
  // Both outcomes are right, depending on the machine: with a usable interface address the entry
  // holds at least one, without any it is refused with the message that an empty list gets too.
  if (lan) {
    auto ips = hostIPs(**lan, "office.test");
    EXPECT_FALSE(ips.empty());
    for (const auto& s : ips) {
      auto ip = IpAddr::Parse(s);
      ASSERT_TRUE(ip) << s;
      EXPECT_FALSE(ip->IsLoopback() || ip->IsLinkLocalUnicast()) << s;
    }
  } else {
    EXPECT_EQ(lan.error().Text(), "office.test is not a valid value");
  }
}

// Where a name ends up in the table: its addresses after following aliases, "cycle" when
// they do not end, nothing for a name without entry.
std::vector<std::string> resolveHost(const Config& c, std::string name) {
  // Sixteen lookups are far more than an accepted table here needs: y.a.test to b.test to x.a.test
  // takes three. Running out of them therefore means the aliases go round. Each step searches the
  // whole table again, so a wildcard can answer for an alias target too.
  for (int hop = 0; hop < 16; ++hop) {
    const auto* n = c.Hosts ? c.Hosts->Search(name) : nullptr;
    if (!n) return {};
    if (!n->Data().IsDomain) {
      std::vector<std::string> out;
      for (const auto& ip : n->Data().IPs) out.push_back(ip.String());
      return out;
    }
    name = n->Data().Domain;
  }
  return {"cycle"};
}

// Alias chains are judged on the whole table, so a table is accepted or refused whatever the
// order of its keys: an alias whose target falls under the entry's own wildcard is fine when
// the target has an entry of its own; real cycles (self, two and three steps, through a
// wildcard, or reached from outside) are refused, named by their member that comes last.
TEST(ParseRawConfig, HostsCyclesDoNotDependOnKeyOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> hosts;  // in document order
    std::set<std::string> cycle;  // its members; empty when the table is accepted
    std::map<std::string, std::vector<std::string>> resolves;  // for an accepted one
  };
  const std::vector<Case> cases = {
      {{{"+.a.test", "x.a.test"}, {"x.a.test", "127.0.0.1"}},
       {},
       {{"x.a.test", {"127.0.0.1"}}, {"y.a.test", {"127.0.0.1"}}, {"a.test", {"127.0.0.1"}}}},
      {{{"*.a.test", "x.a.test"}, {"x.a.test", "127.0.0.1"}},
       {},
       {{"y.a.test", {"127.0.0.1"}}, {"a.test", {}}}},
      {{{"*.a.test", "b.test"}, {"b.test", "x.a.test"}, {"x.a.test", "10.0.0.1"}},
       {},
       {{"y.a.test", {"10.0.0.1"}}, {"b.test", {"10.0.0.1"}}}},
      {{{"a.test", "b.test"}, {"b.test", "10.0.0.2"}, {"c.test", "a.test"}},
       {},
       {{"c.test", {"10.0.0.2"}}}},
      {{{"a.test", "a.test"}}, {"a.test"}, {}},
      {{{"*.w.test", "x.w.test"}}, {"*.w.test"}, {}},
      {{{"+.w.test", "w.test"}}, {"+.w.test"}, {}},
      {{{"a.test", "b.test"}, {"b.test", "a.test"}}, {"a.test", "b.test"}, {}},
      {{{"a.test", "b.test"}, {"b.test", "c.test"}, {"c.test", "A.TEST"}},
       {"a.test", "b.test", "c.test"},
       {}},
      {{{"*.a.test", "b.test"}, {"b.test", "x.a.test"}}, {"*.a.test", "b.test"}, {}},
      {{{"z.test", "a.test"}, {"a.test", "b.test"}, {"b.test", "a.test"}},
       {"a.test", "b.test"},
       {}},
  };
  for (const auto& c : cases) {
    // Each table is written in both key orders, so a check that judged an entry only against those
    // read before it would fail one of the runs.
    for (bool reversed : {false, true}) {
      auto hosts = c.hosts;
      if (reversed) std::reverse(hosts.begin(), hosts.end());
      std::string doc = "hosts:\n";
      // Keys and values are quoted because YAML takes an unquoted leading * for a reference to an
      // anchor and not for text.
      for (const auto& [k, v] : hosts) doc += "  \"" + k + "\": \"" + v + "\"\n";
      SCOPED_TRACE(doc);
      auto r = parse(doc);
      if (c.cycle.empty()) {
        ASSERT_TRUE(r) << r.error().Text();
        for (const auto& [name, want] : c.resolves) {
          EXPECT_EQ(resolveHost(**r, name), want) << name;
        }
        continue;
      }
      ASSERT_FALSE(r);
      std::string last;
      // The expected name depends on the order just written: for the ring of a.test and b.test
      // alone it is b.test forwards and a.test reversed. The loop runs to the end, so the last
      // member found stays.
      for (const auto& [k, v] : hosts) {
        if (c.cycle.count(k)) last = k;
      }
      EXPECT_EQ(r.error().Text(), last + ", there is a cycle in domain name mapping");
    }
  }
}

TEST(ParseRawConfig, TunnelTextAndMapFormsAreTheSame) {
  // The text form is network, address, target and an optional proxy, parted by commas, with a
  // slash between two networks. Blanks around the parts are dropped, so the first entry equals the
  // map after it. Four parts are the most: a fifth is refused in the error table.
  auto c = parse(R"(
proxies:
  - {name: out, type: direct}
tunnels:
  - " tcp/udp , 127.0.0.1:5353,  8.8.8.8:53 "
  - {network: [tcp, udp], address: "127.0.0.1:5353", target: "8.8.8.8:53"}
  - tcp,127.0.0.1:6000,example.com:80,out
  - {network: [tcp], address: "127.0.0.1:6000", target: "example.com:80", proxy: out}
)");
  ASSERT_TRUE(c) << c.error().Text();
  const auto& t = (*c)->Tunnels;
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], t[1]);
  EXPECT_EQ(t[2], t[3]);
  EXPECT_EQ(t[0].Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(t[0].Address, "127.0.0.1:5353");
  EXPECT_EQ(t[0].Target, "8.8.8.8:53");
  EXPECT_EQ(t[0].Proxy, "");
  EXPECT_EQ(t[2].Proxy, "out");

  // The JSON form of the document takes the text form too.
  auto raw = UnmarshalRawConfigJSON(
      R"({"tunnels": ["udp,127.0.0.1:1,1.1.1.1:2", {"network": ["udp"], "address": "127.0.0.1:1",
          "target": "1.1.1.1:2"}]})");
  ASSERT_TRUE(raw) << raw.error().Text();
  ASSERT_EQ(raw->Tunnels.size(), 2u);
  EXPECT_EQ(raw->Tunnels[0].Network, raw->Tunnels[1].Network);
  EXPECT_EQ(raw->Tunnels[0].Target, raw->Tunnels[1].Target);
}

// Lists the members of a group in order, read from the array named all in its JSON. The at call
// throws when there is no such array, which fails the test.
std::vector<std::string> allOf(const constant::ProxyPtr& p) {
  auto j = boost::json::parse(*p->MarshalJSON()).as_object();
  std::vector<std::string> out;
  for (const auto& n : j.at("all").as_array()) out.emplace_back(n.as_string());
  return out;
}

TEST(ParseRawConfig, GroupsGlobalAndTheDefaultProvider) {
  // Groups listed before the groups they contain; GLOBAL is built in.
  auto c = parse(R"(
proxies:
  - {name: p2, type: direct}
  - {name: p1, type: direct}
proxy-groups:
  - {name: top, type: select, proxies: [mid, p1]}
  - {name: mid, type: fallback, proxies: [p2, PASS]}
proxy-providers:
  inl: {type: inline, payload: [{name: i1, type: direct}]}
)");
  ASSERT_TRUE(c) << c.error().Text();
  auto& cfg = **c;
  ASSERT_TRUE(cfg.Proxies.count("GLOBAL"));
  // DIRECT and REJECT come first, then the proxies and then the groups, both in document order: p2
  // stays before p1, and top before mid although top contains mid. PASS, which mid uses, and i1,
  // which comes from a provider, are not in the list.
  EXPECT_EQ(allOf(cfg.Proxies.at("GLOBAL")),
            (std::vector<std::string>{"DIRECT", "REJECT", "p2", "p1", "top", "mid"}));
  EXPECT_EQ(allOf(cfg.Proxies.at("top")), (std::vector<std::string>{"mid", "p1"}));
  ASSERT_TRUE(cfg.Providers.count("default"));
  EXPECT_EQ(cfg.Providers.at("default")->VehicleType(), constant::VehicleType::Compatible);
  EXPECT_EQ(cfg.Providers.at("default")->HealthCheckURL(), "");
  // A group with a proxies list of its own gets a provider under the group's name, next to the
  // providers of the document.
  for (const char* n : {"top", "mid", "inl"}) EXPECT_TRUE(cfg.Providers.count(n)) << n;
  EXPECT_EQ(cfg.Providers.at("inl")->VehicleType(), constant::VehicleType::Inline);

  // A group of the document named GLOBAL is the GLOBAL; "default" is still made.
  auto own = parse("proxy-groups: [{name: GLOBAL, type: fallback, proxies: [DIRECT]}]");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ((*own)->Proxies.at("GLOBAL")->Type(), constant::AdapterType::Fallback);
  EXPECT_TRUE((*own)->Providers.count("default"));

  // "use" naming a group is refused in whichever order the groups are built.
  for (const char* doc :
       {"proxy-groups: [{name: a, type: select, proxies: [DIRECT]}, {name: b, type: select, "
        "use: [a]}]",
        "proxy-groups: [{name: b, type: select, use: [a]}, {name: a, type: select, proxies: "
        "[DIRECT]}]"}) {
    // Group a has a provider under its own name, so a plain lookup could find it whenever a
    // happened to be built before b. Only a refusal that knows a is a group gives the same error
    // in both orders.
    auto r = parse(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_NE(r.error().Text().find("b: proxy group a can't contains in `use`"), std::string::npos)
        << r.error().Text();
  }
}

TEST(ParseRawConfig, DefaultDocumentParses) {
  // Starts from the default raw configuration without any YAML, so the defaults have to pass the
  // checks by themselves.
  auto c = ParseRawConfig(DefaultRawConfig());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE((*c)->Listeners.empty());
  EXPECT_TRUE((*c)->Users.empty());
}

}  // namespace
}  // namespace korvel::config
