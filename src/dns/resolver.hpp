#pragma once
// The DNS resolver: groups of upstream clients (main, fallback, and the default group that
// resolves the other servers' own names), nameserver policies by domain, fallback filters,
// an answer cache with stale serving and background refresh, and the lookups the engine
// itself uses (LookupIP and friends). It is the resolver::Resolver that the process-wide
// slots hold while a configuration with a "dns" section is applied.
//
// Thread-safe: any number of tasks query concurrently; identical questions in flight share
// one exchange (single flight, keyed by the question). Exchanges run on the caller's
// executor when it is serialised, else on a strand of it. Background work (refreshes,
// retries, the AAAA half of LookupIP) keeps the resolver alive until it ends.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/lru_cache.hpp"
#include "component/resolver/resolver.hpp"
#include "constant/matcher.hpp"
#include "dns/client.hpp"
#include "dns/nameserver.hpp"
#include "dns/wire.hpp"

namespace korvel::tunnel {
class TunnelImpl;
}

namespace korvel::dns {

class AnswerCache;

// One nameserver-policy entry: a domain pattern, or a matcher ("geosite:", "rule-set:"
// entries), and the servers that answer the names it matches.
struct Policy {
  std::string Domain;
  constant::DomainMatcherPtr Matcher;
  std::vector<NameServer> NameServers;
};

struct ResolverConfig {
  std::vector<NameServer> Main, Fallback, Default, ProxyServer, Direct;
  bool DirectFollowPolicy = false;
  // IPv6 answers allowed: without it LookupIP asks for IPv4 only and LookupIPv6 fails.
  bool IPv6 = false;
  // How long LookupIP waits for the AAAA answer once the A answer has addresses (0: 100).
  uint32_t IPv6TimeoutMs = 100;
  std::vector<constant::IPMatcherPtr> FallbackIPFilter;
  std::vector<constant::DomainMatcherPtr> FallbackDomainFilter;
  bool FallbackLazyQuery = false;
  std::vector<Policy> Policies;
  std::vector<Policy> ProxyServerPolicies;
  std::string CacheAlgorithm;
  size_t CacheSize = 0;
  // The clock of cache expiries (the system clock when empty); the tunnel whose rules and
  // outbounds the clients' dialers use (the process's when null).
  std::function<LruTime()> Now;
  tunnel::TunnelImpl* Tunnel = nullptr;
};

class Resolver;
using DNSResolverPtr = std::shared_ptr<Resolver>;

class Resolver final : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  struct Parts;
  explicit Resolver(std::unique_ptr<Parts> parts);
  ~Resolver() override;

  // resolver::Resolver: kAny is LookupIP, kV4 LookupIPv4, kV6 LookupIPv6.
  net::awaitable<Result<std::vector<IpAddr>>> LookupIP(const constant::Context& ctx,
                                                       std::string host,
                                                       resolver::Family family) override;
  std::string Name() const override { return "dns"; }

  // Answers one query through the cache (stale answers with TTL 1, refreshed in the
  // background), policies, fallback and single flight. A message without a question fails
  // with "should have one question at least".
  net::awaitable<Result<Msg>> ExchangeContext(const constant::Context& ctx,
                                              const ldns_struct_pkt& m);
  // IPv4 answers first, then IPv6 ones that come within the IPv6 timeout.
  net::awaitable<Result<std::vector<IpAddr>>> LookupIPAll(const constant::Context& ctx,
                                                          std::string host);
  net::awaitable<Result<std::vector<IpAddr>>> LookupIPv4(const constant::Context& ctx,
                                                         std::string host);
  net::awaitable<Result<std::vector<IpAddr>>> LookupIPv6(const constant::Context& ctx,
                                                         std::string host);
  net::awaitable<Result<std::vector<IpAddr>>> LookupIPPrimaryIPv4(const constant::Context& ctx,
                                                                  std::string host);
  // The ECH configuration of the host's HTTPS record.
  net::awaitable<Result<std::vector<uint8_t>>> ResolveECH(const constant::Context& ctx,
                                                          std::string host);

  void ClearCache();
  // Drops the pooled connections of the main, fallback and default groups.
  void ResetConnection();
  // Has servers to ask (the interface's "Invalid" test reads the other way round).
  bool Usable() const;

  // The cached answer for a question key (WireQuestionKey), for the wire fast path: stale
  // entries are returned as expired, and a refresh of them is started on `ex`. The answer
  // stays valid until this thread's next lookup in this resolver (use it without suspending).
  struct Cached {
    const PackedAnswer* Answer = nullptr;
    int64_t Remaining = 0;
    bool Expired = false;
  };
  std::optional<Cached> CachedAnswer(const std::string& key, const net::any_io_executor& ex,
                                     std::span<const uint8_t> wireQuery);

 private:
  net::awaitable<Result<std::vector<IpAddr>>> lookupBoth(const constant::Context& ctx,
                                                         std::string host, bool primaryV4);
  std::unique_ptr<Parts> p_;
};

struct Resolvers {
  DNSResolverPtr Main;
  DNSResolverPtr Proxy;   // null without proxy-server nameservers
  DNSResolverPtr Direct;  // null without direct nameservers
};

Result<Resolvers> NewResolver(const ResolverConfig& cfg);

inline const Error kErrNoQuestion{"should have one question at least"};
inline const Error kErrNoECH{"no ECH config found in DNS records"};

// The cache key (QuestionKey) of a class IN question for a plain host name (labels of
// letters, digits, '-', '_' and '*', with or without the trailing dot); false for anything
// else (the caller takes the codec's path).
bool HostQuestionKey(std::string_view host, uint16_t type, std::string& out);

}  // namespace korvel::dns
