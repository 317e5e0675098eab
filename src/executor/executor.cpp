#include "executor/executor.hpp"

#include "adapter/proxy/proxy.hpp"
#include "adapter/proxy/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <malloc.h>

#include <future>
#include <thread>
#include <mutex>

#include "adapter/outboundgroup/group.hpp"

#include "component/cachefile/cachefile.hpp"
#include "common/format.hpp"
#include "component/dialer/dialer.hpp"
#include "component/geodata/settings.hpp"
#include "component/resource/http.hpp"
#include "component/resource/vehicle.hpp"
#include "component/updater/updater.hpp"
#include "component/resolver/hosts.hpp"
#include "component/resolver/resolver.hpp"
#include "dns/dns.hpp"
#include "listener/inbound/auth.hpp"
#include "listener/inbound/settings.hpp"
#include "listener/registry.hpp"
#include "log/log.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::executor {

namespace {

namespace net = boost::asio;

std::mutex gApplyMu;

// What GetGeneral cannot read back from a running part: the TUN settings (no TUN listener
// runs in this build) and the geo refresh schedule, as last applied.
struct Applied {
  std::mutex Mu;
  config::Tun Tun;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;
  StoredServices Services;
  bool TunAsked = false;  // the last configuration asked for a TUN device
};
Applied& applied() {
  static Applied* a = new Applied();
  return *a;
}

// Stores the store-selected setting; when it is on, every selectable group whose name has a
// stored selection takes it (a member that no longer exists is passed over by the group).
// Reading the selections opens the cache file on the first apply.
void restoreSelections(const config::Config& cfg) {
  cachefile::SetStoreSelected(cfg.Profile.StoreSelected);
  if (!cfg.Profile.StoreSelected) return;
  auto selected = cachefile::Cache().SelectedMap();
  for (const auto& [name, proxy] : cfg.Proxies) {
    auto it = selected.find(name);
    if (it == selected.end()) continue;
    if (auto* s = dynamic_cast<outboundgroup::SelectAble*>(proxy->Adapter().get())) {
      s->ForceSet(it->second);
    }
  }
}

// One provider's first load. A coroutine function, not a capturing lambda: its arguments
// live in its own frame.
template <typename P>
net::awaitable<void> loadProvider(P p, std::string_view kind) {
  if (p->VehicleType() == constant::VehicleType::Compatible) {
    log::Infoln("Start initial compatible provider %s", p->Name());
  } else {
    log::Infoln("Start initial provider %s", p->Name());
  }
  auto st = co_await p->Initial();
  if (!st) log::Errorln("initial %s provider %s error: %v", kind, p->Name(), st.error());
}

// Loads every provider of the table at once and waits for all; a failure is logged and the
// provider stays in place. kind: "proxy" or "rule".
template <typename Table>
void loadProviders(const Table& providers, const net::any_io_executor& ex, std::string_view kind) {
  std::vector<std::future<void>> loads;
  loads.reserve(providers.size());
  for (const auto& entry : providers) {
    loads.push_back(
        net::co_spawn(net::make_strand(ex), loadProvider(entry.second, kind), net::use_future));
  }
  for (auto& f : loads) {
    try {
      f.get();
    } catch (const std::exception& e) {
      log::Errorln("initial %s provider: %s", kind, e.what());
    }
  }
}

void storeInboundSettings(const config::Inbound& in) {
  listener::InboundSettings s;
  s.AllowLan = in.AllowLan;
  s.BindAddress = in.BindAddress;
  s.LanAllowedIPs = in.LanAllowedIPs;
  s.LanDisAllowedIPs = in.LanDisAllowedIPs;
  s.SkipAuthPrefixes = in.SkipAuthPrefixes;
  listener::SetSettings(std::move(s));
}

void recreateFixed(const config::Inbound& in, const listener::Env& env) {
  listener::ReCreateHTTP(in.Port, env);
  listener::ReCreateSocks(in.SocksPort, env);
  listener::ReCreateRedir(in.RedirPort, env);
  listener::ReCreateTProxy(in.TProxyPort, env);
  listener::ReCreateMixed(in.MixedPort, env);
  if (!in.ShadowSocksConfig.empty()) {
    log::Errorln("Start ShadowSocks server error: %s", "not supported in this build");
  }
  if (!in.VmessConfig.empty())
    log::Errorln("Start Vmess server error: %s", "not supported in this build");
  if (in.TuicServer.Enable) {
    log::Errorln("Start TUIC server error: %s", "not supported in this build");
  }
}

// Builds the sniffer of the configuration and hands it to the tunnel; a sniffer that cannot
// be built leaves the tunnel without one.
void installSniffer(tunnel::TunnelImpl& t, const sniffer::Config& cfg) {
  auto built = sniffer::Dispatcher::New(cfg);
  if (!built) log::Errorln("initial sniffer failed, err:%v", built.error());
  std::shared_ptr<const sniffer::Dispatcher> d = built ? *built : nullptr;
  t.UpdateSniffer(d);
  if (d && d->Enable()) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }
}

// The address the time service would query: the server in brackets when it is an IPv6
// literal, a colon and the port.
std::string ntpAddress(const config::NTP& n) {
  if (n.Server.find(':') != std::string::npos) return Sprintf("[%s]:%d", n.Server, n.Port);
  return Sprintf("%s:%d", n.Server, n.Port);
}

void storeServices(const config::Config& cfg) {
  StoredServices s;
  s.NTPEnable = cfg.NTP.Enable;
  if (cfg.NTP.Enable) s.NTPAddress = ntpAddress(cfg.NTP);
  s.NTPInterval = cfg.NTP.Interval;
  s.NTPDialerProxy = cfg.NTP.DialerProxy;
  s.NTPWriteToSystem = cfg.NTP.WriteToSystem;
  s.ExternalUI = cfg.Controller.ExternalUI;
  s.ExternalUIURL = cfg.Controller.ExternalUIURL;
  s.ExternalUIName = cfg.Controller.ExternalUIName;
  std::lock_guard l(applied().Mu);
  applied().Services = std::move(s);
}

// No TUN inbound is built into this engine yet: asking for one is reported, and the settings
// stay readable through GetGeneral.
void recreateTun(const config::Tun& tun) {
  std::lock_guard l(applied().Mu);
  const bool wasAsked = applied().TunAsked;
  applied().TunAsked = tun.Enable;
  if (tun.Enable && !wasAsked) {
    log::Errorln("Start TUN listening error: %s", "the TUN inbound is not built into this engine");
  }
}

}  // namespace

tunnel::TunnelMode ToTunnelMode(config::TunnelMode m) {
  switch (m) {
    case config::TunnelMode::kGlobal:
      return tunnel::TunnelMode::Global;
    case config::TunnelMode::kDirect:
      return tunnel::TunnelMode::Direct;
    default:
      return tunnel::TunnelMode::Rule;
  }
}

tunnel::FindProcessMode ToFindProcessMode(config::FindProcessMode m) {
  switch (m) {
    case config::FindProcessMode::kAlways:
      return tunnel::FindProcessMode::Always;
    case config::FindProcessMode::kOff:
      return tunnel::FindProcessMode::Off;
    default:
      return tunnel::FindProcessMode::Strict;
  }
}

void UpdateGeneral(const config::General& g, bool logs, tunnel::TunnelImpl* t) {
  if (t) {
    t->SetMode(ToTunnelMode(g.Mode));
    t->SetFindProcessMode(ToFindProcessMode(g.FindProcessMode));
    t->SetUDPSessionLimits(g.MaxUDPSessions, g.MaxUDPSessionsPerClient);
  }
  resolver::SetIPv6Disabled(!g.IPv6);
  if (logs && g.TCPConcurrent) log::Infoln("Use tcp concurrent");
  listener::SetInboundTfo(g.Inbound.InboundTfo);
  listener::SetInboundMPTCP(g.Inbound.InboundMPTCP);
  // The default interface is looked up by name at every dial: no cached lookup to clear.
  UpdateDialer(g);
  if (logs && g.RoutingMark > 0) log::Infoln("Use routing mark: %#x", g.RoutingMark);
  config::ApplyGeoSettings(g);
  config::SetCurrentGeodataMode(g.GeodataMode);
  resource::SetGlobalUA(g.GlobalUA);
  resource::SetETagSupport(g.ETagSupport);
  std::lock_guard l(applied().Mu);
  applied().Tun = g.Inbound.Tun;
  applied().GeoAutoUpdate = g.GeoAutoUpdate;
  applied().GeoUpdateInterval = g.GeoUpdateInterval;
}

config::General GetGeneral() {
  config::General g;
  auto& in = g.Inbound;
  auto ports = listener::GetPorts();
  in.Port = ports.Port;
  in.SocksPort = ports.SocksPort;
  in.RedirPort = ports.RedirPort;
  in.TProxyPort = ports.TProxyPort;
  in.MixedPort = ports.MixedPort;
  in.ShadowSocksConfig = ports.ShadowSocksConfig;
  in.VmessConfig = ports.VmessConfig;
  if (auto a = listener::SharedAuthStore()->Authenticator()) in.Authentication = a->Users();
  if (auto s = listener::Settings()) {
    in.SkipAuthPrefixes = s->SkipAuthPrefixes;
    in.LanAllowedIPs = s->LanAllowedIPs;
    in.LanDisAllowedIPs = s->LanDisAllowedIPs;
    in.AllowLan = s->AllowLan;
    in.BindAddress = s->BindAddress;
  }
  in.InboundTfo = listener::InboundTfo();
  in.InboundMPTCP = listener::InboundMPTCP();
  auto& t = tunnel::Default();
  g.Mode = t.Mode() == tunnel::TunnelMode::Global   ? config::TunnelMode::kGlobal
           : t.Mode() == tunnel::TunnelMode::Direct ? config::TunnelMode::kDirect
                                                    : config::TunnelMode::kRule;
  switch (t.GetFindProcessMode()) {
    case tunnel::FindProcessMode::Always: g.FindProcessMode = config::FindProcessMode::kAlways; break;
    case tunnel::FindProcessMode::Off: g.FindProcessMode = config::FindProcessMode::kOff; break;
    default: g.FindProcessMode = config::FindProcessMode::kStrict; break;
  }
  g.Sniffing = t.IsSniffing();
  g.LogLevel = log::CurrentLevel();
  g.IPv6 = !resolver::IPv6Disabled();
  auto d = dialer::CurrentSettings();
  g.TCPConcurrent = d->TCPConcurrent;
  g.DisableKeepAlive = d->DisableKeepAlive;
  g.KeepAliveIdle = d->KeepAliveIdle.count();
  g.KeepAliveInterval = d->KeepAliveInterval.count();
  g.Interface = d->DefaultInterface;
  g.RoutingMark = d->DefaultRoutingMark;
  g.UnifiedDelay = adapter::UnifiedDelay();
  g.GeodataMode = geodata::GeodataMode();
  g.GeodataLoader = geodata::Loader();
  g.GeositeMatcher = geodata::SiteMatcherKind();
  auto urls = geodata::GetGeoXUrl();
  g.GeoXUrl = {urls.GeoIp, urls.Mmdb, urls.ASN, urls.GeoSite};
  g.GlobalUA = resource::GlobalUA();
  g.ETagSupport = resource::ETagSupport();
  std::lock_guard l(applied().Mu);
  in.Tun = applied().Tun;
  g.GeoAutoUpdate = applied().GeoAutoUpdate;
  g.GeoUpdateInterval = applied().GeoUpdateInterval;
  return g;
}

void UpdateDialer(const config::General& g) {
  dialer::Settings s = *dialer::CurrentSettings();  // the interface finder stays
  s.TCPConcurrent = g.TCPConcurrent;
  s.DisableKeepAlive = g.DisableKeepAlive;
  // Zero keeps the dialer's own value (15 s), as an unset duration does.
  s.KeepAliveIdle = std::chrono::seconds(g.KeepAliveIdle > 0 ? g.KeepAliveIdle : 15);
  s.KeepAliveInterval = std::chrono::seconds(g.KeepAliveInterval > 0 ? g.KeepAliveInterval : 15);
  s.DefaultInterface = g.Interface;
  s.DefaultRoutingMark = static_cast<int>(g.RoutingMark);
  dialer::SetSettings(std::move(s));
  adapter::SetUnifiedDelay(g.UnifiedDelay);
}

void UpdateListeners(const config::Config& cfg, const listener::Env& env) {
  listener::PatchInboundListeners(cfg.Listeners, env, true);
  storeInboundSettings(cfg.General.Inbound);
  recreateFixed(cfg.General.Inbound, env);
  recreateTun(cfg.General.Inbound.Tun);
}

void ApplyConfig(const config::ConfigPtr& cfg, bool force, const listener::Env& env) {
  std::lock_guard lock(gApplyMu);
  log::SetLevel(cfg->General.LogLevel);
  auto* t = dynamic_cast<tunnel::TunnelImpl*>(env.Tunnel);
  if (t) t->OnSuspend();
  adapter::ResetCustomTrustStore();
  for (const auto& pem : cfg->TLS.CustomTrustCert) {
    if (auto st = adapter::AddCustomTrustCert(pem); !st) {
      log::Warnln("%s\nadd error: %s", pem, st.error());
    }
  }
  // The QUIC layer's switches are flags of its own, never set in the environment: setenv
  // while other threads run races every getenv (getaddrinfo's among them).
  if (cfg->Experimental.QUICGoDisableGSO) dialer::SetQUICDisableGSO();
  if (cfg->Experimental.QUICGoDisableECN) dialer::SetQUICDisableECN();
  resolver::SetIP4PEnabled(cfg->Experimental.IP4PEnable);
  listener::SetAuthUsers(cfg->Users);
  std::shared_ptr<const constant::ProviderTable> previous;
  if (t) {
    previous = t->Providers();
    t->UpdateProxies(cfg->Proxies, cfg->Providers);
    constant::SubRuleTable sub = cfg->SubRules ? *cfg->SubRules : constant::SubRuleTable{};
    auto old = t->RuleProviders();
    t->UpdateRules(cfg->Rules, std::move(sub), cfg->RuleProviders);
    // The providers of the previous configuration stop refreshing; matches still running on
    // the old rules keep them alive until they end.
    if (old) {
      for (const auto& [name, p] : *old) p->Close();
    }
  }
  if (t) installSniffer(*t, cfg->Sniffer);
  resolver::SetHosts(cfg->Hosts);
  UpdateGeneral(cfg->General, true, t);
  storeServices(*cfg);  // the time service and the dashboard: settings only
  UpdateDNS(*cfg, env);
  listener::PatchInboundListeners(cfg->Listeners, env, true);
  if (force) {
    storeInboundSettings(cfg->General.Inbound);
    recreateFixed(cfg->General.Inbound, env);
  }
  recreateTun(cfg->General.Inbound.Tun);
  listener::PatchTunnel(cfg->Tunnels, env);
  if (t) t->OnInnerLoading();
  // The engine's own downloads (providers, from here on) go through this tunnel.
  resource::SetTunnel(env.Tunnel);
  // The replaced configuration's providers stop refreshing and checking; their proxies stay
  // usable for the connections still open through them.
  if (previous) {
    for (const auto& [name, p] : *previous) {
      auto it = cfg->Providers.find(name);
      if (it == cfg->Providers.end() || it->second != p) p->Close();
    }
  }
  // On the context the providers were built for (their checks and refreshes run there).
  loadProviders(cfg->Providers, tunnel::Default().Executor(), "proxy");
  restoreSelections(*cfg);
  loadProviders(cfg->RuleProviders, tunnel::Default().Executor(), "rule");
  // What the replaced tables held goes back to the system beside the running engine, not
  // inside the window in which new connections wait.
  std::thread([] { ::malloc_trim(0); }).detach();
  if (t) t->OnRunning();
  updater::SetAutoUpdate(cfg->General.GeoAutoUpdate, cfg->General.GeoUpdateInterval);
  // Pooled upstream connections made under the previous settings are not reused.
  ResetConnections();
}

void StopListeners() {
  listener::CloseFixed();
  recreateTun(config::Tun{});
}

StoredServices CurrentStoredServices() {
  std::lock_guard l(applied().Mu);
  return applied().Services;
}

void Shutdown() {
  listener::CloseAll();
  dns::StoreFakePoolState();
  log::Warnln("Korvel shutting down");
}

void UpdateDNS(const config::Config& cfg, const listener::Env& env) {
  dns::Apply(cfg.DNS, cfg.General.IPv6, dns::ServerEnv{env.Shards, env.Executor});
}

void ResetConnections() { dns::ResetConnection(); }

}  // namespace korvel::executor
