#pragma once
// Proxy providers: named sets of proxies kept outside the configuration's own "proxies" list
// (a subscription, a local file, an inline list, or the members a group lists itself). Groups
// take their members from providers and read Version() to know when to rebuild their member
// lists; the control channel lists them and asks for updates and health checks.
//
// Threads and lifetime: providers are shared objects, safe for concurrent use. Proxies()
// hands out the current list itself, which is never changed after it was stored (a refresh
// stores a new list and bumps Version). Close() stops the provider's timers and loops; it is
// also what dropping a provider of a replaced configuration amounts to.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::constant {

enum class VehicleType : int32_t { File = 0, HTTP = 1, Compatible = 2, Inline = 3 };
// "File", "HTTP", "Compatible", "Inline"; any other value "Unknown".
constexpr std::string_view VehicleTypeString(VehicleType t) {
  switch (t) {
    case VehicleType::File: return "File";
    case VehicleType::HTTP: return "HTTP";
    case VehicleType::Compatible: return "Compatible";
    case VehicleType::Inline: return "Inline";
  }
  return "Unknown";
}

enum class ProviderType : int32_t { Proxy = 0, Rule = 1 };
constexpr std::string_view ProviderTypeString(ProviderType t) {
  return t == ProviderType::Proxy ? "Proxy" : t == ProviderType::Rule ? "Rule" : "Unknown";
}

// Traffic figures a subscription reports (bytes; Expire in seconds since the Unix epoch).
struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  bool operator==(const SubscriptionInfo&) const = default;
};

using ProxyList = std::vector<ProxyPtr>;
using ProxyListPtr = std::shared_ptr<const ProxyList>;

class ProxyProvider {
 public:
  virtual ~ProxyProvider() = default;

  virtual const std::string& Name() const = 0;
  ProviderType Type() const { return ProviderType::Proxy; }
  virtual constant::VehicleType VehicleType() const = 0;

  // The current list (never null) and its length.
  virtual ProxyListPtr Proxies() const = 0;
  virtual size_t Count() const = 0;
  // Bumped at every replacement of the list.
  virtual uint32_t Version() const = 0;

  // Marks the provider used now (lazy health checks run only for used providers).
  virtual void Touch() = 0;
  // Runs one health check now; checks asked for within a second of each other share one run.
  virtual net::awaitable<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  // A group's own test URL, tested for the members its filter (expressions separated by "`")
  // selects; an empty filter selects every member.
  virtual void RegisterHealthCheckTask(std::string url, StatusRanges expected,
                                       std::string filter, int64_t intervalSeconds) = 0;

  // Starts the periodic health check and (set providers) loads the content.
  virtual net::awaitable<Status> Initial() = 0;
  // Set providers refresh their content; the others only note the time.
  virtual net::awaitable<Status> Update() = 0;

  // Keys: name, type, vehicleType, proxies, testUrl, expectedStatus, updatedAt and, for set
  // providers that know it, subscriptionInfo.
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual void Close() = 0;

  // Set providers (a file or a subscription): the vehicle's path, the time of the last update,
  // the subscription's figures, and content handed over from elsewhere.
  virtual bool IsSetProvider() const { return false; }
  virtual std::string VehiclePath() const { return {}; }
  virtual std::chrono::system_clock::time_point UpdatedAt() const { return {}; }
  virtual std::optional<constant::SubscriptionInfo> SubscriptionInfo() const {
    return std::nullopt;
  }
  virtual net::awaitable<Status> SideUpdate(std::string bytes) {
    co_return Fail("not external provider");
  }
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

// Name -> provider, the tunnel's provider table (an immutable snapshot once published).
using ProviderTable = std::map<std::string, ProxyProviderPtr, std::less<>>;

}  // namespace korvel::constant
