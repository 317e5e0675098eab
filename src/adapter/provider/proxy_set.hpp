#pragma once
// ProxySetProvider: a local file or a subscription URL kept current by the resource fetcher.
// Every accepted content (a changed digest that parses) replaces the list and bumps the
// version; a refresh that fails keeps the list. Downloads read the "subscription-userinfo"
// header: it is kept in the cache file under the provider's name and shown as the
// provider's subscription figures.
//
// Initial starts the health check's loop (when it has an interval), loads the content, takes
// the figures last stored for the provider and closes the connections that still go through
// proxies of this provider's earlier list.
//
// Threads: as every provider. The fetcher parses and replaces the list off the I/O threads.

#include <memory>
#include <mutex>
#include <optional>

#include "adapter/provider/content.hpp"
#include "adapter/provider/provider.hpp"
#include "component/resource/fetcher.hpp"

namespace korvel::provider {

// The figures of one subscription as its downloads report them.
struct SubscriptionState {
  std::mutex Mu;
  std::optional<constant::SubscriptionInfo> Info;
  void Set(constant::SubscriptionInfo i) {
    std::lock_guard l(Mu);
    Info = i;
  }
  std::optional<constant::SubscriptionInfo> Get() {
    std::lock_guard l(Mu);
    return Info;
  }
};

struct ProxySetOptions {
  std::string Name;
  std::chrono::seconds Interval{0};
  resource::VehiclePtr Vehicle;
  ContentParser Parser;
  HealthCheckPtr Check;
  // The list until the first content is loaded.
  constant::ProxyListPtr Initial;
  std::shared_ptr<SubscriptionState> Subscription;
  net::any_io_executor Executor;
};

class ProxySetProvider final : public BaseProvider,
                               public std::enable_shared_from_this<ProxySetProvider> {
 public:
  static std::shared_ptr<ProxySetProvider> New(ProxySetOptions o);
  ~ProxySetProvider() override;

  constant::VehicleType VehicleType() const override;
  net::awaitable<Status> Initial() override;
  net::awaitable<Status> Update() override;
  net::awaitable<Status> SideUpdate(std::string bytes) override;
  Result<std::string> MarshalJSON() const override;
  void Close() override;

  bool IsSetProvider() const override { return true; }
  std::string VehiclePath() const override;
  std::chrono::system_clock::time_point UpdatedAt() const override;
  std::optional<constant::SubscriptionInfo> SubscriptionInfo() const override;

 private:
  explicit ProxySetProvider(ProxySetOptions& o);

  std::shared_ptr<resource::Fetcher<constant::ProxyListPtr>> fetcher_;
  std::shared_ptr<SubscriptionState> subscription_;
};

}  // namespace korvel::provider
