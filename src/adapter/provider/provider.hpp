#pragma once
// The proxy providers:
//   CompatibleProvider  the members a group lists itself (and "default", GLOBAL's members);
//   InlineProvider      a "payload" list of the configuration, parsed once;
//   ProxySetProvider    a file or a subscription kept current by the resource fetcher
//                       (proxy_set.hpp).
// They share BaseProvider: the list (replaced whole, never changed in place; each replacement
// bumps Version), the health check and the JSON form.
//
// Threads: every member is safe from any thread. Dropping the last reference closes the
// provider (its health check stops).

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>

#include "adapter/provider/healthcheck.hpp"
#include "constant/provider.hpp"

namespace korvel::provider {

class BaseProvider : public constant::ProxyProvider {
 public:
  ~BaseProvider() override;

  const std::string& Name() const override { return name_; }
  constant::ProxyListPtr Proxies() const override;
  size_t Count() const override;
  uint32_t Version() const override { return version_.load(std::memory_order_acquire); }
  void Touch() override { hc_->Touch(); }
  net::awaitable<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return hc_->Url(); }
  void RegisterHealthCheckTask(std::string url, constant::StatusRanges expected,
                               std::string filter, int64_t intervalSeconds) override;
  // Starts the periodic health check (when it has an interval).
  net::awaitable<Status> Initial() override;
  void Close() override;

  const HealthCheckPtr& Check() const { return hc_; }

 protected:
  // The initial list goes to the health check without a check: nothing is tested before
  // Initial.
  BaseProvider(std::string name, HealthCheckPtr hc, constant::ProxyListPtr initial);
  // Stores a new list, bumps the version and hands the list to the health check (which,
  // with an interval, starts a check in the background).
  void setProxies(constant::ProxyListPtr proxies);
  // The JSON object: name, type, vehicleType, proxies, testUrl, expectedStatus, updatedAt and,
  // when given, subscriptionInfo.
  Result<std::string> marshal(std::chrono::system_clock::time_point updatedAt, bool zeroTime,
                              const std::optional<constant::SubscriptionInfo>& info) const;

 private:
  std::string name_;
  HealthCheckPtr hc_;
  mutable std::shared_mutex mu_;
  constant::ProxyListPtr proxies_;
  std::atomic<uint32_t> version_{0};
};

class CompatibleProvider final : public BaseProvider {
 public:
  // "provider need one proxy at least" for an empty list.
  static Result<std::shared_ptr<CompatibleProvider>> New(std::string name,
                                                         constant::ProxyListPtr proxies,
                                                         HealthCheckPtr hc);
  constant::VehicleType VehicleType() const override { return constant::VehicleType::Compatible; }
  net::awaitable<Status> Update() override { co_return Ok(); }
  // "updatedAt" is the zero time.
  Result<std::string> MarshalJSON() const override;

 private:
  using BaseProvider::BaseProvider;
};

class InlineProvider final : public BaseProvider {
 public:
  InlineProvider(std::string name, constant::ProxyListPtr proxies, HealthCheckPtr hc);
  constant::VehicleType VehicleType() const override { return constant::VehicleType::Inline; }
  // Notes the time; the list stays.
  net::awaitable<Status> Update() override;
  std::chrono::system_clock::time_point UpdatedAt() const override;
  Result<std::string> MarshalJSON() const override;

 private:
  std::atomic<int64_t> updatedAt_;  // system-clock nanoseconds
};

// The zero time as the providers' JSON writes it.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
// RFC 3339 text of an update time; a provider never updated (the clock's zero) shows the zero
// time.
std::string FormatUpdatedAt(std::chrono::system_clock::time_point t);

// Parses a subscription-userinfo header value ("upload=1; download=2; total=3; expire=4").
// Values that are neither integers nor numbers within 64 bits are logged and left 0.
constant::SubscriptionInfo ParseSubscriptionInfo(std::string_view header);

}  // namespace korvel::provider
