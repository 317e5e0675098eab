/*
 * Tests providers through their public interface: inline content and its JSON form, sets that
 * refer to themselves or each other, the refusals of configuration entries, and replacing content
 * while other threads match. Table supplies a parse function whose RULE-SET rules look providers
 * up by name when a match runs, which lets sets form loops. Swappable opens the protected swap to
 * the test, so the concurrent case uses the real publishing path without a file or a download.
 */
#include "rules/provider/provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "common/format.hpp"
#include "common/structure/structure.hpp"
#include "constant/path.hpp"
#include "log/capture_testing.hpp"
#include "rules/provider/format.hpp"

namespace korvel::rules::provider {
namespace {

// The value is given the document together with the pointer to its root, since the local result is
// gone once this returns. The text must be valid YAML, as the result is dereferenced right after
// the check.
value::Value yaml(std::string_view text) {
  auto doc = value::Document::ParseYAML(text);
  EXPECT_TRUE(doc) << text;
  return value::Value(*doc, &(*doc)->Root());
}

// Providers by name for the RULE-SET rules inside classical sets.
struct Table {
  // The transparent comparator lets find take a string_view without building a string for each
  // lookup.
  std::map<std::string, std::shared_ptr<ProviderBase>, std::less<>> byName;
  // The parse function and the rules made by it keep a plain pointer to this table, so the table
  // must stay in place and outlive every match of the providers built from it.
  ProviderEnv env() {
    ProviderEnv e;
    e.Parse = [this](std::string_view type, std::string_view payload, std::string_view target,
                     std::span<const std::string> params) {
      ParseContext ctx;
      ctx.Providers = [this](std::string_view name, constant::Metadata& m,
                             const constant::RuleMatchHelper& h) {
        // The lookup happens at match time, not when the line is parsed, so a rule may name a set
        // that is filled in later. An unknown name counts as no match; a name that is present must
        // hold a real provider by then, because the pointer is called without a check.
        auto it = byName.find(name);
        return it != byName.end() && it->second->Match(m, h);
      };
      return ParseRule(type, payload, target, params, ctx);
    };
    return e;
  }
};

TEST(RuleProvider, InlineCountAndJSON) {
  Table t;
  auto p = NewInlineProvider("ads", RuleBehavior::Domain, {"a.test", "", "bad/line", "+.b.test"},
                             t.env());
  // Of the four lines the empty one is skipped by the constructor and "bad/line" is refused as a
  // domain, which leaves two. The JSON still shows all four under payload while ruleCount says 2.
  EXPECT_EQ(p->Count(), 2u);
  EXPECT_EQ(p->VehicleType(), constant::VehicleType::Inline);
  constant::Metadata m;
  m.Host = "x.b.test";
  EXPECT_TRUE(p->Match(m, {}));
  auto json = boost::json::parse(p->MarshalJSON()).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : json) keys.emplace_back(kv.key());
  // Compares the keys as a list, so their order is part of what is fixed here, not just their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type",
                                            "vehicleType", "updatedAt", "payload"}));
  EXPECT_EQ(json["behavior"], "Domain");
  EXPECT_EQ(json["format"], "");
  EXPECT_EQ(json["ruleCount"], 2);
  EXPECT_EQ(json["type"], "Rule");
  EXPECT_EQ(json["vehicleType"], "Inline");
  EXPECT_EQ(json["payload"].as_array().size(), 4u);
  EXPECT_NE(std::string(json["updatedAt"].as_string()).find('T'), std::string::npos);
  auto empty = NewInlineProvider("none", RuleBehavior::IPCIDR, {}, t.env());
  EXPECT_FALSE(boost::json::parse(empty->MarshalJSON()).as_object().contains("payload"));
}

// A classical set whose logic rule names the set itself (or a set that names it back) ends
// the inner match instead of recursing, and says so once per set.
TEST(RuleProvider, RuleSetLoopsEndWithoutMatching) {
  Table t;
  log::testing::Capture cap;
  // Puts the names in the table before any set that refers to them is built. The null entries are
  // all replaced before the first match follows one.
  t.byName["self"] = nullptr;
  t.byName["ping"] = nullptr;
  t.byName["pong"] = nullptr;
  // For a.test, the inner RULE-SET is cut off as false, so the AND fails, and the OR has neither
  // side true: no match. For b.test, the OR succeeds through its DOMAIN part although its RULE-SET
  // part is false.
  t.byName["self"] = NewInlineProvider(
      "self", RuleBehavior::Classical,
      {"AND,((RULE-SET,self),(DOMAIN,a.test))", "OR,((RULE-SET,self),(DOMAIN,b.test))"}, t.env());
  t.byName["ping"] = NewInlineProvider("ping", RuleBehavior::Classical,
                                       {"OR,((RULE-SET,pong),(DOMAIN,ping.test))"}, t.env());
  t.byName["pong"] = NewInlineProvider("pong", RuleBehavior::Classical,
                                       {"OR,((RULE-SET,ping),(DOMAIN,pong.test))"}, t.env());
  EXPECT_EQ(t.byName["self"]->Count(), 2u);
  // Three rounds repeat every loop, so that the counts after it show the warning is not given
  // again.
  for (int i = 0; i < 3; ++i) {
    constant::Metadata a, b, c, d;
    a.Host = "a.test";
    b.Host = "b.test";
    c.Host = "pong.test";
    d.Host = "none.test";
    EXPECT_FALSE(t.byName["self"]->Match(a, {}));  // the inner RULE-SET counts as no match
    EXPECT_TRUE(t.byName["self"]->Match(b, {}));
    // The path grows from ping to pong; pong's rule names ping, which is already on the path and
    // gives false, and then DOMAIN,pong.test matches and carries the result back out.
    EXPECT_TRUE(t.byName["ping"]->Match(c, {}));  // through pong
    EXPECT_FALSE(t.byName["ping"]->Match(d, {}));
    EXPECT_FALSE(t.byName["self"]->MatchDomain("a.test"));
  }
  EXPECT_EQ(cap.Count("[Provider] self is matched again inside its own match"), 1u);
  // The outer match starts at ping in both calls, so ping is the one met twice and the one that
  // warns; pong is entered only once per match.
  EXPECT_EQ(cap.Count("[Provider] ping is matched again inside its own match"), 1u);
  for (auto& [_, p] : t.byName) p.reset();  // the sets hold the table through their rules
}

TEST(RuleProvider, ParseRefusalsAndPaths) {
  Table t;
  // The expected messages quote this directory, and "../outside.txt" is resolved against it, which
  // gives /tmp/outside.txt. It is set for the whole process, not just for the providers made here.
  constant::SetHomeDir("/tmp/korvel-home-for-paths");
  struct Bad {
    const char* yaml;
    std::string error;
  };
  std::vector<Bad> table = {
      {"{type: ftp, behavior: domain}", "unsupported vehicle type: ftp"},
      {"{type: file, behavior: domains, path: x}", "unsupported behavior type: domains"},
      {"{type: file, behavior: domain, format: Text, path: x}", "unsupported format type: Text"},
      {"{type: file, behavior: domain, path: ../outside.txt}",
       "path is not subpath of home directory or SAFE_PATHS: /tmp/outside.txt \n allowed paths: "
       "[/tmp/korvel-home-for-paths]"},
      {"{type: http, behavior: domain, url: 'http://x/', path: /etc/hosts}",
       "path is not subpath of home directory or SAFE_PATHS: /etc/hosts \n allowed paths: "
       "[/tmp/korvel-home-for-paths]"},
  };
  for (const auto& b : table) {
    auto p = ParseRuleProvider("p", yaml(b.yaml), t.env());
    // Has to be fatal: the next line reads the error, which exists only when parsing failed.
    ASSERT_FALSE(p) << b.yaml;
    EXPECT_EQ(p.error().Text(), b.error) << b.yaml;
  }
  // Parsing only builds the provider and does not fetch, so the host need not exist. The entry
  // also shows two defaults: no path is needed for http, and an absent format means YAML.
  auto http = ParseRuleProvider("p", yaml("{type: http, behavior: ipcidr, url: 'http://x/a.txt'}"),
                                t.env());
  ASSERT_TRUE(http) << http.error().Text();
  EXPECT_EQ((*http)->VehicleType(), constant::VehicleType::HTTP);
  auto json = boost::json::parse((*http)->MarshalJSON()).as_object();
  EXPECT_EQ(json["format"], "YamlRule");
  EXPECT_EQ(json["vehicleType"], "HTTP");
  // Inline lines given to a file set serve until its first load.
  auto file = ParseRuleProvider(
      "f", yaml("{type: file, behavior: domain, format: text, path: rules/f.txt, payload: [a.test]}"),
      t.env());
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ((*file)->Count(), 1u);
  constant::ReloadPathSettings();
}

// A provider that can be given content by the test.
class Swappable final : public ProviderBase {
 public:
  using ProviderBase::ProviderBase;
  // Goes through the base class's swap, so the store and the hook both run as they do for a real
  // load.
  void Give(RuleStrategyPtr s) { swap(std::move(s)); }
  constant::VehicleType VehicleType() const override { return constant::VehicleType::File; }
  boost::asio::awaitable<Status> Initial() override { co_return Ok(); }
  boost::asio::awaitable<Status> Update() override { co_return Ok(); }
  boost::asio::awaitable<Status> SideUpdate(std::string) override { co_return Ok(); }
  void Close() override {}
};

// Eight threads match while the content is replaced a thousand times: each match sees the old
// set or the new one whole, and every replaced set is freed.
TEST(RuleProvider, SwapUnderLoadSeesWholeSets) {
  // Counts the hook calls: the first Give and the thousand in the loop make the 1001 expected at
  // the end.
  std::atomic<int> notified{0};
  ProviderEnv env;
  env.OnRuleUpdate = [&](const constant::RuleProvider& p) {
    EXPECT_EQ(p.Name(), "live");
    notified.fetch_add(1);
  };
  Swappable p("live", RuleBehavior::Domain, env);
  // Entries must all be inserted before FinishInsert, and the set is shared only after that, so
  // the matching threads never see one that is still being filled.
  auto make = [](const char* a, const char* b) {
    auto s = NewStrategy(RuleBehavior::Domain, nullptr);
    s->Insert(a);
    s->Insert(b);
    s->FinishInsert();
    return RuleStrategyPtr(std::move(s));
  };
  std::vector<RuleStrategyPtr> sets = {make("old.test", "+.old-a.test"),
                                       make("new.test", "+.new-a.test")};
  // Watches the first set without keeping it alive, so its release can be checked once everything
  // else has let go of it.
  std::weak_ptr<const RuleStrategy> first = sets[0];
  p.Give(sets[0]);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0}, matches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      constant::Metadata o, n;
      o.Host = "x.old-a.test";
      n.Host = "x.new-a.test";
      while (!stop.load(std::memory_order_relaxed)) {
        // Either set answers one of the two hosts, and holds two entries.
        bool a = p.Match(o, {}), b = p.Match(n, {});
        // Each call reads the current set anew, so a swap between the two can make both false: the
        // first host asked of the new set, the second of the old. That alone is no torn read, so
        // the count decides, as every set holds exactly two entries.
        if (!a && !b && p.Count() != 2) torn.fetch_add(1);
        if (p.Count() != 2) torn.fetch_add(1);
        matches.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Starts with the new content, since the old one was given above, so each round really changes
  // what the threads see.
  for (int i = 1; i <= 1000; ++i) {
    // Fresh sets each time, so a freed set would be noticed by the sanitizers.
    p.Give(i % 2 ? make("new.test", "+.new-a.test") : make("old.test", "+.old-a.test"));
  }
  stop = true;
  for (auto& t : threads) t.join();
  // The order matters: the readers are joined first, then the test drops its own references, and
  // only then are the retired sets drained. Until all three are done something may still hold the
  // first set, and the expiry check below would fail.
  sets.clear();
  hazard::DrainRetired();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(torn.load(), 0u);
  // Shows that the readers really ran; with no match made, a torn count of zero would prove
  // nothing.
  EXPECT_GT(matches.load(), 0u);
  EXPECT_EQ(notified.load(), 1001);
}

}  // namespace
}  // namespace korvel::rules::provider
