#pragma once
// The description of one connection or UDP flow (Metadata) and the small enumerations that
// go with it, plus the chain of outbound names a connection passed through.
//
// A Metadata record is created by the inbound that accepted the connection and is then
// shared by reference, as a MetadataPtr (std::shared_ptr<Metadata>), between the listener,
// the tunnel, the trackers and the outbounds. It has no lock of its own: the tunnel fills it
// in on the connection's task before handing it on; after that it is read concurrently and
// written only by the task that owns the connection at the time (rules caching geo lookups,
// the outbound setting RemoteDst). Copies (Clone, Pure) are made only where needed.
//
// The JSON form lives in constant/metadata_json.hpp so that this header stays light.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "constant/geo_codes.hpp"
#include "common/addr.hpp"
#include "common/error.hpp"

namespace korvel::constant {

// Transport of a connection.
enum class NetWork : int32_t { kTCP = 0, kUDP = 1, kALLNet = 2 };
// "tcp", "udp", "all"; any other value "invalid".
std::string_view Text(NetWork n);
// "TCP", "UDP", "ALL", "INVALID": the form log lines print.
std::string_view UpperText(NetWork n);
// "tcp", "udp" or "all", case-insensitive.
std::optional<NetWork> ParseNetWork(std::string_view text);

// The kind of inbound that accepted a connection.
enum class Type : int32_t {
  kHTTP = 0,
  kHTTPS = 1,
  kSOCKS4 = 2,
  kSOCKS5 = 3,
  kSHADOWSOCKS = 4,
  kSNELL = 5,
  kVMESS = 6,
  kVLESS = 7,
  kREDIR = 8,
  kTPROXY = 9,
  kTROJAN = 10,
  kTUNNEL = 11,
  kTUN = 12,
  kTUIC = 13,
  kHYSTERIA2 = 14,
  kANYTLS = 15,
  kMIERU = 16,
  kSUDOKU = 17,
  kTRUSTTUNNEL = 18,
  // Connections the engine makes for itself (DNS through a proxy, downloads, health checks).
  kINNER = 19,
};
// "HTTP", "HTTPS", "Socks4", "Socks5", "ShadowSocks", ... "Inner"; any other value "Unknown".
std::string_view Text(Type t);
// The exact upper-case names ("HTTP", "SOCKS5", "INNER", ...); anything else, lower case
// included, fails with "unknown type: <text>".
Result<Type> ParseType(std::string_view text);

// How Host and DstIP of a connection were obtained.
enum class DNSMode : int32_t { kNormal = 0, kFakeIP = 1, kMapping = 2, kHosts = 3 };
// "normal", "fake-ip", "redir-host", "hosts"; any other value "unknown".
std::string_view Text(DNSMode m);
inline const Error kErrInvalidMode{"invalid mode"};
// Case-insensitive; only "normal", "fake-ip" and "redir-host" are accepted, anything else
// (including "hosts") fails with kErrInvalidMode.
Result<DNSMode> ParseDNSMode(std::string_view text);

// SOCKS5 address type codes.
enum class AddrType : uint8_t { kIPv4 = 1, kDomainName = 3, kIPv6 = 4 };
// "IPv4", "DomainName", "IPv6"; any other value "Unknown".
std::string_view Text(AddrType a);

// Formatting hooks: Sprintf("%s", net) prints the text forms above.
inline std::string ToString(NetWork n) { return std::string(Text(n)); }
inline std::string ToString(Type t) { return std::string(Text(t)); }
inline std::string ToString(DNSMode m) { return std::string(Text(m)); }
inline std::string ToString(AddrType a) { return std::string(Text(a)); }

// The outbound names a connection passed through, innermost first: the first element is the
// proxy that really carried the traffic, the last the outbound the rule named.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // The first element ("" for an empty chain).
  std::string Last() const;
  // "" when empty, the only element for one, else "<last>[<first>]" (Proxies[node-a]).
  std::string String() const;
};

struct Metadata;
using MetadataPtr = std::shared_ptr<Metadata>;

struct Metadata {
  constant::NetWork NetWork = constant::NetWork::kTCP;
  constant::Type Type = constant::Type::kHTTP;
  IpAddr SrcIP;
  IpAddr DstIP;
  // Country codes found by GEOIP rules; nullopt = not looked up yet, empty = none found.
  std::optional<GeoCodes> SrcGeoIP;
  std::optional<GeoCodes> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  IpAddr InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string RematchName;
  std::string Host;
  constant::DNSMode DNSMode = constant::DNSMode::kNormal;
  uint32_t Uid = 0;
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;
  std::string SpecialRules;
  std::string RemoteDst;
  uint8_t DSCP = 0;
  // The source and destination as the listener received them; not serialised.
  std::optional<korvel::AddrPort> RawSrcAddr;
  std::optional<korvel::AddrPort> RawDstAddr;
  std::string SniffHost;

  // Host, else the DstIP text, else "<nil>"; then ":" and DstPort; the host part in
  // brackets when it contains a colon.
  std::string RemoteAddress() const;
  // SrcIP text ("invalid IP" when absent), ":" and SrcPort, brackets as above.
  std::string SourceAddress() const;
  // "korvel" for Inner connections; else SourceAddress with "(process, uid=N)",
  // "(uid=N)" or "(process)" when those are known.
  std::string SourceDetail() const;
  // SrcPort non-zero and SrcIP present.
  bool SourceValid() const;
  // SrcIP (IPv4-mapped reduced to IPv4) and SrcPort.
  korvel::AddrPort SourceAddrPort() const;
  // DstIP (reduced) and DstPort.
  korvel::AddrPort AddrPort() const;
  // For UDP with a present DstIP: DstIP and DstPort; otherwise nullopt.
  std::optional<korvel::AddrPort> UDPAddr() const;
  // DomainName when Host is set or DstIP absent; IPv4 for an IPv4 DstIP; IPv6 otherwise.
  constant::AddrType AddrType() const;
  bool Resolved() const { return DstIP.IsValid(); }
  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  // SniffHost when set, else Host: the host that domain rules test.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // Host, else the DstIP text, else "<nil>".
  std::string String() const;

  // A copy of this record (the geo lists are copied too).
  MetadataPtr Clone() const { return std::make_shared<Metadata>(*this); }
  // For "redir-host" or "hosts" records with a present DstIP: a copy with Host emptied so
  // that the outbound dials the address. Otherwise m itself.
  static MetadataPtr Pure(const MetadataPtr& m);
  // True when Pure would make a copy.
  bool NeedsPure() const;

  // Exchanges SrcIP/DstIP, SrcPort/DstPort, SrcIPASN/DstIPASN and SrcGeoIP/DstGeoIP.
  void SwapSrcDst();
  // Splits "host:port" ("[v6]:port"); a split failure is returned and nothing changes. A bad
  // port sets DstPort to 0 without error. An IP host sets DstIP (reduced) and empties Host;
  // any other host sets Host and clears DstIP.
  Status SetRemoteAddress(std::string_view hostport);
  // From an address object: nullptr does nothing; a raw address that sets successfully wins;
  // an address-and-port with a non-zero port sets DstPort and then DstIP (reduced) when an
  // address is present, or Host from AddrString() when not; otherwise String() goes through
  // SetRemoteAddress.
  Status SetRemoteAddr(const NetAddr* addr);
  // An address with a port: DstIP (reduced) and DstPort when the port is non-zero and the
  // address present, otherwise through SetRemoteAddress(ap.String()).
  Status SetRemoteAddr(const korvel::AddrPort& ap);
};

}  // namespace korvel::constant

namespace korvel {
namespace C = constant;
}  // namespace korvel
