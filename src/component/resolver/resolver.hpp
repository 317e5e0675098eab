#pragma once
// Name lookups for the data path. The process-wide resolvers (the default one, the one for
// proxy servers and the one for direct connections) start as the system resolver, which runs
// getaddrinfo off the I/O threads (Asio's resolver service thread), so a slow lookup never
// stalls a connection. The DNS subsystem replaces them with SetDefault / SetProxyServer /
// SetDirect when a configuration with a DNS section is applied.
//
// Thread-safe: the getters return a shared snapshot; a lookup in progress keeps its resolver.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::resolver {

enum class Family { kAny, kV4, kV6 };

inline const Error kErrIPNotFound{"couldn't find ip"};
inline const Error kErrIPVersion{"ip version error"};
inline const Error kErrIPv6Disabled{"ipv6 disabled"};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of host in the given family, in the resolver's order. An IP literal is
  // returned as is (or kErrIPVersion when it is of the other family). No address:
  // kErrIPNotFound.
  virtual boost::asio::awaitable<Result<std::vector<IpAddr>>> LookupIP(
      const constant::Context& ctx, std::string host, Family family) = 0;
  virtual std::string Name() const = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The system resolver (getaddrinfo on a helper thread), as it is: no hosts table.
ResolverPtr SystemResolver();
// Replaces the resolver the process-wide lookups fall back to while a slot is empty (the
// DNS subsystem installs its system resolver here at start).
void SetSystem(ResolverPtr r);

// The process-wide resolvers. Each consults the static hosts table first (hosts.hpp: an
// entry's addresses of the asked family answer at once; an alias is resolved in place of the
// name) and honours the IPv6 switch, then asks the resolver it was set to (the system
// resolver until one is set). A getter returns the same object until its slot is set again.
ResolverPtr Default();
ResolverPtr ProxyServer();
ResolverPtr Direct();
void SetDefault(ResolverPtr r);
void SetProxyServer(ResolverPtr r);
void SetDirect(ResolverPtr r);

// With IPv6 disabled (the configuration's "ipv6: false"), IPv6 lookups through the
// process-wide resolvers fail with kErrIPv6Disabled (hosts entries included) and lookups of
// any family ask for IPv4 only.
void SetIPv6Disabled(bool disabled);
bool IPv6Disabled();

// IP4P addresses ("dialer-ip4p-convert"): an IPv6 address in 2001::/32 carries an IPv4
// address in its last 4 bytes and a port in the 2 bytes before them. With the conversion on,
// such an address and port become that IPv4 address and port; anything else passes unchanged.
void SetIP4PEnabled(bool on);
bool IP4PEnabled();
AddrPort LookupIP4P(const IpAddr& ip, uint16_t port);

// One address of host chosen by the IP preference (DNSPrefer: 0 dual, 1 v4 only, 2 v6 only,
// 3 prefer v4, 4 prefer v6): a random one of the family (for 3 and 4 of the other family
// when there is none). For dual, the first address the resolver returned.
boost::asio::awaitable<Result<IpAddr>> ResolveIPWithPrefer(const constant::Context& ctx,
                                                           const ResolverPtr& r,
                                                           std::string host, int prefer);

}  // namespace korvel::resolver
