#pragma once
// Rule providers: named rule sets from a local file, a URL (refreshed on an interval) or an
// inline list, matched as one unit by RULE-SET.
//
// Every successful load builds a complete new strategy and swaps it in whole; matches that are
// running finish on the old one, which is freed after them, so a match sees the old set or the
// new one and never a part. After each swap the rule-update hook is told (the tunnel's
// subscribers: TUN routes, DNS caches).
//
// A classical set may hold logic rules that name RULE-SET, even its own: a provider that is
// already on the current thread's match path does not match again (and says so once), and
// the path is at most kMaxProviderDepth deep, so such a set can never recurse without end.
//
// Threads: Match, MatchDomain, Count, Strategy and MarshalJSON from any thread; loads run on
// the fetcher's blocking pool, one at a time.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/snapshot_cell.hpp"
#include "common/value/value.hpp"
#include "constant/rule_provider.hpp"
#include "rules/provider/bundle.hpp"
#include "rules/provider/strategy.hpp"

namespace korvel::rules::provider {

inline constexpr size_t kMaxProviderDepth = 16;

// What providers need from the engine.
struct ProviderEnv {
  // Parses the lines of classical sets (ParseRule without a sub-rule table).
  ParseFunc Parse;
  // Told after each swap of a provider's content.
  std::function<void(const constant::RuleProvider&)> OnRuleUpdate;
  // Where refresh loops and file watches run; empty: the fetcher's own pool.
  boost::asio::any_io_executor Executor;
};

// The part every provider shares: name, behaviour, the current strategy and matching.
class ProviderBase : public constant::RuleProvider {
 public:
  ProviderBase(std::string name, RuleBehavior behavior, ProviderEnv env);

  const std::string& Name() const override { return name_; }
  RuleBehavior Behavior() const override { return behavior_; }
  size_t Count() const override;
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override;
  bool MatchDomain(std::string_view host) const override;
  std::chrono::system_clock::time_point UpdatedAt() const override;
  std::string MarshalJSON() const override;

  // The current strategy (null before the first load).
  RuleStrategyPtr Strategy() const { return strategy_.Load(); }
  // The format shown in the JSON form (empty for inline providers).
  virtual std::string_view FormatText() const { return {}; }
  virtual const std::vector<std::string>* InlinePayload() const { return nullptr; }

 protected:
  // Publishes a new strategy and tells the rule-update hook.
  void swap(RuleStrategyPtr s);
  void setUpdatedAt(std::chrono::system_clock::time_point t);
  std::unique_ptr<RuleStrategy> freshStrategy() const { return NewStrategy(behavior_, env_.Parse); }

  std::string name_;
  RuleBehavior behavior_;
  ProviderEnv env_;

 private:
  template <typename F>
  bool onPath(F&& f) const;

  SnapshotCell<RuleStrategy> strategy_;
  std::atomic<int64_t> updatedAt_{0};  // nanoseconds since the epoch
  mutable std::atomic<bool> loopWarned_{false};
};

// An inline provider: its payload lines, loaded at construction; Update only marks the time.
std::shared_ptr<ProviderBase> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                std::vector<std::string> payload,
                                                ProviderEnv env);

struct RuleSetOptions {
  std::string Name;
  RuleBehavior Behavior = RuleBehavior::Domain;
  RuleFormat Format = RuleFormat::Yaml;
  std::chrono::seconds Interval{0};
  enum class Source { kFile, kHTTP } Kind = Source::kFile;
  std::string Path;  // the file, or the local copy of a download
  std::string Url;
  std::string Proxy;
  std::vector<std::pair<std::string, std::vector<std::string>>> Header;
  int64_t SizeLimit = 0;
  std::chrono::milliseconds Timeout{std::chrono::seconds(20)};
  // The first content when the local file is missing, before any download.
  std::function<Result<BundleEntry>()> Bundle;
  // Lines used until the first load replaces them.
  std::vector<std::string> Payload;
};

// A file or http provider over the resource fetcher.
Result<std::shared_ptr<ProviderBase>> NewRuleSetProvider(RuleSetOptions opts, ProviderEnv env);

// One "rule-providers" entry to a provider (not loaded yet: Initial does that).
Result<std::shared_ptr<ProviderBase>> ParseRuleProvider(std::string_view name,
                                                        const value::Value& mapping,
                                                        ProviderEnv env);

// Loads bytes of a format into a fresh strategy of the behaviour (what a provider does with
// each download), for the command line and tests.
Result<RuleStrategyPtr> LoadStrategy(std::string_view bytes, RuleBehavior behavior,
                                     RuleFormat format, ParseFunc parse = nullptr);

}  // namespace korvel::rules::provider
