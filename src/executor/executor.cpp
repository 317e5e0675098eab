#include "executor/executor.hpp"

#include "adapter/proxy/tls.hpp"

#include <mutex>

#include "component/cachefile/cachefile.hpp"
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
  listener::SetInboundTfo(g.Inbound.InboundTfo);
  listener::SetInboundMPTCP(g.Inbound.InboundMPTCP);
  if (g.TCPConcurrent) log::Infoln("Use tcp concurrent");
  if (g.RoutingMark > 0) log::Infoln("Use routing mark: %#x", g.RoutingMark);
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
