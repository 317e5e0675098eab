/*
 * Turns connection records and their enumerations into text and back, and sets a record's
 * destination from text, an address object or an address with port. Host takes precedence over
 * DstIP wherever the destination is shown or classified, so the setters must keep the two
 * consistent. Parsed text passes through Metadata::SetRemoteAddress, which is also the fallback of
 * both SetRemoteAddr overloads. Nothing here locks, so the mutating methods rely on the caller
 * being the record's only writer.
 */
#include "constant/metadata.hpp"

#include <array>
#include <utility>

#include "common/format.hpp"

namespace korvel::constant {
namespace {

// Display spelling and the spelling ParseType accepts: "Socks5" is shown, but only "SOCKS5" is
// parsed.
struct TypeName {
  std::string_view text;
  std::string_view parse;
};

// Indexed by the numeric value of Type: row 5 is Snell because kSNELL is 5. Text and ParseType
// cast between index and enum, so a new Type needs its row at the matching position and a larger
// array size.
constexpr std::array<TypeName, 20> kTypeNames{{
    {"HTTP", "HTTP"},
    {"HTTPS", "HTTPS"},
    {"Socks4", "SOCKS4"},
    {"Socks5", "SOCKS5"},
    {"ShadowSocks", "SHADOWSOCKS"},
    {"Snell", "SNELL"},
    {"Vmess", "VMESS"},
    {"Vless", "VLESS"},
    {"Redir", "REDIR"},
    {"TProxy", "TPROXY"},
    {"Trojan", "TROJAN"},
    {"Tunnel", "TUNNEL"},
    {"Tun", "TUN"},
    {"Tuic", "TUIC"},
    {"Hysteria2", "HYSTERIA2"},
    {"AnyTLS", "ANYTLS"},
    {"Mieru", "MIERU"},
    {"Sudoku", "SUDOKU"},
    {"TrustTunnel", "TRUSTTUNNEL"},
    {"Inner", "INNER"},
}};

// Folds ASCII letters only and ignores the locale; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal 0..65535 with digits only; anything else is nullopt.
std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit also keeps v from overflowing on long input: v is at most 65535
    // before the next multiplication. "65536" reaches 6553 * 10 + 6 and is refused, while "00080"
    // gives 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// The view may point into m or into scratch, so both must outlive it and stay unchanged while it
// is used.
std::string_view hostPart(const Metadata& m, std::string& scratch) {
  if (!m.Host.empty()) return m.Host;
  if (m.DstIP.IsValid()) {
    scratch = m.DstIP.String();
    return scratch;
  }
  return "<nil>";
}

}  // namespace

std::string_view Text(NetWork n) {
  switch (n) {
    case NetWork::kTCP:
      return "tcp";
    case NetWork::kUDP:
      return "udp";
    case NetWork::kALLNet:
      return "all";
  }
  return "invalid";
}

std::string_view UpperText(NetWork n) {
  switch (n) {
    case NetWork::kTCP:
      return "TCP";
    case NetWork::kUDP:
      return "UDP";
    case NetWork::kALLNet:
      return "ALL";
  }
  return "INVALID";
}

std::optional<NetWork> ParseNetWork(std::string_view text) {
  if (equalFold(text, "tcp")) return NetWork::kTCP;
  if (equalFold(text, "udp")) return NetWork::kUDP;
  if (equalFold(text, "all")) return NetWork::kALLNet;
  return std::nullopt;
}

std::string_view Text(Type t) {
  auto i = static_cast<int32_t>(t);
  // An enum can hold a number outside its named values through a cast; the check keeps such a
  // value from indexing past the table.
  if (i < 0 || i >= static_cast<int32_t>(kTypeNames.size())) return "Unknown";
  return kTypeNames[static_cast<size_t>(i)].text;
}

Result<Type> ParseType(std::string_view text) {
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i].parse == text) return static_cast<Type>(i);
  }
  return Fail(Errorf("unknown type: %s", text));
}

std::string_view Text(DNSMode m) {
  switch (m) {
    case DNSMode::kNormal:
      return "normal";
    case DNSMode::kFakeIP:
      return "fake-ip";
    case DNSMode::kMapping:
      return "redir-host";
    case DNSMode::kHosts:
      return "hosts";
  }
  return "unknown";
}

Result<DNSMode> ParseDNSMode(std::string_view text) {
  if (equalFold(text, "normal")) return DNSMode::kNormal;
  if (equalFold(text, "fake-ip")) return DNSMode::kFakeIP;
  if (equalFold(text, "redir-host")) return DNSMode::kMapping;
  return Fail(kErrInvalidMode);
}

std::string_view Text(AddrType a) {
  switch (a) {
    case AddrType::kIPv4:
      return "IPv4";
    case AddrType::kDomainName:
      return "DomainName";
    case AddrType::kIPv6:
      return "IPv6";
  }
  return "Unknown";
}

std::string Chain::Last() const { return empty() ? std::string() : front(); }

std::string Chain::String() const {
  switch (size()) {
    case 0:
      return {};
    case 1:
      return front();
    default:
      return Sprintf("%s[%s]", back(), front());
  }
}

std::string Metadata::RemoteAddress() const {
  std::string scratch;
  return JoinHostPort(hostPart(*this, scratch), DstPort);
}

std::string Metadata::SourceAddress() const { return JoinHostPort(SrcIP.String(), SrcPort); }

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::kINNER) return "korvel";
  std::string src = SourceAddress();
  // Uid 0 counts as unknown, so a process running under uid 0 is printed with its name alone.
  if (!Process.empty() && Uid != 0) return Sprintf("%s(%s, uid=%d)", src, Process, Uid);
  if (Uid != 0) return Sprintf("%s(uid=%d)", src, Uid);
  if (!Process.empty()) return Sprintf("%s(%s)", src, Process);
  return src;
}

bool Metadata::SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }

korvel::AddrPort Metadata::SourceAddrPort() const { return {SrcIP.Unmap(), SrcPort}; }

korvel::AddrPort Metadata::AddrPort() const { return {DstIP.Unmap(), DstPort}; }

std::optional<korvel::AddrPort> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::kUDP || !DstIP.IsValid()) return std::nullopt;
  // DstIP is passed on as stored, without the Unmap that AddrPort() applies.
  return korvel::AddrPort{DstIP, DstPort};
}

constant::AddrType Metadata::AddrType() const {
  if (!Host.empty() || !DstIP.IsValid()) return constant::AddrType::kDomainName;
  if (DstIP.Is4()) return constant::AddrType::kIPv4;
  return constant::AddrType::kIPv6;
}

std::string Metadata::String() const {
  std::string scratch;
  return std::string(hostPart(*this, scratch));
}

bool Metadata::NeedsPure() const {
  return (DNSMode == constant::DNSMode::kMapping || DNSMode == constant::DNSMode::kHosts) &&
         DstIP.IsValid();
}

MetadataPtr Metadata::Pure(const MetadataPtr& m) {
  if (!m || !m->NeedsPure()) return m;
  // The record is shared, so emptying Host in place would change it for its other holders.
  auto copy = std::make_shared<Metadata>(*m);
  copy->Host.clear();
  return copy;
}

void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  // The lookup results belong to the addresses and must move with them, or a later rule would read
  // the codes of the other side.
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

Status Metadata::SetRemoteAddress(std::string_view hostport) {
  // Splitting comes before any write, which is what leaves the record untouched on failure.
  auto split = SplitHostPort(hostport);
  if (!split) return Fail(split.error());
  auto& [host, port] = *split;
  DstPort = parsePort(port).value_or(0);
  if (auto ip = IpAddr::Parse(host)) {
    DstIP = ip->Unmap();
    // A Host left from before would hide the new address, since RemoteAddress and AddrType look at
    // Host first.
    Host.clear();
  } else {
    Host = std::move(host);
    DstIP = IpAddr();
  }
  return Ok();
}

namespace {

// Raw addresses may wrap further raw addresses; a chain deeper than this (or a cycle) is
// not followed further.
constexpr int kMaxRawAddrDepth = 8;

Status setRemoteAddr(Metadata& m, const NetAddr* addr, int depth) {
  if (!addr) return Ok();
  // An address that returns itself as its raw address is caught by the pointer comparison, longer
  // cycles by the depth limit. At the limit the address is used by its own value.
  if (const NetAddr* raw = addr->RawAddr(); raw && raw != addr && depth < kMaxRawAddrDepth) {
    // A failure inside the wrapped address is dropped, and the outer address is tried instead.
    if (setRemoteAddr(m, raw, depth + 1)) return Ok();
  }
  if (auto ap = addr->AddrPort(); ap && ap->Port != 0) {
    m.DstPort = ap->Port;
    if (ap->Addr.IsValid()) {
      // Host is not cleared on this path: a name already in the record stays and keeps its
      // precedence over the address.
      m.DstIP = ap->Addr.Unmap();
      return Ok();
    }
    if (auto host = addr->AddrString()) {
      m.Host = std::move(*host);
      return Ok();
    }
  }
  return m.SetRemoteAddress(addr->String());
}

}  // namespace

Status Metadata::SetRemoteAddr(const NetAddr* addr) { return setRemoteAddr(*this, addr, 0); }

Status Metadata::SetRemoteAddr(const korvel::AddrPort& ap) {
  if (ap.Port != 0 && ap.Addr.IsValid()) {
    DstPort = ap.Port;
    DstIP = ap.Addr.Unmap();
    return Ok();
  }
  return SetRemoteAddress(ap.String());
}

}  // namespace korvel::constant
