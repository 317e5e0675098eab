// File and http rule providers over the resource fetcher.

#include "common/format.hpp"
#include "component/resource/fetcher.hpp"
#include "component/resource/vehicle.hpp"
#include "rules/provider/format.hpp"
#include "rules/provider/provider.hpp"

namespace korvel::rules::provider {

namespace {

// Owns the fetcher that loads the set, while ProviderBase holds what is being matched. Two
// callbacks link them: one turns fetched bytes into a strategy, the other swaps a finished
// strategy in.
class RuleSetProvider final : public ProviderBase,
                              public std::enable_shared_from_this<RuleSetProvider> {
 public:
  // The base is initialised before o_, so Name and Behavior are read from o before it is moved
  // away.
  RuleSetProvider(RuleSetOptions o, ProviderEnv env)
      : ProviderBase(o.Name, o.Behavior, std::move(env)), o_(std::move(o)) {}

  // Must run once a shared_ptr owns the object, and before the other methods, which use fetcher_
  // unchecked. In the constructor weak_from_this() would still be empty and later swaps would be
  // lost.
  void start() {
    if (!o_.Payload.empty()) {
      // Inline lines serve until the first load replaces them.
      auto s = freshStrategy();
      for (const auto& line : o_.Payload) {
        if (!line.empty()) s->Insert(line);
      }
      s->FinishInsert();
      // The strategy is finished before it is published, and becomes const with the conversion to
      // RuleStrategyPtr.
      swap(RuleStrategyPtr(std::move(s)));
    }
    resource::VehiclePtr vehicle;
    if (o_.Kind == RuleSetOptions::Source::kFile) {
      vehicle = std::make_shared<resource::FileVehicle>(o_.Path);
    } else {
      resource::HTTPVehicleOptions v;
      v.Url = o_.Url;
      v.Path = o_.Path;
      v.Proxy = o_.Proxy;
      for (const auto& [k, vals] : o_.Header) {
        auto& dst = v.Header[k];
        dst.insert(dst.end(), vals.begin(), vals.end());
      }
      v.Timeout = o_.Timeout;
      v.SizeLimit = o_.SizeLimit;
      vehicle = std::make_shared<resource::HTTPVehicle>(std::move(v));
    }
    resource::BundleOpener bundle;
    if (o_.Bundle) {
      // The opener is copied into the lambda, which only converts its file to the fetcher's type;
      // an error passes through unchanged.
      bundle = [open = o_.Bundle]() -> Result<resource::BundleFile> {
        auto e = open();
        if (!e) return Fail(e.error());
        return resource::BundleFile{std::move(e->Bytes), e->ModTime};
      };
    }
    // The provider owns the fetcher, so a strong pointer in the fetcher's callback would form a
    // cycle and neither would be freed.
    std::weak_ptr<RuleSetProvider> weak = weak_from_this();
    // Copies let the parse callback run without touching the provider, whatever its lifetime.
    auto behavior = behavior_;
    auto format = o_.Format;
    auto parse = env_.Parse;
    resource::FetcherOptions fo;
    fo.Executor = env_.Executor;
    fetcher_ = resource::NewFetcher<RuleStrategyPtr>(
        name_, o_.Interval, std::move(vehicle), std::move(bundle),
        [behavior, format, parse](std::string_view bytes) {
          return LoadStrategy(bytes, behavior, format, parse);
        },
        [weak](const RuleStrategyPtr& s) {
          if (auto self = weak.lock()) self->swap(s);
        },
        std::move(fo));
  }

  constant::VehicleType VehicleType() const override {
    // The number is carried over as it is, so both enums must keep the same numbering.
    return static_cast<constant::VehicleType>(fetcher_->VehicleType());
  }
  boost::asio::awaitable<Status> Initial() override {
    // Only the error is passed on; new content reaches the provider through the callback given in
    // start().
    auto r = co_await fetcher_->Initial();
    if (!r) co_return Fail(r.error());
    co_return Ok();
  }
  boost::asio::awaitable<Status> Update() override {
    auto r = co_await fetcher_->Update();
    if (!r) co_return Fail(r.error());
    co_return Ok();
  }
  boost::asio::awaitable<Status> SideUpdate(std::string bytes) override {
    auto r = co_await fetcher_->SideUpdate(std::move(bytes));
    if (!r) co_return Fail(r.error());
    co_return Ok();
  }
  std::chrono::system_clock::time_point UpdatedAt() const override {
    return fetcher_->UpdatedAt();
  }
  void Close() override { fetcher_->Close(); }
  std::string_view FormatText() const override { return constant::RuleFormatString(o_.Format); }

 private:
  RuleSetOptions o_;
  // Null until start() has run.
  std::shared_ptr<resource::Fetcher<RuleStrategyPtr>> fetcher_;
};

}  // namespace

Result<std::shared_ptr<ProviderBase>> NewRuleSetProvider(RuleSetOptions opts, ProviderEnv env) {
  auto p = std::make_shared<RuleSetProvider>(std::move(opts), std::move(env));
  p->start();
  return std::shared_ptr<ProviderBase>(std::move(p));
}

}  // namespace korvel::rules::provider
