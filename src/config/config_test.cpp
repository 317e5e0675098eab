/*
 * Exercises decoding of configuration text into a RawConfig and its rendering back to JSON. Most
 * cases feed a short document to the YAML or JSON decoder and compare fields with the defaults,
 * with the written values or with the error text. Positions in the expected errors are counted by
 * hand from the document literals, so changing the spacing of a literal changes what must be
 * expected. The JSON comparisons rely on RawConfigToJson as a view of the whole record.
 */
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "config/config_json.hpp"

namespace korvel::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Uses EXPECT because the ASSERT macros need a function returning void. On failure the test is
// marked failed and goes on with the defaults, so later mismatches may only be consequences of the
// first message.
RawConfig mustDecode(std::string_view text) {
  auto r = UnmarshalRawConfig(text);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : DefaultRawConfig();
}

// Joins the prefixes with single spaces so that one string comparison checks count, order and
// content. An empty list gives an empty string.
std::string prefixes(const std::vector<Prefix>& ps) {
  std::string s;
  for (const auto& p : ps) s += (s.empty() ? "" : " ") + p.String();
  return s;
}

TEST(RawConfigDefaults, EmptyDocumentsGiveTheDefaults) {
  // An empty text, a lone comment, a bare document marker, an empty map and blank lines must
  // behave alike: no key is set, so nothing is overlaid.
  for (std::string_view text : {"", "# only a comment\n", "---\n", "{}", "\n\n"}) {
    SCOPED_TRACE(std::string(text));
    RawConfig c = mustDecode(text);
    EXPECT_EQ(c.Mode, TunnelMode::kRule);
    EXPECT_EQ(c.LogLevel, log::Level::kInfo);
    EXPECT_TRUE(c.IPv6);
    EXPECT_FALSE(c.AllowLan);
    EXPECT_EQ(c.BindAddress, "*");
    EXPECT_FALSE(c.DNS.Enable);
    EXPECT_EQ(c.DNS.EnhancedMode, constant::DNSMode::kMapping);
    EXPECT_FALSE(c.Sniffer.Enable);
    EXPECT_TRUE(c.Profile.StoreSelected);
    EXPECT_EQ(prefixes(c.LanAllowedIPs), "0.0.0.0/0 ::/0");
    // The version is taken from EngineVersion(), so a version change does not break this
    // expectation.
    EXPECT_EQ(c.GlobalUA, "brisq.zelt/" + std::string(EngineVersion()));
    EXPECT_EQ(c.DNS.NameServer.size(), 2u);
    EXPECT_THAT(c.DNS.DefaultNameserver,
                ElementsAre("114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"));
    EXPECT_EQ(c.DNS.FakeIPFilter.size(), 3u);
    // Unset is a state of its own here, distinct from an empty policy map; the JSON rendering
    // shows it as null.
    EXPECT_FALSE(c.DNS.NameServerPolicy.has_value());
    EXPECT_THAT(c.Tun.DNSHijack, ElementsAre("0.0.0.0:53"));
    EXPECT_EQ(prefixes(c.Tun.Inet6Address), "fdfe:dcba:9876::1/126");
    EXPECT_TRUE(c.Tun.RecvMsgX);
    EXPECT_THAT(c.TuicServer.ALPN, ElementsAre("h3"));
    EXPECT_EQ(c.TuicServer.MaxIdleTime, 15000);
    EXPECT_EQ(c.IPTables.InboundInterface, "lo");
    EXPECT_TRUE(c.Experimental.QUICGoDisableECN);
    EXPECT_EQ(c.GeodataLoader, "memconservative");
    EXPECT_EQ(c.GeoUpdateInterval, 24);
    EXPECT_TRUE(c.ETagSupport);
    EXPECT_THAT(c.ExternalControllerCors.AllowOrigins, ElementsAre("*"));
    EXPECT_TRUE(c.ExternalControllerCors.AllowPrivateNetwork);
    EXPECT_EQ(c.NTP.Port, 123);
    EXPECT_EQ(c.DNS.FallbackFilter.GeoIPCode, "CN");
  }
}

// The default record reads the process-wide setting at each call, so the same call gives two
// results here. The setting outlives the test, which leaves it at false.
TEST(RawConfigDefaults, GeodataModeFollowsTheProcessSetting) {
  SetCurrentGeodataMode(true);
  EXPECT_TRUE(DefaultRawConfig().GeodataMode);
  SetCurrentGeodataMode(false);
  EXPECT_FALSE(DefaultRawConfig().GeodataMode);
}

// Sets only a key or so in each section and then checks the neighbours. A decoder that replaced a
// section with a fresh, zeroed struct would lose defaults such as the 100 for IPv6Timeout or the
// two name servers.
TEST(RawConfigDecode, NestedSectionsOverlayKeyByKey) {
  RawConfig c = mustDecode(
      "dns:\n  enable: true\n"
      "tun:\n  enable: true\n"
      "sniffer:\n  sniff:\n    HTTP:\n      ports: [80, 8080-8880]\n");
  EXPECT_TRUE(c.DNS.Enable);
  EXPECT_EQ(c.DNS.EnhancedMode, constant::DNSMode::kMapping);
  EXPECT_EQ(c.DNS.IPv6Timeout, 100u);
  EXPECT_TRUE(c.DNS.UseHosts);
  EXPECT_EQ(c.DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_TRUE(c.DNS.FallbackFilter.GeoIP);
  EXPECT_EQ(c.DNS.NameServer.size(), 2u);
  EXPECT_TRUE(c.Tun.Enable);
  EXPECT_EQ(c.Tun.Stack, TUNStack::kGvisor);
  EXPECT_THAT(c.Tun.DNSHijack, ElementsAre("0.0.0.0:53"));
  EXPECT_TRUE(c.Tun.AutoRoute);
  EXPECT_TRUE(c.Tun.AutoDetectInterface);
  EXPECT_TRUE(c.Sniffer.OverrideDest);
  ASSERT_EQ(c.Sniffer.Sniff.size(), 1u);
  // Find gives a null pointer for a missing name, so the ASSERT below has to come before the first
  // dereference.
  const RawSniffingConfig* http = c.Sniffer.Sniff.Find("HTTP");
  ASSERT_NE(http, nullptr);
  // The list mixes an integer and a range; the integer 80 is stored as the text "80" so that both
  // fit one list of strings.
  EXPECT_THAT(http->Ports, ElementsAre("80", "8080-8880"));
  // The override of a single protocol stays unset although the section's own OverrideDest is true,
  // so a reader can tell "not written" from an explicit false.
  EXPECT_FALSE(http->OverrideDest.has_value());
}

// One document covers the conversions between YAML scalars and field types, lists, and maps whose
// written order matters. Its unknown-key entry must be ignored without an error.
TEST(RawConfigDecode, ScalarsListsAndMaps) {
  RawConfig c = mustDecode(R"(
mixed-port: 7890
allow-lan: yes
secret: 12345
bind-address: 0.0.0.0
unknown-key: {whatever: [1, 2]}
authentication: ["u:p", "v:q"]
lan-disallowed-ips: [192.168.1.0/24]
keep-alive-idle: 0x1e
rules:
  - DOMAIN,example.com,DIRECT
  - MATCH,DIRECT
sub-rules:
  s1: [MATCH,REJECT]
hosts:
  a.example: 1.2.3.4
  b.example: [1.2.3.4, 5.6.7.8]
proxies:
  - {name: p1, type: ss, port: 443, cipher: aes-128-gcm, password: 1.10}
proxy-providers:
  zeta: {type: http, url: "http://x"}
  alpha: {type: file, path: ./a.yaml}
tun:
  include-uid: [1000, 1001]
  exclude-src-port: [53]
  loopback-address: [10.7.0.1]
dns:
  nameserver-policy:
    "+.zeta.example": 1.1.1.1
    "geosite:cn": [223.5.5.5]
    "+.alpha.example": 8.8.8.8
)");
  EXPECT_EQ(c.MixedPort, 7890);
  // The document says yes, which is accepted as a boolean true.
  EXPECT_TRUE(c.AllowLan);
  // The scalar 12345 is written without quotes, yet a string field takes its text.
  EXPECT_EQ(c.Secret, "12345");
  EXPECT_EQ(c.BindAddress, "0.0.0.0");
  EXPECT_THAT(c.Authentication, ElementsAre("u:p", "v:q"));
  EXPECT_EQ(prefixes(c.LanDisAllowedIPs), "192.168.1.0/24");
  // Hexadecimal is accepted for integers: 0x1e is 16 + 14 = 30.
  EXPECT_EQ(c.KeepAliveIdle, 30);
  EXPECT_THAT(c.Rule, ElementsAre("DOMAIN,example.com,DIRECT", "MATCH,DIRECT"));
  ASSERT_NE(c.SubRules.Find("s1"), nullptr);
  // The flow list [MATCH,REJECT] is split at its comma, so it holds two strings and not one rule
  // text. A rule containing commas needs quotes inside a flow list.
  EXPECT_THAT(*c.SubRules.Find("s1"), ElementsAre("MATCH", "REJECT"));
  ASSERT_EQ(c.Hosts.size(), 2u);
  // Host values stay undecoded because one may be a single address, as for a.example, or a list,
  // as here.
  EXPECT_TRUE(c.Hosts.Find("b.example")->node().IsList());
  ASSERT_EQ(c.Proxy.size(), 1u);
  // Free-form maps keep the number as written.
  EXPECT_EQ(c.Proxy[0]->Find("password")->Text(), "1.10");
  std::vector<std::string> names;
  for (const auto& [name, v] : c.ProxyProvider) names.push_back(name);
  // zeta was written before alpha. A sorted container would return them the other way round and
  // fail here.
  EXPECT_THAT(names, ElementsAre("zeta", "alpha"));
  EXPECT_THAT(c.Tun.IncludeUID, ElementsAre(1000u, 1001u));
  EXPECT_THAT(c.Tun.ExcludeSrcPort, ElementsAre(53));
  ASSERT_EQ(c.Tun.LoopbackAddress.size(), 1u);
  EXPECT_EQ(c.Tun.LoopbackAddress[0].String(), "10.7.0.1");
  ASSERT_TRUE(c.DNS.NameServerPolicy.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, v] : *c.DNS.NameServerPolicy) keys.push_back(key);
  // Order matters for the policy too: the two domain keys are deliberately not alphabetical, with
  // a geosite key between them.
  EXPECT_THAT(keys, ElementsAre("+.zeta.example", "geosite:cn", "+.alpha.example"));
}

// The anchors are defined under base and hijack, which are not configuration keys. They are
// ignored as settings, but their contents must still be reachable through the aliases.
TEST(RawConfigDecode, AnchorsMergeKeysAndFlowStyle) {
  RawConfig c = mustDecode(R"(
base: &base {type: ss, server: 1.2.3.4, port: 443, cipher: aes-128-gcm}
hijack: &hijack [any:53, tcp://any:53]
proxies:
  - <<: *base
    name: one
  - <<: *base
    name: two
    port: 8443
tun: {enable: true, dns-hijack: *hijack}
)");
  ASSERT_EQ(c.Proxy.size(), 2u);
  EXPECT_EQ(c.Proxy[0]->Find("name")->Text(), "one");
  EXPECT_EQ(c.Proxy[0]->Find("port")->Text(), "443");
  EXPECT_EQ(c.Proxy[0]->Find("server")->Text(), "1.2.3.4");
  // A key written in the entry beats the merged one: *base brings port 443, and the entry's own
  // 8443 stays.
  EXPECT_EQ(c.Proxy[1]->Find("port")->Text(), "8443");
  // Type, server, port and cipher come from the anchor and name from the entry, which makes five.
  // The port counts once, and the merge key itself must not remain as an entry.
  EXPECT_EQ(c.Proxy[1]->Size(), 5u);
  EXPECT_TRUE(c.Tun.Enable);
  EXPECT_THAT(c.Tun.DNSHijack, ElementsAre("any:53", "tcp://any:53"));
}

// Writes the same settings in both syntaxes and compares the records by their serialized JSON,
// which also catches a difference in a field that no single expectation names.
TEST(RawConfigDecode, JsonFormGivesTheSameRecord) {
  const char* yaml = R"(
mode: global
mixed-port: 7890
dns: {enable: true, enhanced-mode: fake-ip, nameserver: [1.1.1.1]}
rules: ["MATCH,DIRECT"]
proxies: [{name: a, type: socks5, server: 127.0.0.1, port: 1080}]
)";
  const char* json = R"({"mode":"global","mixed-port":7890,
    "dns":{"enable":true,"enhanced-mode":"fake-ip","nameserver":["1.1.1.1"]},
    "rule":["MATCH,DIRECT"],
    "proxies":[{"name":"a","type":"socks5","server":"127.0.0.1","port":1080}]})";
  auto a = UnmarshalRawConfig(yaml);
  auto b = UnmarshalRawConfigJSON(json);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(boost::json::serialize(RawConfigToJson(*a)),
            boost::json::serialize(RawConfigToJson(*b)));
  EXPECT_THAT(b->Rule, ElementsAre("MATCH,DIRECT"));

  // The third way in starts from a parsed JSON value, which is serialized again before decoding.
  auto fromValue = RawConfigFromJson(boost::json::parse(json));
  ASSERT_TRUE(fromValue) << fromValue.error().Text();
  EXPECT_EQ(fromValue->DNS.EnhancedMode, constant::DNSMode::kFakeIP);

  auto bad = UnmarshalRawConfigJSON("{\n  \"mixed-port\": \"7890\"}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "cannot unmarshal string `7890` into int64 (at mixed-port, line 2, column 17)");

  // In the JSON form the rule list lives under "rule"; "rules" is an unknown key.
  auto c = UnmarshalRawConfigJSON(R"({"rules":["MATCH,DIRECT"]})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Rule.empty());
}

// One row of the table below. The error text is compared only for rows expected to fail, so
// accepted rows leave it empty.
struct EnumCase {
  const char* doc;
  bool ok;
  const char* error;  // the text the message starts with
};

TEST(RawConfigDecode, Enumerations) {
  const EnumCase cases[] = {
      {"mode: Global", true, ""},
      {"mode: DIRECT", true, ""},
      {"mode: auto", false, "invalid mode"},
      {"log-level: SILENT", true, ""},
      {"log-level: warning", true, ""},
      {"log-level: verbose", false, "invalid log-level"},
      {"find-process-mode: Always", true, ""},
      {"find-process-mode: sometimes", false, "invalid find process mode"},
      {"dns: {enhanced-mode: FAKE-IP}", true, ""},
      {"dns: {enhanced-mode: hosts}", false, "invalid mode"},
      {"dns: {fake-ip-filter-mode: whitelist}", true, ""},
      {"dns: {fake-ip-filter-mode: graylist}", false, "invalid mode"},
      {"tun: {stack: system}", true, ""},
      {"tun: {stack: mixed}", true, ""},
      {"tun: {stack: lwip}", false, "invalid tun stack"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    auto r = UnmarshalRawConfig(tc.doc);
    EXPECT_EQ(bool(r), tc.ok);
    // EXPECT_EQ does not stop the loop. If a bad document is accepted by mistake, r holds no
    // error, and the second condition keeps error() from being called on it.
    if (!tc.ok && !r) {
      EXPECT_THAT(r.error().Text(), StartsWith(tc.error));
    }
  }
  // The table proves only that texts are accepted. This document proves that they select the right
  // enumerator, in spellings whose case differs from the rendered form, such as Global and SILENT.
  RawConfig c = mustDecode(
      "mode: Global\nlog-level: SILENT\nfind-process-mode: Always\n"
      "dns: {enhanced-mode: FAKE-IP, fake-ip-filter-mode: Rule}\ntun: {stack: system}\n");
  EXPECT_EQ(c.Mode, TunnelMode::kGlobal);
  EXPECT_EQ(c.LogLevel, log::Level::kSilent);
  EXPECT_EQ(c.FindProcessMode, FindProcessMode::kAlways);
  EXPECT_EQ(c.DNS.EnhancedMode, constant::DNSMode::kFakeIP);
  EXPECT_EQ(c.DNS.FakeIPFilterMode, FilterMode::kRule);
  EXPECT_EQ(c.Tun.Stack, TUNStack::kSystem);
}

// The value 7 lies outside the enumerators and reaches the fallback of each Text overload. The
// fallbacks differ: one is capitalised, and the process mode falls back to a real mode name,
// "strict".
TEST(RawConfigDecode, EnumerationTexts) {
  EXPECT_EQ(Text(static_cast<TunnelMode>(7)), "Unknown");
  EXPECT_EQ(Text(static_cast<FilterMode>(7)), "unknown");
  EXPECT_EQ(Text(static_cast<TUNStack>(7)), "unknown");
  EXPECT_EQ(Text(static_cast<FindProcessMode>(7)), "strict");
  EXPECT_EQ(Text(TUNStack::kGvisor), "gVisor");
}

TEST(RawConfigDecode, ErrorsNameTheirPlace) {
  auto r = UnmarshalRawConfig("port: 1\ndns:\n  enable: true\n  enhanced-mode: auto\n");
  ASSERT_FALSE(r);
  // The place is the dotted key path plus the position of the value, not of the key: two spaces,
  // thirteen characters of key, a colon and a space come before column 18.
  EXPECT_EQ(r.error().Text(), "invalid mode (at dns.enhanced-mode, line 4, column 18)");
  // The sentinel must still be recognised after the place has been added to the message.
  EXPECT_TRUE(Is(r.error(), kErrInvalidMode));

  r = UnmarshalRawConfig("mixed-port: seven\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "cannot unmarshal !!str `seven` into int64 (at mixed-port, line 1, column 13)");

  r = UnmarshalRawConfig("lan-allowed-ips: [10.0.0.0/8, 10.0.0.300/8]\n");
  ASSERT_FALSE(r);
  // The octet 300 is above 255. List elements are named by a zero-based index, so the second
  // prefix is [1], and the column is that of the element itself.
  EXPECT_THAT(r.error().Text(), StartsWith("invalid prefix \"10.0.0.300/8\""));
  EXPECT_THAT(r.error().Text(), HasSubstr("lan-allowed-ips[1], line 1, column 31"));

  // Several failures are all reported.
  r = UnmarshalRawConfig("mode: x\ntun: {stack: y}\n");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("invalid mode"));
  EXPECT_THAT(r.error().Text(), HasSubstr("invalid tun stack"));

  r = UnmarshalRawConfig("dns: [1, 2]\n");
  ASSERT_FALSE(r);
  // A list where a section is expected is a type error at the section's key; the decoder does not
  // try to match elements to fields.
  EXPECT_THAT(r.error().Text(), StartsWith("cannot unmarshal !!seq into struct (at dns"));

  r = UnmarshalRawConfig("- just\n- a list\n");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), StartsWith("cannot unmarshal !!seq into"));

  // Syntax errors carry the reader's position.
  r = UnmarshalRawConfig("a: [1, 2\nb: c\n");
  ASSERT_FALSE(r);
  // The list opened on the first line is never closed. Only the start of the message is compared,
  // which leaves open on which line the reader notices it.
  EXPECT_THAT(r.error().Text(), StartsWith("yaml: line "));

  r = UnmarshalRawConfig("a: 1\na: 2\n");
  ASSERT_FALSE(r);
  // Repeating a key is an error even for a name the configuration does not know, and the message
  // points back to the first definition.
  EXPECT_THAT(r.error().Text(), HasSubstr("mapping key \"a\" already defined at line 1"));
}

// A null empties a list, including its defaults, but leaves a scalar at its default. In the dns
// section the missing value after nameserver counts as null, so the two default servers go.
TEST(RawConfigDecode, NullClearsListsAndKeepsScalars) {
  RawConfig c = mustDecode("lan-allowed-ips: ~\nbind-address: null\ndns: {nameserver: }\n");
  EXPECT_TRUE(c.LanAllowedIPs.empty());
  EXPECT_EQ(c.BindAddress, "*");
  EXPECT_TRUE(c.DNS.NameServer.empty());
}

// Null is accepted in place of a whole list but not as one of its elements. The three documents
// cover lists of prefixes, strings and integers.
TEST(RawConfigDecode, NullListElementsAreRefused) {
  for (std::string_view text : {"lan-allowed-ips: [10.0.0.0/8, ~]\n", "authentication: [~]\n",
                                "tun: {include-uid: [1, null]}\n"}) {
    SCOPED_TRACE(std::string(text));
    auto r = UnmarshalRawConfig(text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("can not be null (at "));
  }
}

TEST(RawConfigDecode, EncryptedDocumentsAreRefused) {
  std::string armoured =
      "-----BEGIN AGE ENCRYPTED FILE-----\nYWdlLWVuY3J5cHRpb24ub3JnL3YxCi0+IFgyNTUxOQ==\n"
      "-----END AGE ENCRYPTED FILE-----\n";
  auto r = UnmarshalRawConfig(armoured);
  ASSERT_FALSE(r);
  // The armour header must lead to a decryption error instead of a confusing YAML syntax error.
  // Only the prefix is compared, as the rest depends on the cause.
  EXPECT_THAT(r.error().Text(), StartsWith("decrypt config error: "));
}

TEST(RawConfigJson, RendersEveryKeyInRecordOrder) {
  RawConfig c = mustDecode(
      "rules: [\"MATCH,DIRECT\"]\nproxies: [{name: a, port: 1080, weight: 1.50, tls: true}]\n");
  boost::json::value v = RawConfigToJson(c);
  const auto& o = v.as_object();
  ASSERT_FALSE(o.empty());
  // The first member shows that the output follows the record's field order and not the order in
  // the document, where rules comes first.
  EXPECT_EQ(o.begin()->key(), "port");
  EXPECT_EQ(o.at("mode"), "rule");
  EXPECT_EQ(o.at("log-level"), "info");
  EXPECT_EQ(o.at("find-process-mode"), "strict");
  // The text differs from the enumerator: the default kMapping is written as "redir-host".
  EXPECT_EQ(o.at("dns").at("enhanced-mode"), "redir-host");
  EXPECT_EQ(o.at("dns").at("fake-ip-filter-mode"), "blacklist");
  EXPECT_TRUE(o.at("dns").at("nameserver-policy").is_null());
  EXPECT_EQ(o.at("tun").at("stack"), "gVisor");
  EXPECT_EQ(o.at("lan-allowed-ips"), (boost::json::array{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(o.at("rule"), (boost::json::array{"MATCH,DIRECT"}));
  // The YAML key rules and the JSON key rule name the same field, and only the JSON name may
  // appear in the output.
  EXPECT_EQ(o.count("rules"), 0u);
  EXPECT_EQ(o.at("tls").as_object().count("custom-certifactes"), 1u);
  const auto& p = o.at("proxies").as_array().at(0).as_object();
  EXPECT_EQ(p.at("port"), 1080);
  // The document says 1.50. Rendering goes through a double, so the value survives but the
  // trailing zero does not.
  EXPECT_EQ(p.at("weight"), 1.5);
  EXPECT_EQ(p.at("tls"), true);
  // One member per field definition: a field skipped because it is empty, or two fields sharing a
  // JSON name, would make the object smaller.
  EXPECT_EQ(o.size(), RawConfig::Fields().defs().size());
}

}  // namespace
}  // namespace korvel::config
