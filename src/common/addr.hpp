#pragma once
// IP address value types used everywhere an address is stored, compared or printed:
//   IpAddr   an IPv4 or IPv6 address (IPv6 with an optional zone), or absent;
//   AddrPort an address with a port;
//   Prefix   an address with a prefix length (a CIDR block);
// plus host:port splitting and joining with the usual error texts.
//
// All three are small values (IpAddr is 32 bytes). Copying, comparing and hashing never
// allocate: an IPv6 zone is one reference-counted text, allocated when the address is parsed
// or built with a zone and shared by the copies (so zones taken from outside input are freed
// with the last copy). Safe to share and copy across threads.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace korvel {

class IpAddr {
 public:
  // The absent address: IsValid() is false and String() is "invalid IP".
  constexpr IpAddr() = default;
  IpAddr(const IpAddr& o) : bytes_(o.bytes_), kind_(o.kind_), zone_(o.zone_) {
    if (zone_) retain(zone_);
  }
  IpAddr(IpAddr&& o) noexcept : bytes_(o.bytes_), kind_(o.kind_), zone_(o.zone_) {
    o.zone_ = nullptr;
  }
  IpAddr& operator=(const IpAddr& o) {
    if (o.zone_) retain(o.zone_);
    ZoneRep* old = zone_;
    bytes_ = o.bytes_;
    kind_ = o.kind_;
    zone_ = o.zone_;
    if (old) release(old);
    return *this;
  }
  IpAddr& operator=(IpAddr&& o) noexcept {
    if (this == &o) return *this;
    ZoneRep* old = zone_;
    bytes_ = o.bytes_;
    kind_ = o.kind_;
    zone_ = o.zone_;
    o.zone_ = nullptr;
    if (old) release(old);
    return *this;
  }
  ~IpAddr() {
    if (zone_) release(zone_);
  }

  // Dotted IPv4 ("1.2.3.4": four decimal fields, no leading zeros) or IPv6 text
  // ("2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0"). Anything else is nullopt.
  static std::optional<IpAddr> Parse(std::string_view text);
  static IpAddr V4(std::array<uint8_t, 4> bytes);
  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return V4({a, b, c, d}); }
  static IpAddr V6(std::array<uint8_t, 16> bytes, std::string_view zone = {});
  // 4 bytes: IPv4; 16 bytes: IPv6 (an IPv4-mapped one stays IPv6); other lengths: absent.
  static IpAddr FromBytes(std::span<const uint8_t> bytes);
  // An IPv4 address from its 32-bit host-order value.
  static IpAddr FromV4Uint(uint32_t value);

  bool IsValid() const { return kind_ != kNone; }
  bool Is4() const { return kind_ == kV4; }
  bool Is6() const { return kind_ == kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // IPv4-mapped IPv6 reduced to plain IPv4; any other address returned unchanged (zone kept).
  IpAddr Unmap() const;
  // 0 for absent, 32 for IPv4, 128 for IPv6.
  int BitLen() const { return kind_ == kV4 ? 32 : kind_ == kV6 ? 128 : 0; }

  // The zone of an IPv6 address ("" when none).
  std::string_view Zone() const;
  IpAddr WithZone(std::string_view zone) const;

  // IPv4 bytes (also for a 4-in-6 address); all zero for other addresses.
  std::array<uint8_t, 4> As4() const;
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d); all zero when absent.
  std::array<uint8_t, 16> As16() const { return bytes_; }
  // 4 bytes for IPv4, 16 for IPv6, none when absent. Points into this object.
  std::span<const uint8_t> Bytes() const;
  // IPv4 address as a 32-bit host-order value (0 for other kinds).
  uint32_t V4Uint() const;

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsMulticast() const;
  bool IsGlobalUnicast() const;

  // The next / previous address of the same family; absent on overflow.
  IpAddr Next() const;
  IpAddr Prev() const;

  // "invalid IP" when absent; dotted IPv4; IPv6 in compressed lower-case form with the
  // longest run of two or more zero groups written "::", 4-in-6 as "::ffff:1.2.3.4",
  // and "%zone" appended when there is a zone.
  std::string String() const;
  // Appends String() to out without a temporary.
  void AppendTo(std::string& out) const;

  // Absent < IPv4 < IPv6; then by bytes; then by zone text.
  std::strong_ordering operator<=>(const IpAddr& other) const;
  bool operator==(const IpAddr& other) const {
    uint64_t a[2], b[2];
    std::memcpy(a, bytes_.data(), 16);
    std::memcpy(b, other.bytes_.data(), 16);
    return kind_ == other.kind_ && a[0] == b[0] && a[1] == b[1] &&
           (zone_ == other.zone_ || sameZoneText(other));
  }

  size_t Hash() const;

 private:
  enum Kind : uint8_t { kNone = 0, kV4 = 4, kV6 = 6 };
  // Always the 16-byte form; IPv4 is stored as ::ffff:a.b.c.d.
  std::array<uint8_t, 16> bytes_{};
  Kind kind_ = kNone;
  struct ZoneRep;
  static ZoneRep* newZone(std::string_view zone);
  static void retain(ZoneRep* z) noexcept;
  static void release(ZoneRep* z) noexcept;
  bool sameZoneText(const IpAddr& other) const;
  // Shared zone text, nullptr when none.
  ZoneRep* zone_ = nullptr;
};

struct AddrPort {
  IpAddr Addr;
  uint16_t Port = 0;

  bool IsValid() const { return Addr.IsValid(); }
  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80"; "invalid AddrPort" when absent.
  std::string String() const;
  // "1.2.3.4:80" or "[::1]:80" (IPv6 must be bracketed); port decimal 0..65535.
  static std::optional<AddrPort> Parse(std::string_view text);

  auto operator<=>(const AddrPort&) const = default;
  bool operator==(const AddrPort&) const = default;
};

struct Prefix {
  IpAddr Addr;
  int Bits = -1;

  bool IsValid() const { return Addr.IsValid() && Bits >= 0 && Bits <= Addr.BitLen(); }
  // "10.0.0.0/8", "2001:db8::/32"; the address keeps its host bits (use Masked()). Zones,
  // missing or out-of-range bits and leading zeros in the bits are refused.
  static std::optional<Prefix> Parse(std::string_view text);
  // Same family and the first Bits bits equal. A zoned address is never contained; an
  // IPv4-mapped IPv6 address is not contained in an IPv4 prefix (Unmap() it first).
  bool Contains(const IpAddr& ip) const;
  // The prefix with host bits cleared; an invalid prefix gives the default Prefix.
  Prefix Masked() const;
  bool IsSingleIP() const { return IsValid() && Bits == Addr.BitLen(); }
  // "10.0.0.0/8"; "invalid Prefix" when not valid.
  std::string String() const;

  auto operator<=>(const Prefix&) const = default;
  bool operator==(const Prefix&) const = default;
};

// Causes of SplitHostPort failures; the returned error reads "address <input>: <cause>"
// (just the cause for an empty input) and wraps one of these, so callers can test with Is().
inline const Error kErrMissingPort{"missing port in address"};
inline const Error kErrTooManyColons{"too many colons in address"};
inline const Error kErrMissingBracket{"missing ']' in address"};
inline const Error kErrUnexpectedOpenBracket{"unexpected '[' in address"};
inline const Error kErrUnexpectedCloseBracket{"unexpected ']' in address"};

// Splits "host:port", "[v6host]:port" or "[v6host%zone]:port" into host (without brackets)
// and port (not checked). The port may be empty ("host:" gives "host" and "").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// A port number as written in an address: decimal 0..65535, digits only.
std::optional<uint16_t> ParsePort(std::string_view text);
// "host:port", or "[host]:port" when host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

// A network address object as a socket layer hands it over (the peer or destination of a
// connection). The optional capabilities return nullptr / nullopt when not offered.
class NetAddr {
 public:
  virtual ~NetAddr() = default;
  // Textual form, for example "1.2.3.4:80" or "example.com:443".
  virtual std::string String() const = 0;
  // The underlying raw address this object wraps, if any.
  virtual const NetAddr* RawAddr() const { return nullptr; }
  // The address and port, if this object has them (the address may be absent, for
  // example for a host name with a port).
  virtual std::optional<korvel::AddrPort> AddrPort() const { return std::nullopt; }
  // The host part as text, for objects that can carry a host name.
  virtual std::optional<std::string> AddrString() const { return std::nullopt; }
};

}  // namespace korvel

template <>
struct std::hash<korvel::IpAddr> {
  size_t operator()(const korvel::IpAddr& ip) const noexcept { return ip.Hash(); }
};
template <>
struct std::hash<korvel::AddrPort> {
  size_t operator()(const korvel::AddrPort& ap) const noexcept {
    return ap.Addr.Hash() * 0x9E3779B97F4A7C15ull ^ ap.Port;
  }
};
template <>
struct std::hash<korvel::Prefix> {
  size_t operator()(const korvel::Prefix& p) const noexcept {
    return p.Addr.Hash() * 0x9E3779B97F4A7C15ull ^ static_cast<size_t>(p.Bits);
  }
};
