/*
 * Implements the part that rule providers share, the inline provider, and the step from a
 * configuration entry to a provider. A match goes through onPath, which tracks the providers being
 * matched on the current thread, and then reads the current strategy from the snapshot cell. New
 * content takes the opposite way: a strategy is filled completely, published by swap, and only
 * then announced to the update hook. ParseRuleProvider decodes and checks an entry, then builds an
 * inline provider directly or hands file and http sources to NewRuleSetProvider.
 */
#include "rules/provider/provider.hpp"

#include <boost/json.hpp>

#include "common/format.hpp"
#include "common/structure/structure.hpp"
#include "constant/path.hpp"
#include "log/log.hpp"
#include "rules/provider/format.hpp"
#include "tunnel/statistic/manager.hpp"

namespace korvel::rules::provider {

namespace {

using Clock = std::chrono::system_clock;

// The explicit cast fixes the unit of the stored number, whatever tick the platform's system clock
// uses.
int64_t toNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The providers whose match is running on this thread, innermost last.
struct MatchPath {
  // Only the first depth slots hold valid pointers; the rest are uninitialised and must not be
  // read.
  const ProviderBase* items[kMaxProviderDepth];
  size_t depth = 0;
};
// One path per thread needs no lock, and the same provider being matched on two threads at once is
// not mistaken for a loop. It relies on a match running from start to end on one thread.
thread_local MatchPath tPath;

class InlineProvider final : public ProviderBase {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                 ProviderEnv env)
      : ProviderBase(std::move(name), behavior, std::move(env)), payload_(std::move(payload)) {
    // The payload is already in payload_ when this body runs, and the hook called by swap runs
    // inside the constructor, before the caller holds a pointer to the provider. The time is set
    // before swap so that the hook sees it.
    auto s = freshStrategy();
    s->Reset();
    for (const auto& line : payload_) {
      if (!line.empty()) s->Insert(line);
    }
    s->FinishInsert();
    setUpdatedAt(Clock::now());
    swap(RuleStrategyPtr(std::move(s)));
  }
  constant::VehicleType VehicleType() const override { return constant::VehicleType::Inline; }
  boost::asio::awaitable<Status> Initial() override { co_return Ok(); }
  // The lines cannot change after construction, so nothing is rebuilt and the update hook is not
  // called.
  boost::asio::awaitable<Status> Update() override {
    setUpdatedAt(Clock::now());
    co_return Ok();
  }
  boost::asio::awaitable<Status> SideUpdate(std::string) override {
    co_return Fail("not external provider");
  }
  void Close() override {}
  // Returns the lines as given, blank and refused ones included, so the list can be longer than
  // Count.
  const std::vector<std::string>* InlinePayload() const override { return &payload_; }

 private:
  std::vector<std::string> payload_;
};

// The keys of one "rule-providers" entry.
struct ProviderDoc {
  std::string Type;
  std::string Behavior;
  std::string Path;
  std::string URL;
  std::string Proxy;
  std::string Format;
  // In seconds; zero when the key is absent.
  int64_t Interval = 0;
  int64_t SizeLimit = 0;
  std::vector<std::string> Payload;
  structure::OrderedMap<std::string, std::vector<std::string>> Header;
  std::string PathInBundle;
  // The table is built once, on first use. Its tags carry the key "provider", which must equal the
  // TagName set in ParseRuleProvider for the decoder to find them.
  static const structure::Fields<ProviderDoc>& Fields() {
    using T = ProviderDoc;
    using structure::Field;
    static const structure::Fields<T> f{
        Field("Type", &T::Type, R"(provider:"type")"),
        Field("Behavior", &T::Behavior, R"(provider:"behavior")"),
        Field("Path", &T::Path, R"(provider:"path,omitempty")"),
        Field("URL", &T::URL, R"(provider:"url,omitempty")"),
        Field("Proxy", &T::Proxy, R"(provider:"proxy,omitempty")"),
        Field("Format", &T::Format, R"(provider:"format,omitempty")"),
        Field("Interval", &T::Interval, R"(provider:"interval,omitempty")"),
        Field("SizeLimit", &T::SizeLimit, R"(provider:"size-limit,omitempty")"),
        Field("Payload", &T::Payload, R"(provider:"payload,omitempty")"),
        Field("Header", &T::Header, R"(provider:"header,omitempty")"),
        Field("PathInBundle", &T::PathInBundle, R"(provider:"path-in-bundle,omitempty")"),
    };
    return f;
  }
};

// Resolving comes before the check, because only the resolved path shows where it leads: with the
// home directory /tmp/home, "../x" becomes /tmp/x and is refused. The resolved form is also what
// is returned, so the path used is the one checked.
Result<std::string> safePath(const std::string& path) {
  std::string p = constant::Resolve(path);
  if (!constant::IsSafePath(p)) return Fail(constant::ErrNotSafePath(p));
  return p;
}

}  // namespace

ProviderBase::ProviderBase(std::string name, RuleBehavior behavior, ProviderEnv env)
    : name_(std::move(name)), behavior_(behavior), env_(std::move(env)) {}

// Runs f with this provider pushed on the thread's path. If the provider is already on the path,
// or the path is full, f is not run and the result is false, which callers take as no match.
template <typename F>
bool ProviderBase::onPath(F&& f) const {
  MatchPath& p = tPath;
  for (size_t i = 0; i < p.depth; ++i) {
    if (p.items[i] == this) {
      // The exchange returns the old value, so just one thread logs even when several hit the loop
      // together. The flag is shared with the depth warning below and never reset, so a provider
      // gives one of the two warnings, once in its life.
      if (!loopWarned_.exchange(true)) {
        log::Warnln("[Provider] %s is matched again inside its own match (a RULE-SET loop); "
                    "the inner match counts as no match",
                    name_);
      }
      return false;
    }
  }
  // Besides limiting recursion, this keeps the write below inside the array: depth is at most
  // kMaxProviderDepth - 1 when the push happens.
  if (p.depth == kMaxProviderDepth) {
    if (!loopWarned_.exchange(true)) {
      log::Warnln("[Provider] %s: rule sets nest deeper than %d; the inner match counts as no match",
                  name_, kMaxProviderDepth);
    }
    return false;
  }
  p.items[p.depth++] = this;
  // The destructor takes the entry off even if f throws. An entry left behind would make each
  // later match of this provider on the thread look like a loop and return false.
  struct Pop {
    MatchPath& p;
    ~Pop() { --p.depth; }
  } pop{p};
  return f();
}

size_t ProviderBase::Count() const {
  return strategy_.Read([](const RuleStrategy* s) -> size_t { return s ? s->Count() : 0; });
}

// The path is checked before the strategy is read, so an inner match that is cut short never
// touches the cell. Before the first load the strategy is null and the answer is false.
bool ProviderBase::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  return onPath([&] {
    return strategy_.Read([&](const RuleStrategy* s) { return s && s->Match(m, helper); });
  });
}

bool ProviderBase::MatchDomain(std::string_view host) const {
  return onPath([&] {
    return strategy_.Read([&](const RuleStrategy* s) { return s && s->MatchDomain(host); });
  });
}

// Relaxed order is enough because the time stands alone: no reader uses it to conclude that a new
// strategy is visible.
Clock::time_point ProviderBase::UpdatedAt() const {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(updatedAt_.load(std::memory_order_relaxed))));
}

void ProviderBase::setUpdatedAt(Clock::time_point t) {
  updatedAt_.store(toNanos(t), std::memory_order_relaxed);
}

// The store must come first: a subscriber that asks the provider from inside the hook then gets
// the new content. The hook runs on the thread that swaps, so a slow subscriber delays the load.
void ProviderBase::swap(RuleStrategyPtr s) {
  strategy_.Store(std::move(s));
  if (env_.OnRuleUpdate) env_.OnRuleUpdate(*this);
}

// Boost.JSON keeps the keys in insertion order, so the order of these assignments is the order in
// the output. The payload key comes last and is left out when there are no lines.
std::string ProviderBase::MarshalJSON() const {
  boost::json::object o;
  o["behavior"] = std::string(constant::RuleBehaviorString(behavior_));
  o["format"] = std::string(FormatText());
  o["name"] = name_;
  o["ruleCount"] = Count();
  o["type"] = std::string(constant::ProviderTypeString(Type()));
  o["vehicleType"] = std::string(constant::VehicleTypeString(VehicleType()));
  o["updatedAt"] = statistic::FormatTime(UpdatedAt());
  if (const auto* payload = InlinePayload(); payload && !payload->empty()) {
    boost::json::array a;
    for (const auto& line : *payload) a.emplace_back(line);
    o["payload"] = std::move(a);
  }
  return boost::json::serialize(o);
}

std::shared_ptr<ProviderBase> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                std::vector<std::string> payload,
                                                ProviderEnv env) {
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload),
                                          std::move(env));
}

// On an error the partly filled strategy is dropped here and the caller gets only the error, so
// half a set can never be published.
Result<RuleStrategyPtr> LoadStrategy(std::string_view bytes, RuleBehavior behavior,
                                     RuleFormat format, ParseFunc parse) {
  auto s = NewStrategy(behavior, std::move(parse));
  if (auto st = ParseRules(bytes, format, *s); !st) return Fail(st.error());
  return RuleStrategyPtr(std::move(s));
}

Result<std::shared_ptr<ProviderBase>> ParseRuleProvider(std::string_view name,
                                                        const value::Value& mapping,
                                                        ProviderEnv env) {
  structure::Options o;
  o.TagName = "provider";
  o.WeaklyTypedInput = true;
  structure::Decoder d(o);
  ProviderDoc doc;
  if (auto st = d.Decode(mapping, doc); !st) return Fail(st.error());
  // Behaviour and format are checked before the type, so a wrong format is refused even for an
  // inline entry, which makes no use of it.
  auto behavior = constant::ParseRuleBehavior(doc.Behavior);
  if (!behavior) return Fail(behavior.error());
  auto format = constant::ParseRuleFormat(doc.Format);
  if (!format) return Fail(format.error());

  RuleSetOptions opts;
  opts.Name = std::string(name);
  opts.Behavior = *behavior;
  opts.Format = *format;
  opts.Interval = std::chrono::seconds(doc.Interval);
  // For a file or http source these lines serve until the first load; for an inline one they are
  // the whole content.
  opts.Payload = std::move(doc.Payload);
  if (doc.Type == "file") {
    auto p = safePath(doc.Path);
    if (!p) return Fail(p.error());
    opts.Kind = RuleSetOptions::Source::kFile;
    opts.Path = std::move(*p);
  } else if (doc.Type == "http") {
    // A path given for the local copy passes the same check as a file source's; with none, the
    // path is derived from the URL.
    if (!doc.Path.empty()) {
      auto p = safePath(doc.Path);
      if (!p) return Fail(p.error());
      opts.Path = std::move(*p);
    } else {
      opts.Path = constant::GetPathByHash("rules", doc.URL);
    }
    opts.Kind = RuleSetOptions::Source::kHTTP;
    opts.Url = doc.URL;
    opts.Proxy = doc.Proxy;
    for (const auto& [k, v] : doc.Header) opts.Header.emplace_back(k, v);
    opts.SizeLimit = doc.SizeLimit;
  } else if (doc.Type == "inline") {
    // Returns before the bundle is set up: an inline provider has its content already and needs
    // neither a first copy nor the fetcher.
    return NewInlineProvider(std::string(name), *behavior, std::move(opts.Payload), std::move(env));
  } else {
    return Fail(Errorf("unsupported vehicle type: %s", doc.Type));
  }
  opts.Bundle = MakeBundleFile(doc.PathInBundle);
  return NewRuleSetProvider(std::move(opts), std::move(env));
}

}  // namespace korvel::rules::provider
