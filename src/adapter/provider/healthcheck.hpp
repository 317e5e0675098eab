#pragma once
// The health check of one provider: measures the delay of its proxies for the provider's own
// test URL and for the URLs groups register with it, periodically (optionally only while a
// group uses the provider) and on demand.
//
// Check() coalesces: a check asked for while one runs, or within a second of the start of the
// last one, shares that run. A run tests at most MaxConcurrent proxies at a time (10: a
// subscription of thousands of proxies must not open thousands of connections at once).
//
// Threads: every member is safe from any thread; Check() may be awaited from any executor.
// The periodic loop and the tests run on strands of the executor given at creation. Start()
// starts the loop once; Stop() ends it and the object goes once the last reference does.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "constant/adapter.hpp"
#include "constant/provider.hpp"
#include "rules/common/regex.hpp"

namespace korvel::provider {

namespace net = boost::asio;

// The built-in test URL (a setting of the build; answers 204 without a body).
const std::string& DefaultTestURL();

struct HealthCheckOptions {
  std::string Url;
  int64_t TimeoutMs = 5000;  // per proxy; 0 becomes 5000
  std::chrono::milliseconds Interval{0};  // 0: no periodic check
  bool Lazy = true;
  constant::StatusRanges Expected;
  net::any_io_executor Executor;
  size_t MaxConcurrent = 10;
  // Checks asked for within this time of the start of the last one share its run.
  std::chrono::milliseconds Coalesce{1000};
};

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  // A URL that is empty leaves the check without interval and expected status.
  static std::shared_ptr<HealthCheck> New(constant::ProxyListPtr proxies, HealthCheckOptions o);
  ~HealthCheck();

  // Replaces the proxies tested; with an interval, a check starts in the background.
  void SetProxies(constant::ProxyListPtr proxies);
  // The same without the background check (a provider being built).
  void SetProxiesQuietly(constant::ProxyListPtr proxies);
  constant::ProxyListPtr Proxies() const;

  // The periodic loop (when there is an interval): one check at once, then one per interval,
  // skipped while lazy and untouched for an interval. Once only.
  void Start();
  void Stop();

  net::awaitable<void> Check();
  // Runs a check without waiting for it.
  void CheckInBackground();

  void Touch();
  // Steady-clock time of the last Touch; nullopt when never touched.
  std::optional<std::chrono::steady_clock::time_point> LastTouch() const;

  bool Auto() const { return interval_.load() > 0; }
  std::chrono::milliseconds Interval() const { return std::chrono::milliseconds(interval_.load()); }
  const std::string& Url() const { return url_; }
  const constant::StatusRanges& Expected() const { return expected_; }
  int64_t TimeoutMs() const { return timeoutMs_; }
  bool Lazy() const { return lazy_; }

  // A further URL: tested for the proxies one of its filter expressions matches, or for all of
  // them once a registration came without a filter. The first registration's expected status
  // stays; an empty URL or the main URL is ignored. Takes the interval if it has none yet.
  void RegisterTask(std::string url, constant::StatusRanges expected, std::string filter,
                    int64_t intervalSeconds);

  // What RegisterTask collected for a URL (tests): whether every proxy is tested, and the
  // expressions otherwise.
  struct ExtraView {
    bool All = false;
    std::set<std::string> Filters;
    constant::StatusRanges Expected;
  };
  std::optional<ExtraView> Extra(const std::string& url) const;

 private:
  explicit HealthCheck(constant::ProxyListPtr proxies, HealthCheckOptions o);

  struct extraEntry {
    constant::StatusRanges Expected;
    std::set<std::string> Filters;
    bool All = false;
    std::optional<rules::Regex> Match;  // the expressions joined by "|"
  };
  struct run;
  struct job {
    const constant::ProxyPtr* Proxy;
    const std::string* Url;
    const constant::StatusRanges* Expected;
  };

  static net::awaitable<void> loop(std::shared_ptr<HealthCheck> self);
  net::awaitable<void> execute();
  net::awaitable<void> test(const constant::ProxyPtr& proxy, const std::string& url,
                            const constant::StatusRanges& expected, const std::string& id);

  const std::string url_;
  const constant::StatusRanges expected_;
  const int64_t timeoutMs_;
  const bool lazy_;
  const size_t maxConcurrent_;
  const std::chrono::milliseconds coalesce_;
  net::any_io_executor ex_;

  std::atomic<int64_t> interval_;  // milliseconds
  std::atomic<int64_t> lastTouch_{0};  // steady ns; 0 = never
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  struct stopper;
  std::shared_ptr<stopper> stop_;

  mutable std::mutex mu_;  // proxies_, extra_
  constant::ProxyListPtr proxies_;
  std::map<std::string, extraEntry> extra_;

  std::mutex doMu_;  // the coalescing state
  std::shared_ptr<run> running_;
  std::optional<std::chrono::steady_clock::time_point> lastStart_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// Splits a filter text at "`", trimming each part and dropping empty ones.
std::vector<std::string> SplitFilter(std::string_view filter);

}  // namespace korvel::provider
