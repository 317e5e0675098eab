#pragma once
// ParseRawConfig: a decoded RawConfig to live objects (outbounds, rules, hosts, listeners,
// users, tunnels, general settings), all cross-checked. It builds everything new and starts nothing;
// executor::ApplyConfig installs the result. Parsing stops at the first error.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/addr.hpp"
#include "component/resolver/hosts.hpp"
#include "component/sniffer/dispatcher.hpp"
#include "config/config.hpp"
#include "constant/adapter.hpp"
#include "constant/provider.hpp"
#include "constant/rule.hpp"
#include "constant/rule_provider.hpp"
#include "dns/dns.hpp"
#include "listener/inbound/auth.hpp"
#include "listener/registry.hpp"
#include "log/log.hpp"

namespace korvel::config {

// The TUN inbound's settings: every key of the document's "tun" section, and the IPv4
// address the configuration gives the device (a /30 at the fake-IP range's address).
struct Tun : RawTun {
  std::vector<Prefix> Inet4Address;
};

struct Inbound {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  config::Tun Tun;
  // The "tuic-server" keys as written.
  RawTuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;
  std::vector<Prefix> SkipAuthPrefixes;
  std::vector<Prefix> LanAllowedIPs;
  std::vector<Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};

struct General {
  config::Inbound Inbound;
  TunnelMode Mode = TunnelMode::kRule;
  bool UnifiedDelay = false;
  log::Level LogLevel = log::Level::kInfo;
  bool IPv6 = true;
  std::string Interface;
  int RoutingMark = 0;
  bool TCPConcurrent = false;
  // Keep-alive of outgoing connections: seconds (0: the dialer's own 15 s), or off.
  int64_t KeepAliveIdle = 0;
  int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  config::FindProcessMode FindProcessMode = config::FindProcessMode::kStrict;
  // The sniffer's switch ("sniffer.enable"; updateConfig's "sniffing" turns it at run time).
  bool Sniffing = false;
  std::string GlobalUA;  // user agent of the engine's own downloads
  bool ETagSupport = true;
  // Bounds on live UDP sessions, in all and per client address; 0: none.
  size_t MaxUDPSessions = 4096;
  size_t MaxUDPSessionsPerClient = 1024;
  // The geo databases: download addresses, automatic refresh (hours), GEOIP from the IP
  // list file (geodata mode), its loader and the GEOSITE matcher.
  RawGeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
};

struct Profile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  int64_t ExternalControllerRoutingMark = 0;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  RawCors Cors;
};

struct Experimental {
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = true;
  bool IP4PEnable = false;
};

// Carried as written; nothing in this engine acts on it.
struct IPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
};

// A stored setting: the time service is not run by this engine.
struct NTP {
  bool Enable = false;
  std::string Server;
  int64_t Port = 123;
  int64_t Interval = 30;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  // PEM texts of the certificates trusted besides the system authorities.
  std::vector<std::string> CustomTrustCert;
};

struct Config {
  config::General General;
  config::Controller Controller;
  config::Experimental Experimental;
  config::IPTables IPTables;
  config::NTP NTP;
  config::Profile Profile;
  config::TLS TLS;
  // The static hosts table: "localhost" and every "hosts" entry, compacted.
  resolver::HostsPtr Hosts;
  std::vector<constant::RulePtr> Rules;
  constant::SubRuleTablePtr SubRules;
  // "rule-providers", built but not loaded (ApplyConfig loads them).
  constant::RuleProviderTable RuleProviders;
  std::vector<listener::AuthUser> Users;
  constant::ProxyTable Proxies;
  // Every proxy provider by name: the configured ones, each group's own "proxies" (under the
  // group's name) and "default" (GLOBAL's members).
  constant::ProviderTable Providers;
  std::map<std::string, listener::InboundListenerPtr> Listeners;
  std::vector<listener::Tunnel> Tunnels;
  // The "dns" section.
  dns::Config DNS;
  // The "sniffer" section.
  sniffer::Config Sniffer;
};
using ConfigPtr = std::shared_ptr<Config>;

Result<ConfigPtr> ParseRawConfig(const RawConfig& raw);
// Geodata mode, loader ("memc" read as "memconservative"), site matcher ("mph" or "hybrid",
// else "succinct") and the four download addresses, process-wide.
void ApplyGeoSettings(const General& g);
// UnmarshalRawConfig then ParseRawConfig.
Result<ConfigPtr> Parse(std::string_view document);

}  // namespace korvel::config
