#pragma once
// RawConfig: the configuration document as read, before it is turned into live objects.
//
// Decoding always starts from DefaultRawConfig() and overlays only the keys a document has;
// a nested section overlays key by key. Unknown keys are ignored. Free-form option maps
// (proxies, groups, providers, listeners, hosts, nameserver policies) are kept as document
// values (value::Value) that share the parsed document, and are decoded later by the
// option decoder. A RawConfig is a plain value: copy it, change it, hand it across threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "common/structure/structure.hpp"
#include "common/value/value.hpp"
#include "constant/metadata.hpp"
#include "log/log.hpp"

namespace korvel::config {

// ---- enumerations of the document ----

enum class TunnelMode : int32_t { kGlobal = 0, kRule = 1, kDirect = 2 };
enum class FindProcessMode : int32_t { kStrict = 0, kAlways = 1, kOff = 2 };
enum class FilterMode : int32_t { kBlackList = 0, kWhiteList = 1, kRule = 2 };
enum class TUNStack : int32_t { kGvisor = 0, kSystem = 1, kMixed = 2 };

// The same sentinel as the DNS mode's, so Is() finds any of the "invalid mode" failures.
inline const Error& kErrInvalidMode = constant::kErrInvalidMode;
inline const Error kErrInvalidFindProcessMode{"invalid find process mode"};
inline const Error kErrInvalidTunStack{"invalid tun stack"};

// "global", "rule", "direct"; other values "Unknown".
std::string_view Text(TunnelMode m);
// "strict", "always", "off"; other values print as "strict".
std::string_view Text(FindProcessMode m);
// "blacklist", "whitelist", "rule"; other values "unknown".
std::string_view Text(FilterMode m);
// "gVisor", "System", "Mixed"; other values "unknown".
std::string_view Text(TUNStack s);
inline std::string ToString(TunnelMode m) { return std::string(Text(m)); }
inline std::string ToString(FindProcessMode m) { return std::string(Text(m)); }
inline std::string ToString(FilterMode m) { return std::string(Text(m)); }
inline std::string ToString(TUNStack s) { return std::string(Text(s)); }

// Case-insensitive; unknown texts fail with the errors above (the DNS enhanced-mode uses
// constant::ParseDNSMode, the log level log::ParseLevel).
Result<TunnelMode> ParseTunnelMode(std::string_view text);
Result<FindProcessMode> ParseFindProcessMode(std::string_view text);
Result<FilterMode> ParseFilterMode(std::string_view text);
Result<TUNStack> ParseTUNStack(std::string_view text);

// ---- sections ----

struct RawCors {
  std::vector<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;
  static const structure::Fields<RawCors>& Fields();
};

// A fixed port forward: a map with these keys, or one text "network,address,target[,proxy]"
// whose network is "tcp", "udp" or both joined by "/" (items trimmed of spaces).
struct RawTunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
  static const structure::Fields<RawTunnel>& Fields();
  // The text form; fails with "invalid tunnel config %s" unless it has 3 or 4 items (the
  // networks and addresses are checked with the map form's, when the configuration is parsed).
  static Result<RawTunnel> FromText(std::string_view text);
};

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;
  static const structure::Fields<RawFallbackFilter>& Fields();
};

using PolicyMap = structure::OrderedMap<std::string, value::Value>;

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<std::string> NameServer;
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  bool FallbackLazyQuery = false;
  std::string Listen;
  int64_t ListenRoutingMark = 0;
  constant::DNSMode EnhancedMode = constant::DNSMode::kMapping;
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter;
  FilterMode FakeIPFilterMode = FilterMode::kBlackList;
  int64_t FakeIPTTL = 1;
  std::vector<std::string> DefaultNameserver;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  // Absent unless written; key order kept as written.
  std::optional<PolicyMap> NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
  std::optional<PolicyMap> ProxyServerNameserverPolicy;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
  static const structure::Fields<RawDNS>& Fields();
};

struct RawNTP {
  bool Enable = false;
  std::string Server;
  int64_t Port = 123;
  int64_t Interval = 30;
  std::string DialerProxy;
  bool WriteToSystem = false;
  static const structure::Fields<RawNTP>& Fields();
};

struct RawTun {
  bool Enable = false;
  std::string Device;
  TUNStack Stack = TUNStack::kGvisor;
  std::vector<std::string> DNSHijack{"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<Prefix> Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<IpAddr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<Prefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;
  int64_t ICMPTimeout = 0;
  bool DisableICMPForwarding = false;
  int64_t FileDescriptor = 0;
  std::vector<Prefix> Inet4RouteAddress;
  std::vector<Prefix> Inet6RouteAddress;
  std::vector<Prefix> Inet4RouteExcludeAddress;
  std::vector<Prefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = true;
  bool SendMsgX = false;
  static const structure::Fields<RawTun>& Fields();
};

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  structure::OrderedMap<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 15000;
  int64_t AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN{"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
  static const structure::Fields<RawTuicServer>& Fields();
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
  static const structure::Fields<RawIPTables>& Fields();
};

struct RawExperimental {
  std::vector<std::string> Fingerprints;
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = true;
  bool IP4PEnable = false;
  static const structure::Fields<RawExperimental>& Fields();
};

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
  static const structure::Fields<RawProfile>& Fields();
};

struct RawGeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
  static const structure::Fields<RawGeoXUrl>& Fields();
};

struct RawSniffingConfig {
  std::vector<std::string> Ports;
  std::optional<bool> OverrideDest;
  static const structure::Fields<RawSniffingConfig>& Fields();
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipSrcAddress;
  std::vector<std::string> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  structure::OrderedMap<std::string, RawSniffingConfig> Sniff;
  static const structure::Fields<RawSniffer>& Fields();
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
  static const structure::Fields<RawTLS>& Fields();
};

struct RawBrisqForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
  static const structure::Fields<RawBrisqForAndroid>& Fields();
};

struct RawConfig {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::vector<std::string> Authentication;
  std::vector<Prefix> SkipAuthPrefixes;
  std::vector<Prefix> LanAllowedIPs;
  std::vector<Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  TunnelMode Mode = TunnelMode::kRule;
  bool UnifiedDelay = false;
  log::Level LogLevel = log::Level::kInfo;
  bool IPv6 = true;
  std::string ExternalController;
  int64_t ExternalControllerRoutingMark = 0;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::vector<RawTunnel> Tunnels;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  config::FindProcessMode FindProcessMode = config::FindProcessMode::kStrict;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = true;
  int64_t KeepAliveIdle = 0;
  int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;
  // Bounds on live UDP sessions (each holds an outbound socket); 0 means no bound.
  int64_t MaxUDPSessions = 4096;
  int64_t MaxUDPSessionsPerClient = 1024;

  structure::OrderedMap<std::string, value::Value> ProxyProvider;
  structure::OrderedMap<std::string, value::Value> RuleProvider;
  std::vector<value::Value> Proxy;
  std::vector<value::Value> ProxyGroup;
  std::vector<std::string> Rule;  // YAML key "rules", JSON key "rule"
  structure::OrderedMap<std::string, std::vector<std::string>> SubRules;
  std::vector<value::Value> Listeners;
  structure::OrderedMap<std::string, value::Value> Hosts;

  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawBrisqForAndroid BrisqForAndroid;

  static const structure::Fields<RawConfig>& Fields();
};

// The default values that are host names or URLs.
inline constexpr std::string_view kDefaultDoHNameserver = "https://doh.pub/dns-query";
inline constexpr std::string_view kDefaultNTPServer = "pool.ntp.org";
inline constexpr std::string_view kRuleDataBaseURL =
    "https://github.com/korvel-rules/rule-data/releases/latest/download/";
inline constexpr std::string_view kDefaultExternalUIURL =
    "https://github.com/korvel-rules/dashboard/archive/refs/heads/dist.zip";

// The geodata mode currently in force in the process (false at start). The geo subsystem
// sets it when it applies a configuration; DefaultRawConfig reads it.
bool CurrentGeodataMode();
void SetCurrentGeodataMode(bool on);

// The engine version text that follows "brisq.zelt/" in the default user agent.
std::string_view EngineVersion();

// A fresh record with every default.
RawConfig DefaultRawConfig();

inline const Error kErrDecryptConfig{"decrypt config error"};

// Decodes a configuration document (YAML, or JSON read as YAML) over the defaults.
// An age-armoured document is refused with "decrypt config error: ...". Decoding errors name
// where they happened: "invalid mode (at dns.enhanced-mode, line 4, column 18)".
Result<RawConfig> UnmarshalRawConfig(std::string_view text);
// The same, taking over the text (a file just read) instead of copying it.
Result<RawConfig> UnmarshalRawConfigOwned(std::string text);

// Decodes the JSON form (the rule list under "rule") over the defaults.
Result<RawConfig> UnmarshalRawConfigJSON(std::string_view text);

enum class DocumentForm { kYAML, kJSON };
// Overlays an already parsed document value onto `out` (for a "config" member inside a
// larger JSON message). The form picks the keys ("rules" or "rule").
Status DecodeRawConfig(const value::Value& doc, DocumentForm form, RawConfig& out);

}  // namespace korvel::config

namespace korvel::structure {

template <>
struct TextTraits<config::TunnelMode> {
  static Result<config::TunnelMode> Parse(std::string_view s) { return config::ParseTunnelMode(s); }
  static std::string Format(const config::TunnelMode& v) { return config::ToString(v); }
  static std::string_view Name() { return "TunnelMode"; }
};
template <>
struct TextTraits<config::FindProcessMode> {
  static Result<config::FindProcessMode> Parse(std::string_view s) {
    return config::ParseFindProcessMode(s);
  }
  static std::string Format(const config::FindProcessMode& v) { return config::ToString(v); }
  static std::string_view Name() { return "FindProcessMode"; }
};
template <>
struct TextTraits<config::FilterMode> {
  static Result<config::FilterMode> Parse(std::string_view s) { return config::ParseFilterMode(s); }
  static std::string Format(const config::FilterMode& v) { return config::ToString(v); }
  static std::string_view Name() { return "FilterMode"; }
};
template <>
struct TextTraits<config::TUNStack> {
  static Result<config::TUNStack> Parse(std::string_view s) { return config::ParseTUNStack(s); }
  static std::string Format(const config::TUNStack& v) { return config::ToString(v); }
  static std::string_view Name() { return "TUNStack"; }
};
template <>
struct TextTraits<constant::DNSMode> {
  static Result<constant::DNSMode> Parse(std::string_view s) { return constant::ParseDNSMode(s); }
  static std::string Format(const constant::DNSMode& v) { return std::string(constant::Text(v)); }
  static std::string_view Name() { return "DNSMode"; }
};
template <>
struct TextTraits<log::Level> {
  static Result<log::Level> Parse(std::string_view s) { return log::ParseLevel(s); }
  static std::string Format(const log::Level& v) { return std::string(log::LevelText(v)); }
  static std::string_view Name() { return "LogLevel"; }
};
template <>
struct TextTraits<Prefix> {
  static Result<Prefix> Parse(std::string_view s);
  static std::string Format(const Prefix& v) { return v.String(); }
  static std::string_view Name() { return "prefix"; }
};
template <>
struct TextTraits<IpAddr> {
  static Result<IpAddr> Parse(std::string_view s);
  static std::string Format(const IpAddr& v) { return v.String(); }
  static std::string_view Name() { return "address"; }
};

}  // namespace korvel::structure
