#include "executor/executor.hpp"

#include "adapter/proxy/proxy.hpp"
#include "adapter/proxy/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>

#include "adapter/outboundgroup/group.hpp"

#include "component/cachefile/cachefile.hpp"
#include "component/dialer/dialer.hpp"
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

void updateGeneral(const config::General& g, tunnel::TunnelImpl* t) {
  if (t) {
    t->SetMode(ToTunnelMode(g.Mode));
    t->SetFindProcessMode(ToFindProcessMode(g.FindProcessMode));
    t->SetUDPSessionLimits(g.MaxUDPSessions, g.MaxUDPSessionsPerClient);
  }
  resolver::SetIPv6Disabled(!g.IPv6);
  if (g.TCPConcurrent) log::Infoln("Use tcp concurrent");
  listener::SetInboundTfo(g.Inbound.InboundTfo);
  listener::SetInboundMPTCP(g.Inbound.InboundMPTCP);
  UpdateDialer(g);
  if (g.RoutingMark > 0) log::Infoln("Use routing mark: %#x", g.RoutingMark);
  resource::SetGlobalUA(g.GlobalUA);
  resource::SetETagSupport(g.ETagSupport);
  config::ApplyGeoSettings(g);
  config::SetCurrentGeodataMode(g.GeodataMode);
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

// Loads every provider at once and waits for all of them. A failure is logged; the provider
// stays in place.
// Loads every provider of the table at once and waits for all; a failure is logged and the
// provider stays in place. kind: "proxy" or "rule".
template <typename Table>
void loadProviders(const Table& providers, const net::any_io_executor& ex, std::string_view kind) {
  std::vector<std::future<void>> loads;
  loads.reserve(providers.size());
  for (const auto& [name, p] : providers) {
    loads.push_back(net::co_spawn(
        net::make_strand(ex),
        [p, kind]() -> net::awaitable<void> {
          if (p->VehicleType() == constant::VehicleType::Compatible) {
            log::Infoln("Start initial compatible provider %s", p->Name());
          } else {
            log::Infoln("Start initial provider %s", p->Name());
          }
          auto st = co_await p->Initial();
          if (!st) log::Errorln("initial %s provider %s error: %v", kind, p->Name(), st.error());
        },
        net::use_future));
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
}

void ApplyConfig(const config::ConfigPtr& cfg, bool force, const listener::Env& env) {
  std::lock_guard lock(gApplyMu);
  log::SetLevel(cfg->General.LogLevel);
  auto* t = dynamic_cast<tunnel::TunnelImpl*>(env.Tunnel);
  if (t) t->OnSuspend();
  adapter::ResetCustomTrustStore();
  for (const auto& pem : cfg->CustomTrustCerts) {
    if (auto st = adapter::AddCustomTrustCert(pem); !st) {
      log::Warnln("%s\nadd error: %s", pem, st.error());
    }
  }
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
  if (t) {
    auto sniffer = sniffer::Dispatcher::New(cfg->Sniffer);
    if (!sniffer) log::Warnln("initial sniffer failed, err:%v", sniffer.error());
    std::shared_ptr<const sniffer::Dispatcher> d = sniffer ? *sniffer : nullptr;
    t->UpdateSniffer(d);
    if (d && d->Enable()) {
      log::Infoln("Sniffer is loaded and working");
    } else {
      log::Infoln("Sniffer is closed");
    }
  }
  resolver::SetIP4PEnabled(cfg->IP4PEnable);
  resolver::SetHosts(cfg->Hosts);
  updateGeneral(cfg->General, t);
  UpdateDNS(*cfg, env);
  listener::PatchInboundListeners(cfg->Listeners, env, true);
  if (force) {
    storeInboundSettings(cfg->General.Inbound);
    recreateFixed(cfg->General.Inbound, env);
  }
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
  if (t) t->OnRunning();
  updater::SetAutoUpdate(cfg->General.GeoAutoUpdate, cfg->General.GeoUpdateInterval);
  // Pooled upstream connections made under the previous settings are not reused.
  ResetConnections();
}

void StopListeners() { listener::CloseFixed(); }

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
