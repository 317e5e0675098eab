/*
 * Turns a parsed DNS configuration into running objects and publishes them in the process-wide
 * resolver slots, the query service and the server. Apply builds the resolver, the host mapper and
 * the service in that order, then installs them, all under one mutex. The accessors copy a pointer
 * out under the same mutex, and their callers use it after the lock is released. The system
 * resolver is separate and does not depend on Apply.
 */
#include "dns/dns.hpp"

#include <mutex>

#include "component/resolver/hosts.hpp"
#include "component/resolver/mapper.hpp"
#include "dns/service.hpp"
#include "log/log.hpp"

namespace korvel::dns {

namespace {

struct installed {
  std::mutex Mu;
  DNSResolverPtr Resolver;
  EnhancerPtr Enhancer;
};

installed& state() {
  // Never deleted, so the mutex and the pointers stay valid for threads that still run while
  // static objects are destroyed.
  static installed* s = new installed();
  return *s;
}

}  // namespace

void Apply(const Config& cfg, bool generalIPv6, const ServerEnv& env) {
  auto& st = state();
  std::lock_guard l(st.Mu);
  if (!cfg.Enable) {
    resolver::SetDefault(nullptr);
    resolver::SetProxyServer(nullptr);
    resolver::SetDirect(nullptr);
    resolver::SetHostMapper(nullptr);
    SetQueryService(nullptr);
    st.Resolver.reset();
    st.Enhancer.reset();
    ReCreateServer("", 0, nullptr, env);
    return;
  }
  bool ipv6 = generalIPv6 && cfg.IPv6;
  ResolverConfig rc;
  rc.Main = cfg.NameServers;
  rc.Fallback = cfg.Fallback;
  rc.Default = cfg.DefaultNameservers;
  rc.ProxyServer = cfg.ProxyServerNameservers;
  rc.Direct = cfg.DirectNameservers;
  rc.DirectFollowPolicy = cfg.DirectFollowPolicy;
  rc.IPv6 = ipv6;
  rc.IPv6TimeoutMs = cfg.IPv6Timeout;
  rc.FallbackIPFilter = cfg.FallbackIPFilter;
  rc.FallbackDomainFilter = cfg.FallbackDomainFilter;
  rc.FallbackLazyQuery = cfg.FallbackLazyQuery;
  rc.Policies = cfg.NameServerPolicy;
  rc.ProxyServerPolicies = cfg.ProxyServerPolicy;
  rc.CacheAlgorithm = cfg.CacheAlgorithm;
  // A negative size becomes 0 here, since the bare cast to size_t would turn it into a huge one.
  rc.CacheSize = cfg.CacheMaxSize > 0 ? static_cast<size_t>(cfg.CacheMaxSize) : 0;
  auto rs = NewResolver(rc);
  // Nothing has been published yet, so on failure the previous configuration stays installed.
  if (!rs) {
    log::Errorln("[DNS] %s", rs.error());
    return;
  }
  Enhancer::Options eo;
  eo.IPv6 = ipv6;
  eo.Mode = cfg.EnhancedMode;
  eo.Pool4 = cfg.FakeIPRange;
  eo.Pool6 = cfg.FakeIPRange6;
  eo.Skipper = cfg.FakeIPSkipper;
  eo.FakeIPTTL = cfg.FakeIPTTL;
  eo.UseHosts = cfg.UseHosts;
  auto enhancer = std::make_shared<Enhancer>(std::move(eo));
  // Done before the new mapper is published, so lookups through it find the old mappings from the
  // start.
  if (st.Enhancer) enhancer->PatchFrom(*st.Enhancer);
  auto service = std::make_shared<Service>(rs->Main, enhancer);

  resolver::SetDefault(rs->Main);
  // Where NewResolver gives no separate resolver, the slot gets the main one and is not left null.
  resolver::SetProxyServer(rs->Proxy ? rs->Proxy : rs->Main);
  resolver::SetDirect(rs->Direct ? rs->Direct : rs->Main);
  resolver::SetHostMapper(enhancer);
  resolver::SetUseSystemHosts(cfg.UseSystemHosts);
  SetQueryService(service);
  st.Resolver = rs->Main;
  st.Enhancer = enhancer;
  ReCreateServer(cfg.Listen, cfg.ListenRoutingMark, service, env);
}

DNSResolverPtr CurrentResolver() {
  std::lock_guard l(state().Mu);
  return state().Resolver;
}

EnhancerPtr CurrentEnhancer() {
  std::lock_guard l(state().Mu);
  return state().Enhancer;
}

DNSResolverPtr SystemResolver() {
  static DNSResolverPtr r = [] {
    ResolverConfig rc;
    NameServer system;
    system.Net = "system";
    rc.Main.push_back(system);
    // Both families: the general "ipv6" switch still narrows the process-wide lookups.
    rc.IPv6 = true;
    // Tried once per process: a failure leaves null in r for good, which is why the callers below
    // test for it.
    auto rs = NewResolver(rc);
    return rs ? rs->Main : nullptr;
  }();
  return r;
}

void InstallSystemResolver() {
  if (auto r = SystemResolver()) resolver::SetSystem(r);
}

void ResetConnection() {
  if (auto r = CurrentResolver()) r->ResetConnection();
  if (auto s = SystemResolver()) s->ResetConnection();
}

void ClearCache() {
  if (auto r = CurrentResolver()) r->ClearCache();
  if (auto s = SystemResolver()) s->ClearCache();
}

void StoreFakePoolState() {
  if (auto e = CurrentEnhancer()) e->StoreFakePoolState();
}

}  // namespace korvel::dns
