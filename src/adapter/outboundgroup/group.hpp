#pragma once
// Proxy groups: outbounds whose traffic goes through one of their members, chosen by a
// policy (select, url-test, fallback, load-balance). Members come from providers (the
// group's own "proxies" list is the implicit provider first); filters narrow them.
//
// GroupBase holds what every kind shares: the member list (rebuilt only when a provider's
// version changes, so a dial costs a lookup), the dial-failure counter that starts the
// group's health check, and the group test that measures every member.
//
// Threads: groups are shared and safe for concurrent dials, JSON snapshots, tests and
// selection changes. The failure counter's health checks and the tests run as coroutines on
// strands of the executor given at creation. A group lives as long as its Proxy wrapper and
// the work it started.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "adapter/outbound/outbound.hpp"
#include "constant/provider.hpp"
#include "rules/common/regex.hpp"

namespace korvel::outboundgroup {

namespace net = boost::asio;
using constant::AdapterType;
using constant::Context;
using constant::Metadata;
using constant::ProxyPtr;

using DelayMap = std::map<std::string, uint16_t>;

inline const Error kErrProxyNotExist{"proxy not exist"};
inline const Error kErrAllTimeout{"get delay: all proxies timeout"};

// What the control channel and the REST controller see of a group.
class ProxyGroup {
 public:
  virtual ~ProxyGroup() = default;
  // The name of the member in use now (nothing is touched).
  virtual std::string Now() const = 0;
  virtual const std::vector<constant::ProxyProviderPtr>& Providers() const = 0;
  // The current members, without touching the providers.
  virtual constant::ProxyList Proxies() const = 0;
  virtual void Touch() = 0;
  virtual bool Hidden() const = 0;
  virtual const std::string& Icon() const = 0;
  // Tests every member at once (at most MaxConcurrentTests at a time); the members that
  // answered with their delays, or "get delay: all proxies timeout".
  virtual net::awaitable<Result<DelayMap>> URLTest(const Context& ctx, std::string url,
                                                   constant::StatusRanges expected) = 0;
};

// Groups whose member can be chosen (select, url-test, fallback).
class SelectAble {
 public:
  virtual ~SelectAble() = default;
  // Only a current member's name: "proxy not exist" otherwise.
  virtual net::awaitable<Status> Set(std::string name) = 0;
  // Any name (an empty one clears the choice); members that do not exist are passed over.
  virtual void ForceSet(std::string name) = 0;
};

// A name written by Set and read by every dial.
class SharedName {
 public:
  std::shared_ptr<const std::string> Get() const {
    std::lock_guard l(mu_);
    return v_;
  }
  void Set(std::string name) {
    auto n = std::make_shared<const std::string>(std::move(name));
    std::lock_guard l(mu_);
    v_ = std::move(n);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::string> v_ = std::make_shared<const std::string>();
};

struct GroupBaseOptions {
  std::string Name;
  AdapterType Type = AdapterType::Selector;  // each kind sets its own
  bool Hidden = false;
  std::string Icon;
  std::vector<rules::Regex> Filters;
  std::vector<rules::Regex> ExcludeFilters;
  std::vector<std::string> ExcludeTypes;
  std::vector<constant::ProxyProviderPtr> Providers;
  int64_t TestTimeoutMs = 5000;  // 0 becomes 5000
  int64_t MaxFailedTimes = 5;    // 0 becomes 5
  ProxyPtr EmptyFallback;
  bool DisableUDP = false;
  std::string TestURL;
  std::string ExpectedStatus = "*";  // the text as configured
  constant::StatusRanges Expected;
  net::any_io_executor Executor;
  // Member tests of one group test running at once; the others wait for a slot (a group of
  // thousands of members must not open thousands of sockets at once).
  size_t MaxConcurrentTests = 100;
};

class GroupBase : public outbound::Base,
                  public ProxyGroup,
                  public std::enable_shared_from_this<GroupBase> {
 public:
  // The members and a name index (first member of each name).
  struct Members {
    constant::ProxyList List;
    std::unordered_map<std::string_view, size_t> Index;
    const ProxyPtr* Find(std::string_view name) const {
      auto it = Index.find(name);
      return it == Index.end() ? nullptr : &List[it->second];
    }
  };
  using MembersPtr = std::shared_ptr<const Members>;

  explicit GroupBase(GroupBaseOptions o);

  // ProxyAdapter
  std::string Addr() const override { return {}; }
  bool SupportUOT() const override { return false; }
  bool SupportUDP() const override;
  bool IsL3Protocol(const Metadata& md) const override;
  net::awaitable<Result<constant::ConnPtr>> DialContext(const Context& ctx, Metadata& md) override;
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                                      Metadata& md) override;
  ProxyPtr Unwrap(const Metadata& md, bool touch) override { return pick(md, touch); }
  Status Close() override { return Ok(); }

  // ProxyGroup
  const std::vector<constant::ProxyProviderPtr>& Providers() const override { return providers_; }
  constant::ProxyList Proxies() const override { return members(false)->List; }
  void Touch() override;
  bool Hidden() const override { return hidden_; }
  const std::string& Icon() const override { return icon_; }
  net::awaitable<Result<DelayMap>> URLTest(const Context& ctx, std::string url,
                                           constant::StatusRanges expected) override;

  // The members now (touching the providers when asked).
  MembersPtr members(bool touch) const;
  const std::string& TestURL() const { return testUrl_; }
  const ProxyPtr& EmptyFallback() const { return emptyFallback_; }
  // Whether a group health check runs now (started by the failure counter).
  bool HealthChecking() const { return failedTesting_.load(); }

 protected:
  // The member that serves md now.
  virtual ProxyPtr pick(const Metadata& md, bool touch) = 0;
  // Kinds that count dial failures (url-test, fallback, load-balance) say so; UDP too for
  // url-test.
  virtual bool countsTCPFailures() const { return false; }
  virtual bool countsUDPFailures() const { return false; }
  // url-test clears its choice cache around a group health check.
  virtual void onHealthCheck() {}

  // A member's dial failed (or its deferred handshake's first write).
  void onDialFailed(AdapterType memberType, const Error& err);
  // A deferred handshake succeeded: the count starts again unless a health check runs.
  void onDialSucceeded();
  // Runs every provider's health check at once (unless one runs) and waits for them.
  net::awaitable<void> healthCheck();
  void startHealthCheck();

  // The JSON keys every kind writes: all, hidden, icon, emptyFallback; and type.
  void baseJSON(std::string& out) const;

  const bool disableUDP_;
  const std::string testUrl_;
  const std::string expectedStatus_;
  const constant::StatusRanges expected_;
  net::any_io_executor ex_;

 private:
  MembersPtr build() const;

  const bool hidden_;
  const std::string icon_;
  const std::vector<rules::Regex> filters_;
  const std::vector<rules::Regex> excludeFilters_;
  const std::vector<std::string> excludeTypes_;
  const std::vector<constant::ProxyProviderPtr> providers_;
  const int64_t testTimeoutMs_;
  const int64_t maxFailedTimes_;
  const ProxyPtr emptyFallback_;
  const size_t maxConcurrentTests_;

  mutable std::mutex membersMu_;
  mutable std::vector<uint32_t> versions_;
  mutable MembersPtr cached_;

  std::mutex failedMu_;
  int failedTimes_ = 0;
  std::chrono::steady_clock::time_point failedTime_;
  std::atomic<bool> failedTesting_{false};
};

// Appends a JSON string literal.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace korvel::outboundgroup
