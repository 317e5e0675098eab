#pragma once
// The engine's central dispatcher: takes every accepted connection and received datagram from
// the listeners, completes its Metadata, chooses an outbound (mode, rules, groups), dials it
// with a bounded retry, registers the connection with the statistics manager and relays.
//
// Tables (proxies, rules, sub-rules) are an immutable snapshot swapped whole by UpdateRules /
// UpdateProxies; a match works on the snapshot it started with and holds no lock while it
// resolves a name. Status and modes are atomics. Every operation is thread-safe.
//
// Connection handling runs on a strand per connection (the client socket is moved onto it);
// UDP packets go to a fixed pool of worker tasks, one client key always to the same worker.
//
// Lifetime: the UDP workers and sessions share the tunnel's state, so destroying a tunnel
// with live sessions is safe: the destructor ends the workers and sessions (their
// associations are closed) and the state goes with the last of them, or with the
// io_context when it no longer runs. TCP handling before the relay (matching and dialing,
// at most the 5 s dial deadline) uses the tunnel itself: it must outlive those calls, which
// the process-wide tunnel always does; a relay that has started no longer needs it.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "constant/adapter.hpp"
#include "constant/provider.hpp"
#include "constant/rule.hpp"
#include "constant/rule_provider.hpp"
#include "constant/tunnel.hpp"
#include "tunnel/statistic/manager.hpp"

namespace korvel::sniffer {
class Dispatcher;
}

namespace korvel::tunnel {

namespace net = boost::asio;

enum class TunnelStatus : int32_t { Suspend = 0, Inner = 1, Running = 2 };
enum class TunnelMode : int32_t { Global = 0, Rule = 1, Direct = 2 };
enum class FindProcessMode : int32_t { Strict = 0, Always = 1, Off = 2 };

std::string_view Text(TunnelStatus s);  // "suspend", "inner", "running"
std::string_view Text(TunnelMode m);     // "global", "rule", "direct"; else "Unknown"
Result<TunnelMode> ParseTunnelMode(std::string_view text);  // case-insensitive
inline const Error kErrInvalidTunnelMode{"invalid mode"};

struct Tables {
  std::shared_ptr<const constant::ProxyTable> Proxies;
  std::shared_ptr<const constant::ProviderTable> Providers;
  std::shared_ptr<const std::vector<constant::RulePtr>> Rules;
  constant::SubRuleTablePtr SubRules;
  std::shared_ptr<const constant::RuleProviderTable> RuleProviders;
  // The protocol sniffer; null when none is configured.
  std::shared_ptr<const sniffer::Dispatcher> Sniffer;
};

// Subscribers to rule-provider updates (a provider swapped in new content). Thread-safe;
// callbacks run on the thread that loaded the content, one provider update at a time per
// provider, and must not block.
class RuleUpdateCallbacks {
 public:
  using Callback = std::function<void(const constant::RuleProvider&)>;
  uint64_t Subscribe(Callback cb);
  void Unsubscribe(uint64_t id);
  void Emit(const constant::RuleProvider& provider) const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::vector<std::pair<uint64_t, std::shared_ptr<const Callback>>> subs_;
};

struct MatchResult {
  constant::ProxyPtr Proxy;
  constant::RulePtr Rule;  // null when no rule matched
  // The address the static hosts table gave the destination host (the rules saw it as the
  // destination address; a TCP dial goes there).
  std::optional<IpAddr> HostsIP;
};

// Called when the retry loop gives up or after a failed attempt; used by tests.
using DialErrorHook = std::function<void(const Error&)>;

class TunnelImpl final : public constant::Tunnel {
 public:
  // executor: the shared io_context's executor (UDP workers and internal tasks run there).
  explicit TunnelImpl(net::any_io_executor executor,
                      statistic::Manager& manager = statistic::DefaultManager());
  ~TunnelImpl() override;

  // constant::Tunnel
  net::awaitable<void> HandleTCPConn(net::ip::tcp::socket socket, constant::MetadataPtr md,
                                     std::string prefetched = {}) override;
  net::awaitable<void> HandleTCPConn(constant::ConnPtr conn, constant::MetadataPtr md) override;
  net::awaitable<constant::ConnPtr> DialTCP(constant::MetadataPtr md) override;
  void HandleUDPPacket(std::unique_ptr<constant::UDPPacket> packet,
                       constant::MetadataPtr md) override;
  void CloseUDPSession(const std::string& key) override;
  std::shared_ptr<const constant::ProxyTable> Proxies() const override;

  // The three tables a configuration's rules consist of, replaced together.
  void UpdateRules(std::vector<constant::RulePtr> rules, constant::SubRuleTable subRules,
                   constant::RuleProviderTable ruleProviders = {});
  std::shared_ptr<const constant::RuleProviderTable> RuleProviders() const;
  // What RULE-SET asks at every match: the named provider of the current table tests the
  // connection; false when there is none of that name. Takes no lock and no shared count.
  bool MatchRuleProvider(std::string_view name, constant::Metadata& m,
                         const constant::RuleMatchHelper& helper) const;
  // The same for a host name alone (DNS policies and filters naming "rule-set:").
  bool MatchRuleProviderDomain(std::string_view name, std::string_view host) const;
  RuleUpdateCallbacks& RuleUpdateCallback();
  // The built-ins are added when absent (DIRECT, REJECT, REJECT-DROP, COMPATIBLE, PASS,
  // PASS-RULE); "GLOBAL" is whatever the caller puts in. Both tables are replaced together.
  void UpdateProxies(constant::ProxyTable proxies, constant::ProviderTable providers = {});
  // The current provider table (an immutable snapshot; never null).
  std::shared_ptr<const constant::ProviderTable> Providers() const;
  // The shared context's executor: where the engine's own background work runs.
  net::any_io_executor Executor() const;
  std::shared_ptr<const Tables> Snapshot() const;
  // Installs the sniffer (null: none) and turns sniffing on exactly when it is enabled.
  void UpdateSniffer(std::shared_ptr<const sniffer::Dispatcher> d);
  // Turns sniffing on or off at run time; only while an enabled sniffer is installed.
  void SetSniffing(bool on);
  bool IsSniffing() const;

  void SetMode(TunnelMode m);
  TunnelMode Mode() const;
  void SetFindProcessMode(FindProcessMode m);
  FindProcessMode GetFindProcessMode() const;
  void OnSuspend();
  void OnInnerLoading();
  void OnRunning();
  TunnelStatus Status() const;

  // Chooses the outbound for a connection (SpecialProxy, mode, rules); never dials anything
  // but rematch outbounds.
  net::awaitable<Result<MatchResult>> ResolveMetadata(constant::MetadataPtr md);

  // Idle time after which a UDP session ends (60 s).
  void SetUDPTimeout(std::chrono::steady_clock::duration d);
  std::chrono::steady_clock::duration UDPTimeout() const;
  size_t UDPSessionCount() const;
  // Packets dropped because a worker or session queue was full.
  uint64_t UDPDropped() const;
  // Bounds on live UDP sessions: in all (4096), and per client address (1024); 0 lifts one.
  // Each session holds an outbound socket, so a flood of new client ports would otherwise use
  // up the process's descriptors. A datagram that would open a session past a bound, or
  // while the descriptors are down to their reserve (platform::DescriptorsInReserve), is
  // dropped and counted; the first of a run of them is logged.
  void SetUDPSessionLimits(size_t perTable, size_t perClient);
  // Datagrams dropped because their new session would have passed a bound.
  uint64_t UDPRefused() const;
  // Runs once per failed dial attempt (after the log line).
  void SetDialErrorHook(DialErrorHook h);
  statistic::Manager& Manager();

  // Everything the tunnel's tasks use; shared by them and the tunnel.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The process-wide tunnel. Init once with the shared io_context's executor before use.
void InitDefault(net::any_io_executor executor);
TunnelImpl& Default();

// The bounded dial retry: up to 10 attempts within the context's deadline, random back-off
// between 10 ms and 10 ms * 2^n (at most 1 s), stopping at once on "couldn't find ip",
// "ip version error", "ipv6 disabled", "reject loopback connection" and "no support" (an
// outbound without a client for its protocol or for a layer it asks for).
template <typename T>
using Attempt = std::function<net::awaitable<Result<T>>()>;
net::awaitable<Result<constant::ConnPtr>> RetryDial(const constant::Context& ctx,
                                                    Attempt<constant::ConnPtr> attempt,
                                                    const std::function<void(const Error&)>& onErr);
net::awaitable<Result<constant::PacketConnPtr>> RetryListen(
    const constant::Context& ctx, Attempt<constant::PacketConnPtr> attempt,
    const std::function<void(const Error&)>& onErr);
bool StopsRetry(const Error& err);

// The connection lines every dial of the tunnel writes (and the DNS dialer with it): the info
// line after a successful dial (skipped without formatting when info is off) and the warning
// after a failed attempt. rule may be null.
void LogDialSuccess(const constant::Metadata& md, const constant::Rule* rule,
                    const constant::Chain& chain, TunnelMode mode);
void LogDialError(const constant::Metadata& md, std::string_view proxyName,
                  const constant::Rule* rule, const Error& err);

}  // namespace korvel::tunnel
