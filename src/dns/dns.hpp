#pragma once
// The DNS subsystem as the rest of the engine sees it: the parsed "dns" section, its
// installation (resolvers into the process-wide slots, the host mapper, the query service,
// the DNS server), and the process-wide operations (resetting pooled connections, clearing
// caches, saving the fake-IP state at exit).
//
// Thread-safe; Apply is called by the configuration apply (a control thread, never an I/O
// thread: recreating the server waits for sockets to close).

#include <memory>
#include <string>
#include <vector>

#include "component/fakeip/pool.hpp"
#include "component/fakeip/skipper.hpp"
#include "constant/matcher.hpp"
#include "constant/metadata.hpp"
#include "dns/enhancer.hpp"
#include "dns/nameserver.hpp"
#include "dns/resolver.hpp"
#include "dns/server.hpp"

namespace korvel::dns {

// The "dns" section as parsed.
struct Config {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<NameServer> NameServers;
  std::vector<NameServer> Fallback;
  std::vector<NameServer> DefaultNameservers;
  std::vector<NameServer> ProxyServerNameservers;
  std::vector<NameServer> DirectNameservers;
  bool DirectFollowPolicy = false;
  std::vector<constant::IPMatcherPtr> FallbackIPFilter;
  std::vector<constant::DomainMatcherPtr> FallbackDomainFilter;
  bool FallbackLazyQuery = false;
  std::string Listen;
  int ListenRoutingMark = 0;
  constant::DNSMode EnhancedMode = constant::DNSMode::kMapping;
  fakeip::PoolPtr FakeIPRange;
  fakeip::PoolPtr FakeIPRange6;
  std::shared_ptr<const fakeip::Skipper> FakeIPSkipper;
  int64_t FakeIPTTL = 1;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  std::vector<Policy> NameServerPolicy;
  std::vector<Policy> ProxyServerPolicy;
};

// Installs the section: with it enabled, new resolvers (default, proxy-server and direct
// slots), a new host mapper that takes over the old one's mappings, the query service and
// the DNS server on "listen"; disabled, all of them removed and the server stopped. IPv6
// answers are allowed when both generalIPv6 and the section's "ipv6" are on.
void Apply(const Config& cfg, bool generalIPv6, const ServerEnv& env);

// The installed resolver and host mapper (null while DNS is off).
DNSResolverPtr CurrentResolver();
EnhancerPtr CurrentEnhancer();

// The system resolver: its only server is the system client. Built on first use and kept
// for the process; the process-wide lookups fall back to it while DNS is off.
DNSResolverPtr SystemResolver();
void InstallSystemResolver();

// The default resolver (when installed) and the system resolver drop their pooled upstream
// connections.
void ResetConnection();
void ClearCache();
// Saves the fake-IP pools' allocation state (at exit).
void StoreFakePoolState();

}  // namespace korvel::dns
