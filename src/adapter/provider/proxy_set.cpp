/*
 * Connects a resource fetcher to BaseProvider: fetched bytes pass through a ContentParser, and the
 * resulting list goes to setProxies. New must build the object, since it sets the fetcher that
 * most methods forward to. The asynchronous methods hold a reference to the provider across their
 * awaits.
 */
#include "adapter/provider/proxy_set.hpp"

#include "component/cachefile/cachefile.hpp"
#include "tunnel/statistic/manager.hpp"

namespace korvel::provider {

// Takes a reference because New still moves the vehicle and the parser out of the options
// afterwards.
ProxySetProvider::ProxySetProvider(ProxySetOptions& o)
    : BaseProvider(o.Name, o.Check, o.Initial), subscription_(o.Subscription) {
  if (!subscription_) subscription_ = std::make_shared<SubscriptionState>();
}

std::shared_ptr<ProxySetProvider> ProxySetProvider::New(ProxySetOptions o) {
  std::shared_ptr<ProxySetProvider> p(new ProxySetProvider(o));
  // The provider owns the fetcher and the fetcher owns the callbacks, so a shared pointer in them
  // would be a cycle and the destructor would never run.
  std::weak_ptr<ProxySetProvider> weak = p;
  auto parser = std::make_shared<const ContentParser>(std::move(o.Parser));
  p->fetcher_ = resource::NewFetcher<constant::ProxyListPtr>(
      o.Name, o.Interval, std::move(o.Vehicle), nullptr,
      [parser](std::string_view bytes) -> Result<constant::ProxyListPtr> {
        auto list = parser->Parse(bytes);
        if (!list) return Fail(list.error());
        return constant::ProxyListPtr(std::make_shared<const constant::ProxyList>(std::move(*list)));
      },
      [weak](const constant::ProxyListPtr& list) {
        if (auto self = weak.lock()) self->setProxies(list);
      },
      {o.Executor, nullptr});
  return p;
}

ProxySetProvider::~ProxySetProvider() {
  if (fetcher_) fetcher_->Close();
}

constant::VehicleType ProxySetProvider::VehicleType() const {
  return fetcher_->VehicleType();
}

net::awaitable<Status> ProxySetProvider::Initial() {
  auto self = shared_from_this();  // the load may outlast the caller's references
  co_await BaseProvider::Initial();
  // The result is kept, not returned at once: stored figures are restored and stale connections
  // closed even when the load fails.
  auto loaded = co_await fetcher_->Initial();
  if (auto stored = cachefile::Cache().GetSubscriptionInfo(Name()); !stored.empty()) {
    subscription_->Set(ParseSubscriptionInfo(stored));
  }
  // Connections through the proxies of an earlier list of this provider end: they would
  // otherwise keep using a server the new content may have dropped.
  std::vector<statistic::TrackerPtr> stale;
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    for (const auto& pd : t->Info().ProviderChain) {
      if (pd == Name()) {
        // Collected first and closed after the walk, so Close does not run inside Range. The break
        // adds a connection once even if its chain repeats the name.
        stale.push_back(t);
        break;
      }
    }
    return true;
  });
  for (const auto& t : stale) t->Close();
  if (!loaded) co_return Fail(loaded.error());
  co_return Ok();
}

net::awaitable<Status> ProxySetProvider::Update() {
  auto self = shared_from_this();
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

net::awaitable<Status> ProxySetProvider::SideUpdate(std::string bytes) {
  auto self = shared_from_this();
  auto r = co_await fetcher_->SideUpdate(std::move(bytes));
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

void ProxySetProvider::Close() {
  BaseProvider::Close();
  fetcher_->Close();
}

std::string ProxySetProvider::VehiclePath() const { return fetcher_->Vehicle()->Path(); }

std::chrono::system_clock::time_point ProxySetProvider::UpdatedAt() const {
  return fetcher_->UpdatedAt();
}

std::optional<constant::SubscriptionInfo> ProxySetProvider::SubscriptionInfo() const {
  return subscription_->Get();
}

Result<std::string> ProxySetProvider::MarshalJSON() const {
  return marshal(UpdatedAt(), false, SubscriptionInfo());
}

}  // namespace korvel::provider
