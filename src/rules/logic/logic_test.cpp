/*
 * Takes logic rules and sub-rule lists from their text form through parsing to matching. Single
 * logic lines go through parseLine and are checked by match result, canonical payload or exact
 * error text. Sub-rule lists go through ParseSubRules with listOptions; the table is then walked
 * by MatchSubRules or reached from a main list built by ParseRuleList. Other cases pin the nesting
 * limit, the helper shared between operands, and how long the table lives once callers drop their
 * pointers.
 */
#include "rules/logic/logic.hpp"

#include <gtest/gtest.h>

namespace korvel::rules {
namespace {

using constant::NetWork;

// The default context has neither a sub-rule table nor a provider lookup, and errors come back
// without the list name and index that ParseRuleList puts in front.
Result<RulePtr> parseLine(std::string_view line, const ParseContext& ctx = {}) {
  RulePayload p = ParseRulePayload(line, true);
  return ParseRule(p.Type, p.Payload, p.Target, p.Params, ctx);
}

constant::Metadata meta(const char* host, NetWork net = NetWork::kTCP) {
  constant::Metadata m;
  m.Host = host;
  m.NetWork = net;
  return m;
}

TEST(Logic, AndOrNotMatchAndCanonicalPayload) {
  struct Case {
    const char* line;
    const char* payload;
    // Expected results for a.com over TCP, a.com over UDP and b.com over UDP. The first AND row
    // gives false, true, false: just the middle connection satisfies both operands.
    bool tcpA, udpA, udpB;
  } cases[] = {
      {"AND,((DOMAIN,a.com),(NETWORK,udp)),P", "((Domain,a.com) && (Network,udp))", false, true,
       false},
      {"OR,((DOMAIN,a.com),(NETWORK,udp)),P", "((Domain,a.com) || (Network,udp))", true, true,
       true},
      {"NOT,((DOMAIN,a.com)),P", "(!(Domain,a.com))", false, false, true},
      // No surrounding pair: first and last characters are still parentheses.
      {"AND,(DOMAIN,a.com),(NETWORK,udp),P", "((Domain,a.com) && (Network,udp))", false, true,
       false},
      {"AND,(),P", "()", true, true, true},
      {"OR,(),P", "()", false, false, false},
      {"AND,((OR,((DOMAIN,a.com),(DOMAIN,b.com))),(NOT,((NETWORK,tcp)))),P",
       "((OR,((Domain,a.com) || (Domain,b.com))) && (NOT,(!(Network,tcp))))", false, true, true},
      {"AND,((DOMAIN-REGEX,^(a|b)\\.com$),(NETWORK,udp)),P",
       "((DomainRegex,^(a|b)\\.com$) && (Network,udp))", false, true, true},
  };
  for (const auto& c : cases) {
    auto r = parseLine(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().Text();
    EXPECT_EQ((*r)->Payload(), c.payload) << c.line;
    EXPECT_EQ((*r)->Adapter(), "P");
    // Match takes the metadata by non-const reference, so each row starts from fresh objects.
    auto tcpA = meta("a.com"), udpA = meta("a.com", NetWork::kUDP),
         udpB = meta("b.com", NetWork::kUDP);
    EXPECT_EQ((*r)->Match(tcpA, {}).Matched, c.tcpA) << c.line;
    EXPECT_EQ((*r)->Match(udpA, {}).Matched, c.udpA) << c.line;
    EXPECT_EQ((*r)->Match(udpB, {}).Matched, c.udpB) << c.line;
  }
}

// These lines fail at parse time. An operand's own error, such as the one for NETWORK,icmp, comes
// through the enclosing rule with its text unchanged.
TEST(Logic, PayloadErrors) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"NOT,((DOMAIN,a.com),(DOMAIN,b.com)),P", "not rule must contain one rule"},
      {"NOT,(),P", "not rule must contain one rule"},
      {"AND,((MATCH,x)),P", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((SUB-RULE,(NETWORK,tcp))),P", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,DOMAIN,a.com,P", "payload format error"},
      {"AND,((DOMAIN,a.com)),(x)),P", "missing '('"},
      {"AND,(((DOMAIN,a.com)),P", "format error is missing )"},
      {"AND,((),(DOMAIN,a.com)),P", "[] format is error"},
      {"AND,((DOMAIN,a.com),(NETWORK,icmp)),P", "unsupported network type, only TCP/UDP"},
      {"OR,((FOO,bar)),P", "unsupported rule type: FOO"},
  };
  for (const auto& c : cases) {
    auto r = parseLine(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Text(), c.error) << c.line;
  }
}

TEST(Logic, DeepNestingIsRefusedNotRecursedInto) {
  // nested(1) yields NOT,((DOMAIN,a.com)),P; each further step makes the line so far the operand
  // of another NOT.
  auto nested = [](int depth) {
    std::string line;
    for (int i = 0; i < depth; ++i) line += "NOT,((";
    line += "DOMAIN,a.com";
    for (int i = 0; i < depth; ++i) line += "))";
    return line + ",P";
  };
  // Each NOT adds two levels of parentheses.
  auto ok = parseLine(nested(31));
  // 31 NOTs open 62 parentheses, which stays under kMaxLogicDepth (64).
  ASSERT_TRUE(ok) << ok.error().Text();
  auto m = meta("a.com");
  EXPECT_FALSE((*ok)->Match(m, {}).Matched);  // an odd number of NOTs
  auto deep = parseLine(nested(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "logic rule is nested too deeply");
}

TEST(Logic, OperandsShareTheHelperAndProviderNames) {
  int resolves = 0;
  constant::Metadata m = meta("a.com");
  RuleMatchHelper helper;
  helper.ResolveIP = [&] {
    // Counts lookups, not calls: once DstIP is set, a later call does nothing.
    if (!m.DstIP.IsValid()) {
      ++resolves;
      m.DstIP = *IpAddr::Parse("10.0.0.1");
    }
  };
  auto r = *parseLine("AND,((IP-CIDR,10.0.0.0/8),(IP-CIDR,10.0.0.0/16)),P");
  EXPECT_TRUE(r->Match(m, helper).Matched);
  EXPECT_EQ(resolves, 1);

  ParseContext ctx;
  ctx.Providers = [](std::string_view, constant::Metadata&, const RuleMatchHelper&) {
    return false;
  };
  // b sits one AND deeper, so its name has to be collected through the nested rule, in operand
  // order. Parsing it also needs the provider lookup to be handed down to inner operands.
  auto withSets = *parseLine("OR,((RULE-SET,a),(AND,((RULE-SET,b),(NETWORK,tcp)))),P", ctx);
  EXPECT_EQ(withSets->ProviderNames(), (std::vector<std::string>{"a", "b"}));
}

// PASS-RULE and Pass are listed because ParseRuleList refuses a target that HasProxy does not
// know, even one that merely means "go on with the next rule".
RuleListOptions listOptions() {
  RuleListOptions opts;
  opts.HasProxy = [](std::string_view n) {
    return n == "DIRECT" || n == "Proxy" || n == "PASS-RULE" || n == "Pass";
  };
  return opts;
}

TEST(SubRules, MatchingWalksListsAndPassRules) {
  SubRuleLines lists = {
      {"outer",
       {"DOMAIN,pass.com,PASS-RULE", "DOMAIN,pass.com,Proxy", "SUB-RULE,(NETWORK,udp),inner",
        "DOMAIN-SUFFIX,com,DIRECT"}},
      {"inner", {"DOMAIN,x.com,Proxy", "DOMAIN,y.com,Pass", "DOMAIN,y.com,DIRECT"}},
  };
  // outer refers to inner, which comes later in the input; the names are entered before the lists
  // are parsed.
  auto table = ParseSubRules(lists, listOptions());
  ASSERT_TRUE(table) << table.error().Text();
  RuleMatchHelper helper;
  helper.CheckPassRule = [](std::string_view n) { return n == "Pass"; };
  struct Case {
    const char* host;
    NetWork net;
    bool matched;
    const char* target;
  } cases[] = {
      {"pass.com", NetWork::kTCP, true, "Proxy"},  // PASS-RULE continues with the next rule
      {"x.com", NetWork::kUDP, true, "Proxy"},     // the inner list decides
      {"y.com", NetWork::kUDP, true, "DIRECT"},    // CheckPassRule continues inside inner
      {"z.com", NetWork::kUDP, false, ""},         // inner had no match: the list ends there
      {"z.com", NetWork::kTCP, true, "DIRECT"},   {"z.org", NetWork::kTCP, false, ""},
  };
  for (const auto& c : cases) {
    auto m = meta(c.host, c.net);
    // For y.com over UDP, outer skips both pass.com rules and its SUB-RULE enters inner; there the
    // Pass rule matches but is passed over, and the next rule gives DIRECT.
    auto r = MatchSubRules(m, helper, "outer", **table);
    EXPECT_EQ(r.Matched, c.matched) << c.host;
    if (r.Matched) {
      EXPECT_EQ(r.Adapter, c.target) << c.host;
    }
  }

  // A SUB-RULE in the main list returns the target chosen by its list.
  RuleListOptions opts = listOptions();
  opts.SubRules = *table;
  std::vector<std::string> main = {"SUB-RULE,(DOMAIN-SUFFIX,com),outer", "MATCH,DIRECT"};
  auto rules = ParseRuleList("rules", main, opts);
  ASSERT_TRUE(rules) << rules.error().Text();
  auto m = meta("x.com", NetWork::kUDP);
  auto r = (*rules)[0]->Match(m, helper);
  EXPECT_TRUE(r.Matched);
  EXPECT_EQ(r.Adapter, "Proxy");
  // SUB-RULE reports its condition as written in the line, unlike AND, OR and NOT, which rebuild
  // theirs with type names such as Domain.
  EXPECT_EQ((*rules)[0]->Payload(), "(DOMAIN-SUFFIX,com)");
  EXPECT_EQ((*rules)[0]->Type(), RuleType::SubRules);
  // An unknown list name is a plain non-match, not an error.
  EXPECT_EQ(MatchSubRules(m, helper, "nope", **table).Matched, false);
}

TEST(SubRules, OwnershipHasNoCycleAndMainListRulesKeepTheirTable) {
  // A's SUB-RULE lives inside the table it refers to.
  SubRuleLines lists = {{"A", {"SUB-RULE,(NETWORK,tcp),B", "MATCH,DIRECT"}},
                        {"B", {"DOMAIN,x.com,Proxy"}}};
  auto table = ParseSubRules(lists, listOptions());
  ASSERT_TRUE(table) << table.error().Text();
  // A weak pointer observes the table without keeping it alive, so expired() tells whether a rule
  // still owns it.
  std::weak_ptr<const constant::SubRuleTable> watch = *table;
  RuleListOptions opts = listOptions();
  opts.SubRules = *table;
  std::vector<std::string> main = {"SUB-RULE,(DOMAIN-SUFFIX,com),A"};
  auto rules = ParseRuleList("rules", main, opts);
  ASSERT_TRUE(rules);
  // The caller may copy the lists elsewhere and drop its table pointer.
  opts.SubRules.reset();
  table->reset();
  ASSERT_FALSE(watch.expired());
  auto m = meta("x.com");
  // The path runs from the main rule into A, then through A's weakly held SUB-RULE into B.
  auto r = (*rules)[0]->Match(m, {});
  EXPECT_TRUE(r.Matched);
  EXPECT_EQ(r.Adapter, "Proxy");
  // With the main-list rules gone, nothing holds the table: no reference cycle through the
  // SUB-RULE rules inside its lists.
  rules->clear();
  EXPECT_TRUE(watch.expired());
}

TEST(SubRules, ConfigurationChecks) {
  struct Case {
    SubRuleLines lists;
    const char* error;
  } cases[] = {
      {{{"", {"MATCH,DIRECT"}}}, "sub-rule name is empty"},
      {{{"A", {"SUB-RULE,(NETWORK,tcp),B"}}, {"B", {"SUB-RULE,(NETWORK,udp),A"}}},
       "sub-rule error: circular references [A->B->A]"},
      {{{"A", {"SUB-RULE,(NETWORK,tcp),A"}}}, "sub-rule error: circular references [A->A]"},
      {{{"A", {"SUB-RULE,(NETWORK,tcp),C"}}},
       "sub-rules[A][0] [SUB-RULE,(NETWORK,tcp),C] error: sub-rule [C] not found"},
      {{{"A", {"DOMAIN,a.com,Nope"}}},
       "sub-rules[A][0] [DOMAIN,a.com,Nope] error: proxy [Nope] not found"},
  };
  for (const auto& c : cases) {
    // Missing targets are found while the lists are parsed, so they carry list name and line
    // index. Cycles are found afterwards, on the finished table, and carry the path instead.
    auto t = ParseSubRules(c.lists, listOptions());
    ASSERT_FALSE(t) << c.error;
    EXPECT_EQ(t.error().Text(), c.error);
  }
  // A diamond (A->B, A->C, B->C) is not a cycle.
  SubRuleLines diamond = {{"A", {"SUB-RULE,(NETWORK,tcp),B", "SUB-RULE,(NETWORK,udp),C"}},
                          {"B", {"SUB-RULE,(NETWORK,tcp),C"}},
                          {"C", {"MATCH,DIRECT"}}};
  // C is finished when B's visit returns, so A's second SUB-RULE meets a completed list and not
  // one on the current path.
  EXPECT_TRUE(ParseSubRules(diamond, listOptions()));
}

}  // namespace
}  // namespace korvel::rules
