/*
 * Checks rule parsing and matching outside of sub-rule lists. Table-driven cases pin the line
 * splitter, parse errors, canonical payloads and the match result of single rules, which parseLine
 * builds without any list. Further tests count how often rules call the resolver and process
 * callbacks, and use FakeProvider to see what a RULE-SET passes on. The last two go through
 * ParseRuleList with wrapping on, to check messages and hit counters and then to match one shared
 * list from several threads at once.
 */
#include "rules/parser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "rules/wrapper/wrapper.hpp"

namespace korvel::rules {
namespace {

using constant::NetWork;
using constant::Type;

// Skips the target checks of ParseRuleList, so a target such as P need not exist. With the default
// context, SUB-RULE lines fail for want of a table.
Result<RulePtr> parseLine(std::string_view line, const ParseContext& ctx = {}) {
  RulePayload p = ParseRulePayload(line, true);
  return ParseRule(p.Type, p.Payload, p.Target, p.Params, ctx);
}

// Dereferences the parse result unchecked, so pass it valid literals.
IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }

TEST(ParseRulePayload, SplitsLikeTheConfigurationWritesIt) {
  struct Case {
    const char* line;
    bool needTarget;
    const char* type;
    const char* payload;
    const char* target;
    std::vector<std::string> params;
  } cases[] = {
      {"domain-suffix, example.com , Proxy", true, "DOMAIN-SUFFIX", "example.com", "Proxy", {}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,src",
       true,
       "IP-CIDR",
       "10.0.0.0/8",
       "DIRECT",
       {"no-resolve", "src"}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, "IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,P", true, "DOMAIN-REGEX", "^a{1,3}\\.com$", "P", {}},
      {"DOMAIN-REGEX,^a{1,3}\\.com$", false, "DOMAIN-REGEX", "^a{1,3}\\.com$", "", {}},
      {"AND,((DOMAIN,a.com),(NETWORK,udp)),P",
       true,
       "AND",
       "((DOMAIN,a.com),(NETWORK,udp))",
       "P",
       {}},
      {"MATCH,DIRECT", true, "MATCH", "", "DIRECT", {}},
      {"MATCH", true, "MATCH", "", "", {}},
      {"DOMAIN,example.com", true, "DOMAIN", "example.com", "", {}},
      {"\tDOMAIN,a", true, "\tDOMAIN", "a", "", {}},  // only spaces are trimmed
  };
  for (const auto& c : cases) {
    // The type is expected upper-cased, while payload, target and parameters keep their case.
    RulePayload p = ParseRulePayload(c.line, c.needTarget);
    EXPECT_EQ(p.Type, c.type) << c.line;
    EXPECT_EQ(p.Payload, c.payload) << c.line;
    EXPECT_EQ(p.Target, c.target) << c.line;
    EXPECT_EQ(p.Params, c.params) << c.line;
  }
}

// Most rows fail in the constructor of their rule; the first, the FOO row and the SUB-RULE row are
// refused earlier, by ParseRule or the registry entry. List entries are separated by a slash, so
// a//b contains an empty one.
TEST(ParseRule, Failures) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"DOMAIN,,P", "missing subsequent parameters: DOMAIN"},
      {"FOO,bar,P", "unsupported rule type: FOO"},
      {"DST-PORT,abc,P", "payloadRule error, invalid range: abc"},
      {"DST-PORT,/,P", "payloadRule error"},
      {"SRC-PORT,70000,P", "payloadRule error, invalid range: 70000"},
      {"DSCP,64,P", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,x,P", "parse DSCP rule fail: invalid range: x"},
      {"IN-NAME,a//b,P", "in name couldn't be empty"},
      {"IN-USER,a/ ,P", "in user couldn't be empty"},
      {"IN-TYPE,/http,P", "in type couldn't be empty"},
      {"REMATCH-NAME,a/,P", "rematch name couldn't be empty"},
      {"IN-TYPE,http/bogus,P", "unknown type: BOGUS"},
      {"NETWORK,icmp,P", "unsupported network type, only TCP/UDP"},
      {"UID,1000,P", "uid rule not support this platform"},
      {"IP-CIDR,10.0.0.0,P", "invalid IP prefix: 10.0.0.0"},
      {"IP-CIDR,10.0.0.0/33,P", "invalid IP prefix: 10.0.0.0/33"},
      {"SUB-RULE,(NETWORK,tcp),list", "sub-rule [list] not found"},
  };
  for (const auto& c : cases) {
    auto r = parseLine(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Text(), c.error) << c.line;
  }
  // Checked apart from the table by a fixed part of the message, so the test does not depend on
  // the wording that follows it.
  auto re = parseLine("DOMAIN-REGEX,(unclosed,P");
  ASSERT_FALSE(re);
  EXPECT_NE(re.error().Text().find("invalid regular expression"), std::string::npos);
}

TEST(ParseRule, TypesPayloadsAndTargets) {
  struct Case {
    const char* line;
    RuleType type;
    const char* payload;
  } cases[] = {
      {"DOMAIN,Example.COM,P", RuleType::Domain, "example.com"},
      {"DOMAIN-SUFFIX,Example.COM,P", RuleType::DomainSuffix, "example.com"},
      {"DOMAIN-KEYWORD,GooG,P", RuleType::DomainKeyword, "goog"},
      {"DOMAIN-REGEX,^A\\.com$,P", RuleType::DomainRegex, "^A\\.com$"},
      {"DOMAIN-WILDCARD,*.Example.com,P", RuleType::DomainWildcard, "*.example.com"},
      {"IP-CIDR,10.1.2.3/8,P", RuleType::IPCIDR, "10.0.0.0/8"},
      {"IP-CIDR6,2001:db8::1/32,P,src", RuleType::SrcIPCIDR, "2001:db8::/32"},
      {"SRC-IP-CIDR,192.168.0.0/16,P", RuleType::SrcIPCIDR, "192.168.0.0/16"},
      {"IP-SUFFIX,0.0.0.1/8,P", RuleType::IPSuffix, "0.0.0.1/8"},
      {"SRC-IP-SUFFIX,0.0.0.1/8,P", RuleType::SrcIPSuffix, "0.0.0.1/8"},
      {"GEOIP,LAN,P", RuleType::GeoIP, "lan"},
      {"GEOIP,lan,P,src", RuleType::SrcGeoIP, "lan"},
      {"SRC-GEOIP,lan,P", RuleType::SrcGeoIP, "lan"},
      {"SRC-PORT,1000-2000,P", RuleType::SrcPort, "1000-2000"},
      {"DST-PORT,80/443,P", RuleType::DstPort, "80/443"},
      {"IN-PORT,7890,P", RuleType::InPort, "7890"},
      {"DSCP,*,P", RuleType::DSCP, "*"},
      {"IN-TYPE,socks/http,P", RuleType::InType, "SOCKS/HTTP"},
      {"IN-NAME,a/b,P", RuleType::InName, "a/b"},
      {"IN-USER,alice,P", RuleType::InUser, "alice"},
      {"REMATCH-NAME,r,P", RuleType::RematchName, "r"},
      {"NETWORK,TCP,P", RuleType::Network, "tcp"},
      {"PROCESS-NAME,curl,P", RuleType::ProcessName, "curl"},
      {"PROCESS-PATH,/usr/bin/curl,P", RuleType::ProcessPath, "/usr/bin/curl"},
      {"PROCESS-NAME-REGEX,^cu,rl$,P", RuleType::ProcessNameRegex, "^cu,rl$"},
      {"PROCESS-PATH-REGEX,bin/,P", RuleType::ProcessPathRegex, "bin/"},
      {"PROCESS-NAME-WILDCARD,cu*,P", RuleType::ProcessNameWildcard, "cu*"},
      {"PROCESS-PATH-WILDCARD,/usr/*,P", RuleType::ProcessPathWildcard, "/usr/*"},
      {"match,P", RuleType::Match, ""},
  };
  for (const auto& c : cases) {
    auto r = parseLine(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().Text();
    EXPECT_EQ((*r)->Type(), c.type) << c.line;
    EXPECT_EQ((*r)->Payload(), c.payload) << c.line;
    EXPECT_EQ((*r)->Adapter(), "P") << c.line;
    // None of these rows refers to a rule set, so there are no provider names to report.
    EXPECT_TRUE((*r)->ProviderNames().empty());
  }
}

// One rule, one connection and the expected result.
struct MatchCase {
  const char* line;
  // Fills in just the fields the rule looks at; the others keep their defaults, so a rule that
  // read the wrong field would show up.
  std::function<void(constant::Metadata&)> setup;
  bool want;
};

TEST(RuleMatch, Table) {
  // These return setup functions that capture the raw pointer, so the text behind it has to
  // outlive the cases array.
  auto host = [](const char* h) { return [h](constant::Metadata& m) { m.Host = h; }; };
  auto dst = [](const char* a) { return [a](constant::Metadata& m) { m.DstIP = ip(a); }; };
  auto src = [](const char* a) { return [a](constant::Metadata& m) { m.SrcIP = ip(a); }; };
  // Forty a's and a final character that makes (a+)+$ fail. A plain backtracking matcher could try
  // about 2^39 ways to split the a's, so the row needs a match that gives up or avoids that work,
  // and expects false.
  static const std::string kBacktracking = std::string(40, 'a') + "!";
  MatchCase cases[] = {
      {"DOMAIN,example.com,P", host("example.com"), true},
      // The host is compared lower-cased: an upper-case host must not escape the rule.
      {"DOMAIN,example.com,P", host("EXAMPLE.com"), true},
      {"DOMAIN,example.com,P", host("a.example.com"), false},
      {"DOMAIN-SUFFIX,example.com,P", host("example.com"), true},
      {"DOMAIN-SUFFIX,example.com,P", host("A.Example.COM"), true},
      {"DOMAIN-SUFFIX,example.com,P", host("badexample.com"), false},
      {"DOMAIN-SUFFIX,example.com,P", host("com"), false},
      {"DOMAIN-KEYWORD,google,P", host("WWW.GOOGLE.com"), true},
      {"DOMAIN-KEYWORD,google,P", host("goo.gle"), false},
      {"DOMAIN-REGEX,^www\\.[a-z]+\\.com$,P", host("WWW.Example.com"), true},
      {"DOMAIN-REGEX,^www\\.[a-z]+\\.com$,P", host("www.ex4mple.com"), false},
      {"DOMAIN-REGEX,(a+)+$,P", host(kBacktracking.c_str()), false},
      {"DOMAIN-WILDCARD,*.example.com,P", host("A.EXAMPLE.COM"), true},
      {"DOMAIN-WILDCARD,*.example.com,P", host("example.com"), false},
      {"DOMAIN-WILDCARD,ex?mple.com,P", host("example.com"), true},
      {"DOMAIN-WILDCARD,*,P", [](constant::Metadata&) {}, true},
      // The sniffed host is what domain rules test, except DOMAIN-WILDCARD.
      {"DOMAIN,sniffed.com,P",
       [](constant::Metadata& m) {
         // Both names are set, so the result shows which one the rule reads: a rule for
         // sniffed.com matches here through SniffHost.
         m.Host = "given.com";
         m.SniffHost = "sniffed.com";
       },
       true},
      {"DOMAIN-WILDCARD,sniffed.com,P",
       [](constant::Metadata& m) {
         // The same connection as above, but DOMAIN-WILDCARD tests Host, which is given.com, and
         // so does not match.
         m.Host = "given.com";
         m.SniffHost = "sniffed.com";
       },
       false},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", dst("10.9.8.7"), true},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", dst("11.0.0.1"), false},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", dst("::ffff:10.0.0.1"), true},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", [](constant::Metadata&) {}, false},
      {"IP-CIDR6,fe80::/10,P,no-resolve", dst("fe80::1%eth0"), true},
      {"IP-CIDR,10.0.0.0/8,P,src", src("10.0.0.2"), true},
      {"IP-CIDR,10.0.0.0/8,P,src", dst("10.0.0.2"), false},
      {"SRC-IP-CIDR,192.168.0.0/16,P", src("192.168.3.4"), true},
      {"IP-SUFFIX,0.0.0.1/8,P", dst("172.16.5.1"), true},
      {"IP-SUFFIX,0.0.0.1/8,P", dst("172.16.5.2"), false},
      {"IP-SUFFIX,0.0.0.1/8,P", dst("::1"), false},
      {"IP-SUFFIX,0.0.1.0/12,P", dst("9.9.1.0"), true},   // low 4 bits of byte 3 compared
      {"IP-SUFFIX,0.0.1.0/12,P", dst("9.9.17.0"), true},  // high bits of byte 3 ignored
      {"IP-SUFFIX,0.0.1.0/12,P", dst("9.9.2.0"), false},
      {"IP-SUFFIX,1.2.3.4/32,P", dst("1.2.3.4"), true},
      {"IP-SUFFIX,::1:0/20,P", dst("2001:db8::1:0"), true},
      {"SRC-IP-SUFFIX,0.0.0.9/8,P", src("10.0.0.9"), true},
      {"GEOIP,lan,P,no-resolve", dst("192.168.1.1"), true},
      {"GEOIP,lan,P,no-resolve", dst("8.8.8.8"), false},
      {"GEOIP,lan,P,no-resolve", dst("fe80::1"), true},
      {"GEOIP,lan,P,no-resolve", dst("fd12::1"), true},
      {"GEOIP,lan,P,no-resolve", dst("172.31.255.255"), true},
      {"GEOIP,lan,P,no-resolve", dst("172.32.0.1"), false},
      {"GEOIP,lan,P,no-resolve", dst("0.0.0.0"), true},
      {"GEOIP,lan,P,no-resolve", dst("224.0.0.251"), true},
      {"GEOIP,lan,P,no-resolve", dst("::1"), true},
      {"GEOIP,lan,P,no-resolve", dst("::ffff:10.1.1.1"), true},
      {"GEOIP,lan,P,no-resolve", dst("2606:4700::1111"), false},
      {"SRC-GEOIP,lan,P", src("127.0.0.1"), true},
      {"DST-PORT,80/443,P", [](constant::Metadata& m) { m.DstPort = 443; }, true},
      {"DST-PORT,80/443,P", [](constant::Metadata& m) { m.DstPort = 8080; }, false},
      {"SRC-PORT,1000-2000,P", [](constant::Metadata& m) { m.SrcPort = 1500; }, true},
      {"SRC-PORT,1000-2000,P", [](constant::Metadata& m) { m.DstPort = 1500; }, false},
      {"IN-PORT,7890,P", [](constant::Metadata& m) { m.InPort = 7890; }, true},
      {"DSCP,10-12,P", [](constant::Metadata& m) { m.DSCP = 11; }, true},
      {"DSCP,10-12,P", [](constant::Metadata& m) { m.DSCP = 13; }, false},
      {"DSCP,*,P", [](constant::Metadata& m) { m.DSCP = 63; }, true},
      {"IN-NAME,a/ b ,P", [](constant::Metadata& m) { m.InName = "b"; }, true},
      {"IN-NAME,a/b,P", [](constant::Metadata& m) { m.InName = "c"; }, false},
      {"IN-USER,alice/bob,P", [](constant::Metadata& m) { m.InUser = "bob"; }, true},
      {"REMATCH-NAME,r1,P", [](constant::Metadata& m) { m.RematchName = "r1"; }, true},
      {"IN-TYPE,SOCKS,P", [](constant::Metadata& m) { m.Type = Type::kSOCKS4; }, true},
      {"IN-TYPE,socks,P", [](constant::Metadata& m) { m.Type = Type::kSOCKS5; }, true},
      {"IN-TYPE,socks5,P", [](constant::Metadata& m) { m.Type = Type::kSOCKS4; }, false},
      {"IN-TYPE,http/tun,P", [](constant::Metadata& m) { m.Type = Type::kTUN; }, true},
      {"NETWORK,udp,P", [](constant::Metadata& m) { m.NetWork = NetWork::kUDP; }, true},
      {"NETWORK,udp,P", [](constant::Metadata& m) { m.NetWork = NetWork::kTCP; }, false},
      {"PROCESS-NAME,Curl,P", [](constant::Metadata& m) { m.Process = "curl"; }, true},
      {"PROCESS-NAME,curl,P", [](constant::Metadata& m) { m.Process = "curly"; }, false},
      {"PROCESS-PATH,/USR/bin/curl,P",
       [](constant::Metadata& m) { m.ProcessPath = "/usr/bin/curl"; }, true},
      {"PROCESS-NAME-REGEX,^CU,P", [](constant::Metadata& m) { m.Process = "curl"; }, true},
      {"PROCESS-PATH-REGEX,/s?bin/,P", [](constant::Metadata& m) { m.ProcessPath = "/usr/sbin/x"; },
       true},
      {"PROCESS-NAME-WILDCARD,C?rl*,P", [](constant::Metadata& m) { m.Process = "CURL-8"; }, true},
      {"PROCESS-PATH-WILDCARD,/usr/*/curl,P",
       [](constant::Metadata& m) { m.ProcessPath = "/usr/bin/curl"; }, true},
      {"PROCESS-PATH-WILDCARD,/usr/*/curl,P", [](constant::Metadata& m) { m.ProcessPath = ""; },
       false},
      {"MATCH,P", [](constant::Metadata&) {}, true},
  };
  for (const auto& c : cases) {
    auto r = parseLine(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().Text();
    // A new object for each row, so nothing set up for one case leaks into the next.
    constant::Metadata m;
    c.setup(m);
    // The helper has no callbacks, so the rules must work from the metadata alone and cope with
    // empty ones. The PROCESS-PATH-WILDCARD row with an empty path relies on this.
    auto got = (*r)->Match(m, {});
    EXPECT_EQ(got.Matched, c.want) << c.line;
    // The adapter is compared for matches alone, where it names the target.
    if (got.Matched) {
      EXPECT_EQ(got.Adapter, "P");
    }
  }
}

// Counts callback calls across a sequence of rules. The metadata is shared on purpose, so each
// step depends on what the earlier ones left in it.
TEST(RuleMatch, ResolveAndProcessCallbacks) {
  int resolves = 0, lookups = 0;
  constant::Metadata m;
  m.Host = "example.com";
  RuleMatchHelper helper;
  // Counts each call and sets the address again without looking whether it is known, so the
  // counter shows how often the rules ask.
  helper.ResolveIP = [&] {
    ++resolves;
    m.DstIP = ip("10.1.1.1");
  };
  helper.FindProcess = [&] {
    ++lookups;
    m.Process = "curl";
  };
  // no-resolve never resolves, so a name-only connection does not match.
  EXPECT_FALSE((*parseLine("IP-CIDR,10.0.0.0/8,P,no-resolve"))->Match(m, helper).Matched);
  // A src rule tests SrcIP, which resolving the host would not supply, so it must not ask for it.
  EXPECT_FALSE((*parseLine("IP-CIDR,10.0.0.0/8,P,src"))->Match(m, helper).Matched);
  EXPECT_EQ(resolves, 0);
  EXPECT_TRUE((*parseLine("IP-CIDR,10.0.0.0/8,P"))->Match(m, helper).Matched);
  EXPECT_EQ(resolves, 1);
  EXPECT_TRUE((*parseLine("IP-SUFFIX,0.0.0.1/8,P"))->Match(m, helper).Matched);
  EXPECT_EQ(resolves, 2);  // the tunnel's callback itself makes repeats cheap
  // A domain rule decides on the name and leaves both callbacks alone.
  EXPECT_FALSE((*parseLine("DOMAIN,other.com,P"))->Match(m, helper).Matched);
  EXPECT_EQ(resolves, 2);
  // Process is still empty here, so the match depends on the rule calling FindProcess first.
  EXPECT_TRUE((*parseLine("PROCESS-NAME,curl,P"))->Match(m, helper).Matched);
  EXPECT_EQ(lookups, 1);
  EXPECT_FALSE((*parseLine("DST-PORT,1,P"))->Match(m, helper).Matched);
  EXPECT_EQ(lookups, 1);
}

// Stands in for a rule provider: matches one destination address and port, and records what kind
// of helper it was given.
struct FakeProvider {
  bool Match(constant::Metadata& m, const RuleMatchHelper& helper) const {
    // Records whether a resolver was present, without calling it.
    sawResolver = static_cast<bool>(helper.ResolveIP);
    return m.DstIP == ip("192.0.2.1") && m.DstPort == 53;
  }
  // Mutable because Match is const. It keeps the value of the latest call, so the order of the
  // expectations below matters.
  mutable bool sawResolver = false;
};

TEST(RuleMatch, RuleSetSwapsSourceForSrcAndHonoursNoResolve) {
  auto provider = std::make_shared<FakeProvider>();
  ParseContext ctx;
  // Captures provider by reference, so it has to outlive the rules built from ctx. For a name
  // other than ads, FakeProvider is not called and sawResolver stays as it was.
  ctx.Providers = [&](std::string_view name, constant::Metadata& m, const RuleMatchHelper& h) {
    return name == "ads" && provider->Match(m, h);
  };
  // The source carries the address and port FakeProvider looks for, and the destination does not,
  // so a match shows that the two sides were swapped.
  constant::Metadata m;
  m.SrcIP = ip("192.0.2.1");
  m.SrcPort = 53;
  m.DstIP = ip("198.51.100.1");
  m.DstPort = 443;
  RuleMatchHelper helper;
  // Does nothing when called, but it is set, so sawResolver can tell a helper passed on from one
  // with its resolver removed.
  helper.ResolveIP = [] {};
  auto srcRule = *parseLine("RULE-SET,ads,P,src", ctx);
  EXPECT_EQ(srcRule->ProviderNames(), std::vector<std::string>{"ads"});
  EXPECT_TRUE(srcRule->Match(m, helper).Matched);
  EXPECT_FALSE(provider->sawResolver);
  EXPECT_EQ(m.SrcIP, ip("192.0.2.1"));  // swapped back
  // The port has to be restored along with the address, since later rules read the same metadata.
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_FALSE((*parseLine("RULE-SET,ads,P", ctx))->Match(m, helper).Matched);
  EXPECT_TRUE(provider->sawResolver);
  (void)(*parseLine("RULE-SET,ads,P,no-resolve", ctx))->Match(m, helper);
  // The call before left the flag true, so false here must come from the no-resolve rule itself.
  EXPECT_FALSE(provider->sawResolver);
  // An unknown name can still be parsed and then never matches; refusing such names is the job of
  // ParseRuleList.
  EXPECT_FALSE((*parseLine("RULE-SET,unknown,P", ctx))->Match(m, helper).Matched);
}

// First the messages, with list name, zero-based index and line, then the counters of a wrapped
// rule. HasProxy and HasRuleProvider know a few names, so each bad line fails at one particular
// check.
TEST(ParseRuleList, MessagesAndWrapping) {
  RuleListOptions opts;
  opts.HasProxy = [](std::string_view n) { return n == "DIRECT" || n == "Proxy"; };
  opts.HasRuleProvider = [](std::string_view n) { return n == "known"; };
  // Present so that RULE-SET lines can be parsed; whether it matches plays no part here.
  opts.Providers = [](std::string_view, constant::Metadata&, const RuleMatchHelper&) {
    return false;
  };
  opts.Wrap = true;
  struct Case {
    std::vector<std::string> lines;
    const char* error;
  } cases[] = {
      {{"DOMAIN,example.com"}, "rules[0] [DOMAIN,example.com] error: format invalid"},
      {{"MATCH,DIRECT", "DOMAIN,a.com,Nope"},
       "rules[1] [DOMAIN,a.com,Nope] error: proxy [Nope] not found"},
      {{"SUB-RULE,(NETWORK,tcp),list"},
       "rules[0] [SUB-RULE,(NETWORK,tcp),list] error: sub-rule [list] not found"},
      {{"UID,1000,DIRECT"}, "rules[0] [UID,1000,DIRECT] error: uid rule not support this platform"},
      {{"RULE-SET,other,DIRECT"},
       "rules[0] [RULE-SET,other,DIRECT] error: rule set [other] not found"},
      {{"AND,((RULE-SET,other)),DIRECT"},
       "rules[0] [AND,((RULE-SET,other)),DIRECT] error: rule set [other] not found"},
  };
  for (const auto& c : cases) {
    auto r = ParseRuleList("rules", c.lines, opts);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  std::vector<std::string> ok = {"DOMAIN,example.com,Proxy", "RULE-SET,known,DIRECT",
                                 "MATCH,DIRECT"};
  auto rules = ParseRuleList("rules", ok, opts);
  ASSERT_TRUE(rules) << rules.error().Text();
  ASSERT_EQ(rules->size(), 3u);
  // With Wrap set, the list holds wrappers, and the parsed rule is reached through Unwrap.
  auto* w = dynamic_cast<RuleWrapper*>((*rules)[0].get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Unwrap()->Type(), RuleType::Domain);

  constant::Metadata hitMeta, missMeta;
  hitMeta.Host = "example.com";
  missMeta.Host = "other.org";
  EXPECT_TRUE(w->Match(hitMeta, {}).Matched);
  EXPECT_FALSE(w->Match(missMeta, {}).Matched);
  // One call matched and one did not, and each is counted on its own side.
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 1u);
  // The hit above must have stamped the time.
  EXPECT_GT(w->HitAt().time_since_epoch().count(), 0);
  // A disabled wrapper matches nothing and counts neither hits nor misses, so both counters stay
  // at 1.
  w->SetDisabled(true);
  EXPECT_FALSE(w->Match(hitMeta, {}).Matched);
  EXPECT_FALSE(w->Match(missMeta, {}).Matched);
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 1u);
  EXPECT_TRUE(w->IsDisabled());
}

// Rules are shared by every connection task: concurrent matches of one list (regexes with
// per-thread match data, wrappers counting) must agree with a single-threaded run.
TEST(RuleMatch, ConcurrentMatchesAgreeAndCountEveryMatch) {
  RuleListOptions opts;
  // Accepts any name, so the short targets R, S, K and M can label the rule that matched.
  opts.HasProxy = [](std::string_view) { return true; };
  opts.Wrap = true;
  std::vector<std::string> lines = {"DOMAIN-REGEX,^w+\\.(a|b)\\.com$,R", "DOMAIN-SUFFIX,c.com,S",
                                    "AND,((NETWORK,udp),(DOMAIN-KEYWORD,d)),K", "MATCH,M"};
  auto rules = ParseRuleList("rules", lines, opts);
  ASSERT_TRUE(rules) << rules.error().Text();
  const char* hosts[] = {"www.a.com", "WWW.B.COM", "x.c.com", "d.org", "e.net"};
  // Walks the list in order and stops at the first match, so later rules see just the connections
  // that earlier ones let through.
  auto first = [&](constant::Metadata& m) -> std::string {
    for (const auto& r : *rules) {
      auto got = r->Match(m, {});
      if (got.Matched) return std::string(got.Adapter);
    }
    return "";
  };
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  // Failures are collected in an atomic and asserted once, after the threads have finished.
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the thread runs; the shared
    // state is captured by reference and outlives the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        constant::Metadata m;
        // The offset t sends threads with the same round number to different hosts, so the shared
        // regex rule is matched against different input at the same time.
        m.Host = hosts[(i + t) % 5];
        m.NetWork = i % 2 ? NetWork::kUDP : NetWork::kTCP;
        // Worked out by hand from the rule list: hosts 0 and 1 fit the regex, 2 the suffix, and 3
        // the AND rule over UDP alone. With t = 0, round 3 is d.org over UDP and gives K, while
        // round 8 is d.org over TCP and falls through to M.
        std::string want = (i + t) % 5 < 2             ? "R"
                           : (i + t) % 5 == 2          ? "S"
                           : (i + t) % 5 == 3 && i % 2 ? "K"
                                                       : "M";
        if (first(m) != want) ++wrong;
      }
    });
  }
  // The counters and wrong are read after the join, when no thread is still matching.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  auto* last = dynamic_cast<RuleWrapper*>(rules->back().get());
  auto* head = dynamic_cast<RuleWrapper*>(rules->front().get());
  // The first rule is tried for each connection, so hits and misses must add up to 8 * 2000 =
  // 16000; a lost increment would show here.
  EXPECT_EQ(head->HitCount() + head->MissCount(), uint64_t{kThreads * kRounds});
  // MATCH accepts whatever reaches it, so the last wrapper can count hits but no miss.
  EXPECT_EQ(last->MissCount(), 0u);
}

}  // namespace
}  // namespace korvel::rules
