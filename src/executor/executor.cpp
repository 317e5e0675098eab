#include "executor/executor.hpp"

#include "adapter/proxy/proxy.hpp"
#include "adapter/proxy/tls.hpp"

#include <mutex>

#include "component/cachefile/cachefile.hpp"
#include "component/dialer/dialer.hpp"
#include "component/resource/http.hpp"
#include "component/resource/vehicle.hpp"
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
}

// Stores the store-selected setting; when it is on, reads the stored selections, which opens
// the cache file on the first apply. There are no selectable groups in this build yet; they
// are to take their stored member from this map.
void restoreSelections(const config::Config& cfg) {
  cachefile::SetStoreSelected(cfg.Profile.StoreSelected);
  if (!cfg.Profile.StoreSelected) return;
  auto selected = cachefile::Cache().SelectedMap();
  (void)selected;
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
  if (t) {
    t->UpdateProxies(cfg->Proxies);
    constant::SubRuleTable sub = cfg->SubRules ? *cfg->SubRules : constant::SubRuleTable{};
    t->UpdateRules(cfg->Rules, std::move(sub));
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
  restoreSelections(*cfg);
  if (t) t->OnRunning();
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
