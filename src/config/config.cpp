/*
 * Turns configuration text into a RawConfig and holds what that needs: names for the enum values,
 * a table of keys for each section, and the defaults. The Unmarshal functions start from
 * DefaultRawConfig, parse the text as YAML or JSON and let DecodeRawConfig write the document's
 * values over the defaults through the field tables. Sections nest because a member of RawConfig
 * can itself be a type with its own table. The one piece of shared mutable state is the geodata
 * mode flag, which is copied into each new default configuration.
 */
#include "config/config.hpp"

#include <atomic>

#include "common/format.hpp"

#ifndef KORVEL_VERSION_TEXT
// Used when the build does not define the macro itself; the text also ends up in the default user
// agent.
#define KORVEL_VERSION_TEXT "v1.19.28"
#endif

namespace korvel::config {

namespace {

// Folds the ASCII letters by hand and so does not depend on the locale: "RULE" equals "rule",
// while bytes outside A to Z must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    // Both sides are folded, since the names returned by Text can hold capitals themselves, as in
    // "gVisor".
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Process-wide, and atomic because it may be read and set from different threads.
std::atomic<bool> gGeodataMode{false};

// The same key in the YAML and the JSON form.
std::string k(std::string_view key) {
  // For "port" the result is yaml:"port" json:"port", the tag text that DecodeRawConfig later
  // picks from by format name.
  std::string s;
  // The fixed parts take 15 characters, so twice the key plus 16 is enough for one allocation:
  // "port" needs 23 and reserves 24.
  s.reserve(key.size() * 2 + 16);
  s.append("yaml:\"").append(key).append("\" json:\"").append(key).append("\"");
  return s;
}

// 34 characters long, a length that the size test in refuseEncrypted relies on.
constexpr std::string_view kAgeHeader = "-----BEGIN AGE ENCRYPTED FILE-----";
inline const Error kErrNoIdentity{"no identity matched any of the recipients"};

}  // namespace

// These names are also what ParseTunnelMode compares against, so changing one changes which input
// is accepted. The switch has no default, which lets a compiler warn about a mode added without a
// name; the last return covers values outside the enum.
std::string_view Text(TunnelMode m) {
  switch (m) {
    case TunnelMode::kGlobal:
      return "global";
    case TunnelMode::kRule:
      return "rule";
    case TunnelMode::kDirect:
      return "direct";
  }
  return "Unknown";
}

// kStrict has no case of its own: it takes the default branch, as does a value outside the enum,
// so an unknown mode is shown as "strict".
std::string_view Text(FindProcessMode m) {
  switch (m) {
    case FindProcessMode::kAlways:
      return "always";
    case FindProcessMode::kOff:
      return "off";
    default:
      return "strict";
  }
}

// The fallback here is "unknown" in small letters, unlike the capitalised one for the tunnel mode;
// code that compares the text must keep them apart.
std::string_view Text(FilterMode m) {
  switch (m) {
    case FilterMode::kBlackList:
      return "blacklist";
    case FilterMode::kWhiteList:
      return "whitelist";
    case FilterMode::kRule:
      return "rule";
  }
  return "unknown";
}

// The names keep their capitals for output. ParseTUNStack ignores case, so "gvisor" and "mixed"
// are still accepted.
std::string_view Text(TUNStack s) {
  switch (s) {
    case TUNStack::kGvisor:
      return "gVisor";
    case TUNStack::kSystem:
      return "System";
    case TUNStack::kMixed:
      return "Mixed";
  }
  return "unknown";
}

// Compares the input with the name of each listed mode, so a new mode must be added to this list
// as well as to Text. The input is not trimmed: " rule" has five characters against four and is
// refused. The fallback name "Unknown" is not accepted either.
Result<TunnelMode> ParseTunnelMode(std::string_view t) {
  for (auto m : {TunnelMode::kGlobal, TunnelMode::kRule, TunnelMode::kDirect})
    if (equalFold(t, Text(m))) return m;
  return Fail(kErrInvalidMode);
}

// kStrict must stand in this list although Text handles it by default; without it the word
// "strict" would be refused.
Result<FindProcessMode> ParseFindProcessMode(std::string_view t) {
  for (auto m : {FindProcessMode::kStrict, FindProcessMode::kAlways, FindProcessMode::kOff})
    if (equalFold(t, Text(m))) return m;
  return Fail(kErrInvalidFindProcessMode);
}

// Fails with the same error value as ParseTunnelMode, so the caller has to add which setting was
// wrong.
Result<FilterMode> ParseFilterMode(std::string_view t) {
  for (auto m : {FilterMode::kBlackList, FilterMode::kWhiteList, FilterMode::kRule})
    if (equalFold(t, Text(m))) return m;
  return Fail(kErrInvalidMode);
}

// Tries the three stacks in turn; an empty text matches none of them and is an error, not a
// default.
Result<TUNStack> ParseTUNStack(std::string_view t) {
  for (auto s : {TUNStack::kGvisor, TUNStack::kSystem, TUNStack::kMixed})
    if (equalFold(t, Text(s))) return s;
  return Fail(kErrInvalidTunStack);
}

// ---- field tables ----

using structure::Field;

// Each Fields function below follows this pattern: a static local is built on the first call, by
// one thread even if several arrive together, and the same object is returned from then on. An
// entry joins the member's name, a pointer to the member and the tag with its document keys. A
// member without an entry is unknown to the table.
const structure::Fields<RawCors>& RawCors::Fields() {
  using T = RawCors;
  static const structure::Fields<T> f{
      Field("AllowOrigins", &T::AllowOrigins, k("allow-origins")),
      Field("AllowPrivateNetwork", &T::AllowPrivateNetwork, k("allow-private-network")),
  };
  return f;
}

// Reads the one-line form of a tunnel: networks, address, target and an optional proxy. "tcp/udp,
// :6553, host:53, p" gives Network {tcp, udp}, Address ":6553", Target "host:53" and Proxy "p".
// The parts are split but not checked further, so a wrong address or network name passes here.
Result<RawTunnel> RawTunnel::FromText(std::string_view text) {
  // Removes spaces only; a tab stays part of the item.
  auto trim = [](std::string_view v) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return v;
  };
  std::vector<std::string> items;
  // Takes the text up to each comma and ends after the piece without one, so there is at least one
  // item even for an empty text. Empty pieces count: "a,b,c," gives four items, the last one
  // empty.
  for (std::string_view rest = text;;) {
    size_t comma = rest.find(',');
    items.emplace_back(trim(rest.substr(0, comma)));
    // Must come before the next line: npos + 1 wraps to 0, nothing would be removed, and the loop
    // would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Also protects the index accesses below, which need at least three items.
  if (items.size() != 3 && items.size() != 4) return Fail(Errorf("invalid tunnel config %s", text));
  RawTunnel t;
  // nets is a view into items[0], so items must not change during this loop. Parts around a slash
  // are not trimmed: "tcp / udp" gives "tcp " and " udp".
  for (std::string_view nets = items[0];;) {
    size_t slash = nets.find('/');
    t.Network.emplace_back(nets.substr(0, slash));
    if (slash == std::string_view::npos) break;
    nets.remove_prefix(slash + 1);
  }
  t.Address = items[1];
  t.Target = items[2];
  // With three items Proxy keeps the value it has in a new RawTunnel.
  if (items.size() == 4) t.Proxy = items[3];
  return t;
}

// Keys for a tunnel written as a mapping; FromText fills the same four members from a single
// string.
const structure::Fields<RawTunnel>& RawTunnel::Fields() {
  using T = RawTunnel;
  static const structure::Fields<T> f{
      Field("Network", &T::Network, k("network")),
      Field("Address", &T::Address, k("address")),
      Field("Target", &T::Target, k("target")),
      Field("Proxy", &T::Proxy, k("proxy")),
  };
  return f;
}

// The table of the object under fallback-filter in the DNS section. GeoIP and GeoIPCode have
// separate keys, geoip and geoip-code, so one can be set without the other.
const structure::Fields<RawFallbackFilter>& RawFallbackFilter::Fields() {
  using T = RawFallbackFilter;
  static const structure::Fields<T> f{
      Field("GeoIP", &T::GeoIP, k("geoip")),
      Field("GeoIPCode", &T::GeoIPCode, k("geoip-code")),
      Field("IPCIDR", &T::IPCIDR, k("ipcidr")),
      Field("Domain", &T::Domain, k("domain")),
      Field("GeoSite", &T::GeoSite, k("geosite")),
  };
  return f;
}

// A key cannot be derived from its member's name by a fixed rule: NameServer is "nameserver", yet
// FakeIPRange is "fake-ip-range". Look up the tag when searching for the code behind a setting.
// FallbackFilter is a section of its own, with the table above.
const structure::Fields<RawDNS>& RawDNS::Fields() {
  using T = RawDNS;
  static const structure::Fields<T> f{
      Field("Enable", &T::Enable, k("enable")),
      Field("PreferH3", &T::PreferH3, k("prefer-h3")),
      Field("IPv6", &T::IPv6, k("ipv6")),
      Field("IPv6Timeout", &T::IPv6Timeout, k("ipv6-timeout")),
      Field("UseHosts", &T::UseHosts, k("use-hosts")),
      Field("UseSystemHosts", &T::UseSystemHosts, k("use-system-hosts")),
      Field("RespectRules", &T::RespectRules, k("respect-rules")),
      Field("NameServer", &T::NameServer, k("nameserver")),
      Field("Fallback", &T::Fallback, k("fallback")),
      Field("FallbackFilter", &T::FallbackFilter, k("fallback-filter")),
      Field("FallbackLazyQuery", &T::FallbackLazyQuery, k("fallback-lazy-query")),
      Field("Listen", &T::Listen, k("listen")),
      Field("ListenRoutingMark", &T::ListenRoutingMark, k("listen-routing-mark")),
      Field("EnhancedMode", &T::EnhancedMode, k("enhanced-mode")),
      Field("FakeIPRange", &T::FakeIPRange, k("fake-ip-range")),
      Field("FakeIPRange6", &T::FakeIPRange6, k("fake-ip-range6")),
      Field("FakeIPFilter", &T::FakeIPFilter, k("fake-ip-filter")),
      Field("FakeIPFilterMode", &T::FakeIPFilterMode, k("fake-ip-filter-mode")),
      Field("FakeIPTTL", &T::FakeIPTTL, k("fake-ip-ttl")),
      Field("DefaultNameserver", &T::DefaultNameserver, k("default-nameserver")),
      Field("CacheAlgorithm", &T::CacheAlgorithm, k("cache-algorithm")),
      Field("CacheMaxSize", &T::CacheMaxSize, k("cache-max-size")),
      Field("NameServerPolicy", &T::NameServerPolicy, k("nameserver-policy")),
      Field("ProxyServerNameserver", &T::ProxyServerNameserver, k("proxy-server-nameserver")),
      Field("ProxyServerNameserverPolicy", &T::ProxyServerNameserverPolicy,
            k("proxy-server-nameserver-policy")),
      Field("DirectNameServer", &T::DirectNameServer, k("direct-nameserver")),
      Field("DirectNameServerFollowPolicy", &T::DirectNameServerFollowPolicy,
            k("direct-nameserver-follow-policy")),
  };
  return f;
}

// When the document names no server, the one put in by DefaultRawConfig stays.
const structure::Fields<RawNTP>& RawNTP::Fields() {
  using T = RawNTP;
  static const structure::Fields<T> f{
      Field("Enable", &T::Enable, k("enable")),
      Field("Server", &T::Server, k("server")),
      Field("Port", &T::Port, k("port")),
      Field("Interval", &T::Interval, k("interval")),
      Field("DialerProxy", &T::DialerProxy, k("dialer-proxy")),
      Field("WriteToSystem", &T::WriteToSystem, k("write-to-system")),
  };
  return f;
}

// The longest of the section tables. RouteAddress and the Inet4RouteAddress and Inet6RouteAddress
// members have keys of their own and are stored apart; nothing is merged at this stage. The same
// holds for the exclude lists, and for single values against ranges, such as include-uid and
// include-uid-range.
const structure::Fields<RawTun>& RawTun::Fields() {
  using T = RawTun;
  static const structure::Fields<T> f{
      Field("Enable", &T::Enable, k("enable")),
      Field("Device", &T::Device, k("device")),
      Field("Stack", &T::Stack, k("stack")),
      Field("DNSHijack", &T::DNSHijack, k("dns-hijack")),
      Field("AutoRoute", &T::AutoRoute, k("auto-route")),
      Field("AutoDetectInterface", &T::AutoDetectInterface, k("auto-detect-interface")),
      Field("MTU", &T::MTU, k("mtu")),
      Field("GSO", &T::GSO, k("gso")),
      Field("GSOMaxSize", &T::GSOMaxSize, k("gso-max-size")),
      Field("Inet6Address", &T::Inet6Address, k("inet6-address")),
      Field("IPRoute2TableIndex", &T::IPRoute2TableIndex, k("iproute2-table-index")),
      Field("IPRoute2RuleIndex", &T::IPRoute2RuleIndex, k("iproute2-rule-index")),
      Field("AutoRedirect", &T::AutoRedirect, k("auto-redirect")),
      Field("AutoRedirectInputMark", &T::AutoRedirectInputMark, k("auto-redirect-input-mark")),
      Field("AutoRedirectOutputMark", &T::AutoRedirectOutputMark, k("auto-redirect-output-mark")),
      Field("AutoRedirectIPRoute2FallbackRuleIndex", &T::AutoRedirectIPRoute2FallbackRuleIndex,
            k("auto-redirect-iproute2-fallback-rule-index")),
      Field("LoopbackAddress", &T::LoopbackAddress, k("loopback-address")),
      Field("StrictRoute", &T::StrictRoute, k("strict-route")),
      Field("RouteAddress", &T::RouteAddress, k("route-address")),
      Field("RouteAddressSet", &T::RouteAddressSet, k("route-address-set")),
      Field("RouteExcludeAddress", &T::RouteExcludeAddress, k("route-exclude-address")),
      Field("RouteExcludeAddressSet", &T::RouteExcludeAddressSet, k("route-exclude-address-set")),
      Field("IncludeInterface", &T::IncludeInterface, k("include-interface")),
      Field("ExcludeInterface", &T::ExcludeInterface, k("exclude-interface")),
      Field("IncludeUID", &T::IncludeUID, k("include-uid")),
      Field("IncludeUIDRange", &T::IncludeUIDRange, k("include-uid-range")),
      Field("ExcludeUID", &T::ExcludeUID, k("exclude-uid")),
      Field("ExcludeUIDRange", &T::ExcludeUIDRange, k("exclude-uid-range")),
      Field("ExcludeSrcPort", &T::ExcludeSrcPort, k("exclude-src-port")),
      Field("ExcludeSrcPortRange", &T::ExcludeSrcPortRange, k("exclude-src-port-range")),
      Field("ExcludeDstPort", &T::ExcludeDstPort, k("exclude-dst-port")),
      Field("ExcludeDstPortRange", &T::ExcludeDstPortRange, k("exclude-dst-port-range")),
      Field("IncludeAndroidUser", &T::IncludeAndroidUser, k("include-android-user")),
      Field("IncludePackage", &T::IncludePackage, k("include-package")),
      Field("ExcludePackage", &T::ExcludePackage, k("exclude-package")),
      Field("IncludeMACAddress", &T::IncludeMACAddress, k("include-mac-address")),
      Field("ExcludeMACAddress", &T::ExcludeMACAddress, k("exclude-mac-address")),
      Field("EndpointIndependentNat", &T::EndpointIndependentNat, k("endpoint-independent-nat")),
      Field("UDPTimeout", &T::UDPTimeout, k("udp-timeout")),
      Field("ICMPTimeout", &T::ICMPTimeout, k("icmp-timeout")),
      Field("DisableICMPForwarding", &T::DisableICMPForwarding, k("disable-icmp-forwarding")),
      Field("FileDescriptor", &T::FileDescriptor, k("file-descriptor")),
      Field("Inet4RouteAddress", &T::Inet4RouteAddress, k("inet4-route-address")),
      Field("Inet6RouteAddress", &T::Inet6RouteAddress, k("inet6-route-address")),
      Field("Inet4RouteExcludeAddress", &T::Inet4RouteExcludeAddress,
            k("inet4-route-exclude-address")),
      Field("Inet6RouteExcludeAddress", &T::Inet6RouteExcludeAddress,
            k("inet6-route-exclude-address")),
      Field("RecvMsgX", &T::RecvMsgX, k("recvmsgx")),
      Field("SendMsgX", &T::SendMsgX, k("sendmsgx")),
  };
  return f;
}

// Some keys, such as certificate and private-key, also occur in the TLS table. They do not clash,
// because each table belongs to one type and so to one level of the document.
const structure::Fields<RawTuicServer>& RawTuicServer::Fields() {
  using T = RawTuicServer;
  static const structure::Fields<T> f{
      Field("Enable", &T::Enable, k("enable")),
      Field("Listen", &T::Listen, k("listen")),
      Field("Token", &T::Token, k("token")),
      Field("Users", &T::Users, k("users")),
      Field("Certificate", &T::Certificate, k("certificate")),
      Field("PrivateKey", &T::PrivateKey, k("private-key")),
      Field("CongestionController", &T::CongestionController, k("congestion-controller")),
      Field("MaxIdleTime", &T::MaxIdleTime, k("max-idle-time")),
      Field("AuthenticationTimeout", &T::AuthenticationTimeout, k("authentication-timeout")),
      Field("ALPN", &T::ALPN, k("alpn")),
      Field("MaxUdpRelayPacketSize", &T::MaxUdpRelayPacketSize, k("max-udp-relay-packet-size")),
      Field("CWND", &T::CWND, k("cwnd")),
  };
  return f;
}

// Bypass and InboundInterface are stored as the document gives them; this table adds no checks.
const structure::Fields<RawIPTables>& RawIPTables::Fields() {
  using T = RawIPTables;
  static const structure::Fields<T> f{
      Field("Enable", &T::Enable, k("enable")),
      Field("InboundInterface", &T::InboundInterface, k("inbound-interface")),
      Field("Bypass", &T::Bypass, k("bypass")),
      Field("DnsRedirect", &T::DnsRedirect, k("dns-redirect")),
  };
  return f;
}

// The key of IP4PEnable is "dialer-ip4p-convert", which shares little with the member's name, so
// search for both when tracing this setting.
const structure::Fields<RawExperimental>& RawExperimental::Fields() {
  using T = RawExperimental;
  static const structure::Fields<T> f{
      Field("Fingerprints", &T::Fingerprints, k("fingerprints")),
      Field("QUICGoDisableGSO", &T::QUICGoDisableGSO, k("quic-go-disable-gso")),
      Field("QUICGoDisableECN", &T::QUICGoDisableECN, k("quic-go-disable-ecn")),
      Field("IP4PEnable", &T::IP4PEnable, k("dialer-ip4p-convert")),
  };
  return f;
}

// Two switches under the key profile; both are plain members that are copied, with no effect at
// decoding time.
const structure::Fields<RawProfile>& RawProfile::Fields() {
  using T = RawProfile;
  static const structure::Fields<T> f{
      Field("StoreSelected", &T::StoreSelected, k("store-selected")),
      Field("StoreFakeIP", &T::StoreFakeIP, k("store-fake-ip")),
  };
  return f;
}

// DefaultRawConfig fills all four addresses first, so a document needs to name just those it wants
// to change.
const structure::Fields<RawGeoXUrl>& RawGeoXUrl::Fields() {
  using T = RawGeoXUrl;
  static const structure::Fields<T> f{
      Field("GeoIp", &T::GeoIp, k("geoip")),
      Field("Mmdb", &T::Mmdb, k("mmdb")),
      Field("ASN", &T::ASN, k("asn")),
      Field("GeoSite", &T::GeoSite, k("geosite")),
  };
  return f;
}

// OverrideDest also exists in RawSniffer under the same key; the two are separate members, one in
// each type.
const structure::Fields<RawSniffingConfig>& RawSniffingConfig::Fields() {
  using T = RawSniffingConfig;
  static const structure::Fields<T> f{
      Field("Ports", &T::Ports, k("ports")),
      Field("OverrideDest", &T::OverrideDest, k("override-destination")),
  };
  return f;
}

// Ports is read from "port-whitelist" here but from "ports" in RawSniffingConfig. Sniff and
// Sniffing are two different keys, and each fills its own member.
const structure::Fields<RawSniffer>& RawSniffer::Fields() {
  using T = RawSniffer;
  static const structure::Fields<T> f{
      Field("Enable", &T::Enable, k("enable")),
      Field("OverrideDest", &T::OverrideDest, k("override-destination")),
      Field("Sniffing", &T::Sniffing, k("sniffing")),
      Field("ForceDomain", &T::ForceDomain, k("force-domain")),
      Field("SkipSrcAddress", &T::SkipSrcAddress, k("skip-src-address")),
      Field("SkipDstAddress", &T::SkipDstAddress, k("skip-dst-address")),
      Field("SkipDomain", &T::SkipDomain, k("skip-domain")),
      Field("Ports", &T::Ports, k("port-whitelist")),
      Field("ForceDnsMapping", &T::ForceDnsMapping, k("force-dns-mapping")),
      Field("ParsePureIp", &T::ParsePureIp, k("parse-pure-ip")),
      Field("Sniff", &T::Sniff, k("sniff")),
  };
  return f;
}

// Certificate and key settings at the top level of the document, apart from those of the TUIC
// server.
const structure::Fields<RawTLS>& RawTLS::Fields() {
  using T = RawTLS;
  static const structure::Fields<T> f{
      Field("Certificate", &T::Certificate, k("certificate")),
      Field("PrivateKey", &T::PrivateKey, k("private-key")),
      Field("ClientAuthType", &T::ClientAuthType, k("client-auth-type")),
      Field("ClientAuthCert", &T::ClientAuthCert, k("client-auth-cert")),
      Field("EchKey", &T::EchKey, k("ech-key")),
      Field("CustomTrustCert", &T::CustomTrustCert, k("custom-certifactes")),
  };
  return f;
}

const structure::Fields<RawBrisqForAndroid>& RawBrisqForAndroid::Fields() {
  using T = RawBrisqForAndroid;
  static const structure::Fields<T> f{
      Field("AppendSystemDNS", &T::AppendSystemDNS, k("append-system-dns")),
      Field("UiSubtitlePattern", &T::UiSubtitlePattern, k("ui-subtitle-pattern")),
  };
  return f;
}

// The table of the whole document; members such as DNS, Tun and Sniffer lead on to the tables
// above. Rule is the one entry not built by k, because its two keys differ: "rules" in YAML and
// "rule" in JSON. A new section needs its own table and an entry here, or its key is never read.
const structure::Fields<RawConfig>& RawConfig::Fields() {
  using T = RawConfig;
  static const structure::Fields<T> f{
      Field("Port", &T::Port, k("port")),
      Field("SocksPort", &T::SocksPort, k("socks-port")),
      Field("RedirPort", &T::RedirPort, k("redir-port")),
      Field("TProxyPort", &T::TProxyPort, k("tproxy-port")),
      Field("MixedPort", &T::MixedPort, k("mixed-port")),
      Field("ShadowSocksConfig", &T::ShadowSocksConfig, k("ss-config")),
      Field("VmessConfig", &T::VmessConfig, k("vmess-config")),
      Field("InboundTfo", &T::InboundTfo, k("inbound-tfo")),
      Field("InboundMPTCP", &T::InboundMPTCP, k("inbound-mptcp")),
      Field("Authentication", &T::Authentication, k("authentication")),
      Field("SkipAuthPrefixes", &T::SkipAuthPrefixes, k("skip-auth-prefixes")),
      Field("LanAllowedIPs", &T::LanAllowedIPs, k("lan-allowed-ips")),
      Field("LanDisAllowedIPs", &T::LanDisAllowedIPs, k("lan-disallowed-ips")),
      Field("AllowLan", &T::AllowLan, k("allow-lan")),
      Field("BindAddress", &T::BindAddress, k("bind-address")),
      Field("Mode", &T::Mode, k("mode")),
      Field("UnifiedDelay", &T::UnifiedDelay, k("unified-delay")),
      Field("LogLevel", &T::LogLevel, k("log-level")),
      Field("IPv6", &T::IPv6, k("ipv6")),
      Field("ExternalController", &T::ExternalController, k("external-controller")),
      Field("ExternalControllerRoutingMark", &T::ExternalControllerRoutingMark,
            k("external-controller-routing-mark")),
      Field("ExternalControllerPipe", &T::ExternalControllerPipe, k("external-controller-pipe")),
      Field("ExternalControllerUnix", &T::ExternalControllerUnix, k("external-controller-unix")),
      Field("ExternalControllerTLS", &T::ExternalControllerTLS, k("external-controller-tls")),
      Field("ExternalControllerCors", &T::ExternalControllerCors, k("external-controller-cors")),
      Field("ExternalUI", &T::ExternalUI, k("external-ui")),
      Field("ExternalUIURL", &T::ExternalUIURL, k("external-ui-url")),
      Field("ExternalUIName", &T::ExternalUIName, k("external-ui-name")),
      Field("ExternalDohServer", &T::ExternalDohServer, k("external-doh-server")),
      Field("Secret", &T::Secret, k("secret")),
      Field("Interface", &T::Interface, k("interface-name")),
      Field("RoutingMark", &T::RoutingMark, k("routing-mark")),
      Field("Tunnels", &T::Tunnels, k("tunnels")),
      Field("GeoAutoUpdate", &T::GeoAutoUpdate, k("geo-auto-update")),
      Field("GeoUpdateInterval", &T::GeoUpdateInterval, k("geo-update-interval")),
      Field("GeodataMode", &T::GeodataMode, k("geodata-mode")),
      Field("GeodataLoader", &T::GeodataLoader, k("geodata-loader")),
      Field("GeositeMatcher", &T::GeositeMatcher, k("geosite-matcher")),
      Field("TCPConcurrent", &T::TCPConcurrent, k("tcp-concurrent")),
      Field("FindProcessMode", &T::FindProcessMode, k("find-process-mode")),
      Field("GlobalClientFingerprint", &T::GlobalClientFingerprint, k("global-client-fingerprint")),
      Field("GlobalUA", &T::GlobalUA, k("global-ua")),
      Field("ETagSupport", &T::ETagSupport, k("etag-support")),
      Field("KeepAliveIdle", &T::KeepAliveIdle, k("keep-alive-idle")),
      Field("KeepAliveInterval", &T::KeepAliveInterval, k("keep-alive-interval")),
      Field("DisableKeepAlive", &T::DisableKeepAlive, k("disable-keep-alive")),
      Field("MaxUDPSessions", &T::MaxUDPSessions, k("max-udp-sessions")),
      Field("MaxUDPSessionsPerClient", &T::MaxUDPSessionsPerClient,
            k("max-udp-sessions-per-client")),
      Field("ProxyProvider", &T::ProxyProvider, k("proxy-providers")),
      Field("RuleProvider", &T::RuleProvider, k("rule-providers")),
      Field("Proxy", &T::Proxy, k("proxies")),
      Field("ProxyGroup", &T::ProxyGroup, k("proxy-groups")),
      Field("Rule", &T::Rule, R"(yaml:"rules" json:"rule")"),
      Field("SubRules", &T::SubRules, k("sub-rules")),
      Field("Listeners", &T::Listeners, k("listeners")),
      Field("Hosts", &T::Hosts, k("hosts")),
      Field("DNS", &T::DNS, k("dns")),
      Field("NTP", &T::NTP, k("ntp")),
      Field("Tun", &T::Tun, k("tun")),
      Field("TuicServer", &T::TuicServer, k("tuic-server")),
      Field("IPTables", &T::IPTables, k("iptables")),
      Field("Experimental", &T::Experimental, k("experimental")),
      Field("Profile", &T::Profile, k("profile")),
      Field("GeoXUrl", &T::GeoXUrl, k("geox-url")),
      Field("Sniffer", &T::Sniffer, k("sniffer")),
      Field("TLS", &T::TLS, k("tls")),
      Field("BrisqForAndroid", &T::BrisqForAndroid, k("brisq-for-android")),
  };
  return f;
}

// ---- defaults ----

bool CurrentGeodataMode() { return gGeodataMode.load(std::memory_order_relaxed); }
// Relaxed order is enough because no other data is published through the flag. A change reaches
// configurations created afterwards; those that exist keep the value they copied.
void SetCurrentGeodataMode(bool on) { gGeodataMode.store(on, std::memory_order_relaxed); }

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view EngineVersion() { return KORVEL_VERSION_TEXT; }

// Builds a new object on each call, so callers may change the result freely. Members not assigned
// here keep the initial values of their types.
RawConfig DefaultRawConfig() {
  RawConfig c;
  // The two zero-length prefixes cover every IPv4 and every IPv6 address, so by default no client
  // is left out. The results of Parse are dereferenced unchecked, which is valid only while these
  // literals parse.
  c.LanAllowedIPs = {*Prefix::Parse("0.0.0.0/0"), *Prefix::Parse("::/0")};
  c.ExternalUIURL = std::string(kDefaultExternalUIURL);
  // Read at the time of the call, so the flag must be set before the configuration text is
  // unmarshalled to count as its default.
  c.GeodataMode = CurrentGeodataMode();
  // With the version text from the top of this file the result is "brisq.zelt/v1.19.28".
  c.GlobalUA = "brisq.zelt/" + std::string(EngineVersion());

  c.DNS.NameServer = {std::string(kDefaultDoHNameserver), "tls://223.5.5.5:853"};
  // Connectivity probes of the operating system must see real addresses.
  c.DNS.FakeIPFilter = {"dns.msftncsi.com", "www.msftncsi.com", "www.msftconnecttest.com"};
  // These entries are bare IP addresses, so contacting them needs no name lookup first.
  c.DNS.DefaultNameserver = {"114.114.114.114", "223.5.5.5", "8.8.8.8", "1.0.0.1"};

  c.NTP.Server = std::string(kDefaultNTPServer);
  // A /126 leaves two host bits, a block of four addresses. As above, the literal must parse.
  c.Tun.Inet6Address = {*Prefix::Parse("fdfe:dcba:9876::1/126")};

  // The file names are appended with no separator, so the constant itself has to end in a slash.
  std::string base(kRuleDataBaseURL);
  c.GeoXUrl.GeoIp = base + "geoip.dat";
  c.GeoXUrl.Mmdb = base + "geoip.zeltdb";
  c.GeoXUrl.ASN = base + "GeoLite2-ASN.mmdb";
  c.GeoXUrl.GeoSite = base + "geosite.dat";
  return c;
}

// ---- decoding ----

Status DecodeRawConfig(const value::Value& doc, DocumentForm form, RawConfig& out) {
  structure::Options opts;
  // Picks which half of each tag counts. The rules are therefore looked up as "rules" in a YAML
  // document and as "rule" in a JSON one.
  opts.TagName = form == DocumentForm::kJSON ? "json" : "yaml";
  opts.DocumentMode = true;
  // JSON keys are matched without regard to case, so "Port" finds port; in YAML the key must be
  // written exactly.
  opts.CaseInsensitiveKeys = form == DocumentForm::kJSON;
  structure::Decoder d(opts);
  const value::Node& root = doc.node();
  // An empty document (or one holding only comments) leaves every default.
  if (root.IsNull()) return Ok();
  // A list or a single value at the top is an error. The path is empty because the mismatch
  // concerns the document as a whole.
  if (!root.IsMap()) return Fail(d.mismatch("", doc, "config.RawConfig"));
  // Writes into out in place, which is how defaults survive for keys that are absent. After a
  // failure out may be partly filled; the callers below drop it and return the error alone.
  return d.Decode(doc, out);
}

namespace {

Status refuseEncrypted(std::string_view text) {
  // More than 33 means at least 34 bytes, the full length of the header, so a text that consists
  // of the header alone is refused too. The comparison starts at the first byte: a blank or an
  // empty line before the header keeps it from being recognised.
  if (text.size() > 33 && text.substr(0, kAgeHeader.size()) == kAgeHeader) {
    // No identities are ever registered in this process, so an armoured document can not be
    // opened: refuse it instead of reading the armour as YAML.
    return Fail(Errorf("decrypt config error: %w", kErrNoIdentity));
  }
  return Ok();
}

}  // namespace

Result<RawConfig> UnmarshalRawConfig(std::string_view text) {
  // Tested here as well as in the owned form, so that a text that will be refused is not copied
  // first.
  if (Status st = refuseEncrypted(text); !st) return Fail(st.error());
  // The caller's view may end at any time after this call, hence the copy that the document can
  // own.
  return UnmarshalRawConfigOwned(std::string(text));
}

Result<RawConfig> UnmarshalRawConfigOwned(std::string text) {
  // Must run before the text is moved into the parser; afterwards its content is unspecified.
  if (Status st = refuseEncrypted(text); !st) return Fail(st.error());
  // The defaults come first and the document is decoded over them; in the other order they would
  // overwrite the user's settings.
  RawConfig cfg = DefaultRawConfig();
  // Moving hands the buffer over without a second copy. text must not be read after this line.
  auto doc = value::Document::ParseYAMLOwned(std::move(text));
  if (!doc) return Fail(doc.error());
  // The root node belongs to the document, which doc keeps alive until decoding is over.
  value::Value root(*doc, &(*doc)->Root());
  if (Status st = DecodeRawConfig(root, DocumentForm::kYAML, cfg); !st) return Fail(st.error());
  return cfg;
}

// Takes the same steps as the YAML form, but without the test for an encrypted text: the armour
// header is not valid JSON, so it cannot be taken for a configuration here.
Result<RawConfig> UnmarshalRawConfigJSON(std::string_view text) {
  RawConfig cfg = DefaultRawConfig();
  auto doc = value::Document::ParseJSON(text);
  if (!doc) return Fail(doc.error());
  value::Value root(*doc, &(*doc)->Root());
  // The form passed here must agree with the parser used above, since it decides on the key names
  // and on their case.
  if (Status st = DecodeRawConfig(root, DocumentForm::kJSON, cfg); !st) return Fail(st.error());
  return cfg;
}

}  // namespace korvel::config

namespace korvel::structure {

// Turns a failed parse into an error that names the text, so a bad entry in a list can be found.
// The quotes from %q make an empty text or stray blanks visible in the message.
Result<Prefix> TextTraits<Prefix>::Parse(std::string_view s) {
  if (auto p = Prefix::Parse(s)) return *p;
  return Fail(Errorf("invalid prefix %q", s));
}

// The counterpart for single addresses. It calls IpAddr's own Parse; written without the
// qualifier, the name would mean this function.
Result<IpAddr> TextTraits<IpAddr>::Parse(std::string_view s) {
  if (auto a = IpAddr::Parse(s)) return *a;
  return Fail(Errorf("invalid IP address %q", s));
}

}  // namespace korvel::structure
