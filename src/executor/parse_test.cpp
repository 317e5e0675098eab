#include "config/parse.hpp"

#include <gtest/gtest.h>

#include "config/factory.hpp"

namespace korvel::config {
namespace {

Result<ConfigPtr> parse(const std::string& yaml) { return Parse(yaml); }

TEST(ParseRawConfig, BuildsOutboundsRulesListenersAndUsers) {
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
  EXPECT_EQ(cfg.Rules.size(), 3u);
  ASSERT_TRUE(cfg.SubRules);
  EXPECT_EQ(cfg.SubRules->at("sub1").size(), 1u);
  ASSERT_EQ(cfg.Listeners.size(), 2u);
  EXPECT_EQ(cfg.Listeners.at("in1")->RawAddress(), "127.0.0.1:7000,127.0.0.1:7001");
  EXPECT_EQ(cfg.Listeners.at("in2")->RawAddress(), "0.0.0.0:7100");
  ASSERT_EQ(cfg.Users.size(), 2u);
  EXPECT_EQ(cfg.Users[1].Pass, "x:y");
  ASSERT_EQ(cfg.Tunnels.size(), 1u);
  EXPECT_EQ(cfg.Tunnels[0].Proxy, "out");
}

TEST(ParseRawConfig, ErrorsNameTheEntry) {
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"rules: [\"DOMAIN,a.test,nowhere\"]",
       "rules[0] [DOMAIN,a.test,nowhere] error: proxy [nowhere] not found"},
      {"proxies: [{name: DIRECT, type: direct}]", "proxy DIRECT is the duplicate name"},
      {"proxies: [{name: p, type: vmess}]",
       "proxy 0: unsupport proxy type: vmess (at proxies[0].type)"},
      {"proxy-groups: [{name: g, type: select, proxies: [DIRECT]}]",
       "proxy group[0]: unsupported group type: select (at proxy-groups[0].type)"},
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
      {"proxy-providers: {p1: {type: http, url: \"http://x\"}}",
       "parse proxy provider p1 error: unsupported proxy provider type: http (at "
       "proxy-providers.p1.type)"},
      {"rule-providers: {r1: {type: file, behavior: domain}}",
       "unsupported rule provider type: file (at rule-providers.r1.type)"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.yaml);
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().Text(), c.want) << c.yaml;
  }
}

TEST(ParseRawConfig, DefaultDocumentParses) {
  auto c = ParseRawConfig(DefaultRawConfig());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE((*c)->Listeners.empty());
  EXPECT_TRUE((*c)->Users.empty());
}

}  // namespace
}  // namespace korvel::config
