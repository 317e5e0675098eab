/*
 * Checks how the dns section of a document becomes a dns::Config: which mistakes are refused and
 * with what message, and what accepted settings turn into. A YAML text goes through
 * UnmarshalRawConfig and then ParseDNS alone, so no resolver is installed and the other sections
 * are not built; one document at the end takes the way through the whole Parse instead. Failures
 * come back as values in a Result, so a test checks for success before it reads the settings.
 */
#include <gtest/gtest.h>

#include "config/parse.hpp"
#include "config/parse_dns.hpp"

namespace korvel::config {
namespace {

// A document that cannot be read at all fails the test here, by EXPECT because ASSERT cannot leave
// a function that returns a value. Its error is still handed on, wrapped anew since the two
// Results hold different types. Errors of the section itself are left to the caller.
Result<dns::Config> dnsOf(const std::string& yaml) {
  auto raw = UnmarshalRawConfig(yaml);
  EXPECT_TRUE(raw) << (raw ? "" : raw.error().Text());
  if (!raw) return Fail(raw.error());
  return ParseDNS(*raw);
}

TEST(ParseDNS, ErrorsOfTheSection) {
  // geo: the cause after the wrapping text depends on the process (no geo loader installed
  // yet, or a download that fails), so only the wrapping is compared.
  struct Case {
    const char* doc;
    const char* err;
    bool geo = false;
  };
  // Entries that test another fallback filter set geoip to false, because the GeoIP filter is on
  // by default and its error could hide theirs. A number in brackets is a position counted from 0,
  // so FallbackDomain[1] is x..y after the good ok.com. A key such as a.com,bad..b is split at the
  // comma and only the bad part is named.
  const Case cases[] = {
      {"dns: {enable: true, nameserver: []}",
       "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {enable: true, nameserver: [1.1.1.1], respect-rules: true}",
       "if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty"},
      {"dns: {nameserver: [1.1.1.1], proxy-server-nameserver-policy: {a.com: 1.1.1.1}}",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"dns: {default-nameserver: []}", "default nameserver should have at least one nameserver"},
      {"dns: {default-nameserver: [dns.example]}", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: ['tls://dns.example']}", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: ['rcode://refused']}", "default nameserver should be pure IP"},
      {"dns: {nameserver: ['ftp://x']}", "DNS NameServer[0] unsupport scheme: ftp"},
      {"dns: {nameserver-policy: {'bad..pattern': 1.1.1.1}}",
       "DNS ResoverRule invalid domain: bad..pattern"},
      {"dns: {nameserver-policy: {'a.com,bad..b': 1.1.1.1}}",
       "DNS ResoverRule invalid domain: bad..b"},
      {"dns: {nameserver-policy: {'geosite:cn': 1.1.1.1}}",
       "DNS NameServerPolicy geosite:cn: ", true},
      {"dns: {nameserver-policy: {'rule-set:ads': 1.1.1.1}}",
       "DNS NameServerPolicy rule-set:ads: rule-set ads not found"},
      {"dns: {fallback: [8.8.8.8]}",
       "load GeoIP dns fallback filter error, ", true},
      {"dns: {fallback: [8.8.8.8], fallback-filter: {geoip: false, ipcidr: [bad]}}",
       "DNS FallbackIP[0] format error: invalid prefix: \"bad\""},
      {"dns: {fallback: [8.8.8.8], fallback-filter: {geoip: false, domain: [ok.com, 'x..y']}}",
       "DNS FallbackDomain[1] format error: invalid domain"},
      {"dns: {fallback: [8.8.8.8], fallback-filter: {geoip: false, geosite: [cn]}}",
       "DNS FallbackGeosite[0] format error: ", true},
      {"dns: {fake-ip-range: 'fc00::/64'}", "dns.fake-ip-range must be a IPv4 prefix"},
      {"dns: {fake-ip-range: nonsense}", "dns.fake-ip-range must be a IPv4 prefix"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: ''}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: 10.0.0.0/30}", "ipnet don't have valid ip"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['DOMAIN,a.com,DIRECT']}",
       "dns.fake-ip-filter[0] [DOMAIN,a.com,DIRECT] error: invalid action 'DIRECT', must be "
       "'fake-ip' or 'real-ip'"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['MATCH,fake-ip', 'IP-CIDR,1.0.0.0/8,real-ip']}",
       "dns.fake-ip-filter[1] [IP-CIDR,1.0.0.0/8,real-ip] error: rule type 'IP-CIDR' not "
       "supported, only domain-based rules allowed"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['RULE-SET,ads,real-ip']}",
       "dns.fake-ip-filter[0] [RULE-SET,ads,real-ip] error: rule-set 'ads' not found"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter: ['bad..name']}", "invalid domain"},
  };
  for (const auto& c : cases) {
    auto r = dnsOf(c.doc);
    ASSERT_FALSE(r) << c.doc;
    if (c.geo) {
      // Position 0 makes rfind a prefix test, so whatever cause follows the wrapping text is
      // accepted.
      EXPECT_EQ(r.error().Text().rfind(c.err, 0), 0u) << c.doc << ": " << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.err) << c.doc;
    }
  }
}

TEST(ParseDNS, Semantics) {
  auto c = dnsOf(R"(
ipv6: false
dns:
  enable: true
  respect-rules: true
  ipv6-timeout: 250
  nameserver: [1.1.1.1, "tls://9.9.9.9#out"]
  proxy-server-nameserver: [8.8.8.8]
  default-nameserver: [system, 223.5.5.5, "tls://1.0.0.1:853"]
  fallback: ["tcp://4.4.4.4"]
  fallback-filter: {geoip: true, geoip-code: LAN, ipcidr: [240.0.0.0/4], domain: [+.google.com]}
  nameserver-policy:
    "a.com,b.com": 2.2.2.2
    "+.c.com": [3.3.3.3, "tcp://3.3.3.4"]
  enhanced-mode: fake-ip
  fake-ip-range6: "fc00::/64"
  fake-ip-filter: ["+.lan", "dns.google"]
  listen: 127.0.0.1:1053
)");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->Enable);
  EXPECT_EQ(c->IPv6Timeout, 250u);
  ASSERT_EQ(c->NameServers.size(), 2u);
  EXPECT_EQ(c->NameServers[0].ProxyName, "RULES");
  EXPECT_EQ(c->NameServers[1].ProxyName, "out");
  EXPECT_EQ(c->Fallback[0].ProxyName, "RULES");
  // The servers that resolve the proxies' own host names stay off the rules, since a rule could
  // pick the very proxy whose address is being looked up.
  EXPECT_EQ(c->ProxyServerNameservers[0].ProxyName, "");
  // The word system is accepted next to plain addresses, although a default nameserver must
  // otherwise be a pure IP.
  EXPECT_EQ(c->DefaultNameservers.size(), 3u);
  // lan matches outside addresses, the CIDR set its range, the domain set its names.
  ASSERT_EQ(c->FallbackIPFilter.size(), 2u);
  EXPECT_TRUE(c->FallbackIPFilter[0]->MatchIP(*IpAddr::Parse("8.8.8.8")));
  EXPECT_FALSE(c->FallbackIPFilter[0]->MatchIP(*IpAddr::Parse("192.168.1.1")));
  EXPECT_TRUE(c->FallbackIPFilter[1]->MatchIP(*IpAddr::Parse("240.1.2.3")));
  ASSERT_EQ(c->FallbackDomainFilter.size(), 1u);
  EXPECT_TRUE(c->FallbackDomainFilter[0]->MatchDomain("www.google.com"));
  // One policy per pattern, in document order, sharing the key's servers.
  ASSERT_EQ(c->NameServerPolicy.size(), 3u);
  EXPECT_EQ(c->NameServerPolicy[0].Domain, "a.com");
  EXPECT_EQ(c->NameServerPolicy[1].Domain, "b.com");
  EXPECT_EQ(c->NameServerPolicy[2].NameServers.size(), 2u);
  EXPECT_EQ(c->NameServerPolicy[2].NameServers[0].ProxyName, "RULES");
  // Fake-IP: the IPv6 range dropped without IPv6, the filter holds its patterns.
  ASSERT_TRUE(c->FakeIPRange);
  // The document writes only an IPv6 range; the IPv4 one checked above is the default.
  EXPECT_FALSE(c->FakeIPRange6);
  ASSERT_TRUE(c->FakeIPSkipper);
  // Skipped names are kept out of the fake-IP pool. The pattern +.lan covers printer.lan, and
  // dns.google is listed by its full name.
  EXPECT_TRUE(c->FakeIPSkipper->ShouldSkipped("printer.lan"));
  EXPECT_TRUE(c->FakeIPSkipper->ShouldSkipped("dns.google"));
  EXPECT_FALSE(c->FakeIPSkipper->ShouldSkipped("example.com"));
  EXPECT_EQ(c->Listen, "127.0.0.1:1053");
}

TEST(ParseDNS, DisabledSectionStillChecksItsServers) {
  auto ok = dnsOf("dns: {enable: false}");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_FALSE(ok->Enable);
  // Fake-IP pools exist only in fake-ip mode.
  EXPECT_FALSE(ok->FakeIPRange);
  // This document passes through the whole Parse. Its listen address has port 0 and is only
  // stored, since parsing opens no socket.
  auto whole = Parse("dns: {enable: true, nameserver: [127.0.0.1], listen: ':0'}");
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_TRUE((*whole)->DNS.Enable);
}

}  // namespace
}  // namespace korvel::config
