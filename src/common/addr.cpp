/*
 * Parses, prints, compares and classifies IP addresses, address-port pairs and prefixes, and
 * splits or joins host:port texts. An address is always 16 bytes plus a kind: IPv4 sits in the
 * last four behind the ::ffff: prefix, so code shared by both families only has to choose where to
 * start, byte 12 or byte 0. The kind alone tells IPv4 from an IPv4-mapped IPv6 address. Zone texts
 * live in reference-counted blocks shared between copies. Bad input gives an empty optional, or an
 * error from SplitHostPort; nothing here throws for it.
 */
#include "common/addr.hpp"

#include <atomic>
#include <cstring>

#include "common/format.hpp"

namespace korvel {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal fields 0..255 separated by dots, no leading zeros, nothing else.
bool parseV4(std::string_view s, uint8_t out[4]) {
  int field = 0;
  size_t i = 0;
  while (true) {
    // Each field must start with a digit, so an empty text, "1..2.3" and "1.2.3." all fail here.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      // Checked after each digit, so a long run of digits cannot overflow value.
      if (value > 255) return false;
      ++i;
    }
    // "0" passes, "01" does not.
    if (i - start > 1 && s[start] == '0') return false;
    out[field++] = static_cast<uint8_t>(value);
    if (field == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

// Writes the groups from the front of ip as they come and notes where "::" stood. Once the text is
// used up, the bytes after that point move to the end and the gap is filled with zeros.
bool parseV6(std::string_view s, std::array<uint8_t, 16>& ip) {
  int ellipsis = -1;  // byte position of "::", if any
  size_t i = 0;       // bytes written
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      ip = {};
      return true;
    }
  }
  while (i < 16) {
    // One group of up to four hex digits.
    size_t off = 0;
    uint32_t acc = 0;
    while (off < s.size()) {
      int v = hexValue(s[off]);
      if (v < 0) break;
      // Refuses a fifth digit, so acc stays within 16 bits.
      if (off >= 4) return false;
      acc = acc * 16 + static_cast<uint32_t>(v);
      ++off;
    }
    if (off == 0) return false;
    // The digits just read were the first decimal field, not a hex group. s has not been advanced
    // yet, so parseV4 sees the dotted part from its beginning.
    if (off < s.size() && s[off] == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (ellipsis < 0 && i != 12) return false;
      if (i + 4 > 16) return false;
      uint8_t v4[4];
      if (!parseV4(s, v4)) return false;
      std::memcpy(ip.data() + i, v4, 4);
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // A lone colon at the end, as in "1:", is refused here. This also guarantees that s[0] exists
    // after the colon is removed.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      // A second "::" would leave the length of both gaps open.
      if (ellipsis >= 0) return false;
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text left over after 16 bytes means too many groups.
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    size_t n = 16 - i;
    // For "1::2", i is 4, ellipsis 2 and n 12: bytes 3 and 2 move to 15 and 14, then bytes 2 to 13
    // become zero. Going from the last byte down keeps overlapping ranges from overwriting bytes
    // that have not moved yet.
    for (int j = static_cast<int>(i) - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (size_t j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  return true;
}

// Digits come out lowest first and are written back in reverse. The do loop makes 0 print as "0",
// and the callers' values, at most 65535, fit the buffer easily.
void appendDec(std::string& out, unsigned v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out.push_back(buf[--n]);
}

void appendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    appendDec(out, b[i]);
  }
}

void appendHex16(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // Skips leading zeros but always writes the last digit: 0x0db8 gives "db8" and 0 gives "0".
    if (d || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
}

// Compares the first bits bits starting at byte from. For 20 bits that is two whole bytes, then
// the top four bits of the third under the mask 0xf0.
bool bitsEqual(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, size_t from,
               int bits) {
  size_t full = static_cast<size_t>(bits) / 8;
  if (std::memcmp(a.data() + from, b.data() + from, full) != 0) return false;
  int rest = bits % 8;
  // Needed for more than speed: with a full-length prefix there is no further byte, and the line
  // below would read past the array.
  if (!rest) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[from + full] & mask) == (b[from + full] & mask);
}

}  // namespace

// Starts with one reference, held by whoever created it. The text is never changed afterwards, so
// copies of an address can share it across threads.
struct IpAddr::ZoneRep {
  std::atomic<uint32_t> refs{1};
  std::string text;
};

// Relaxed is enough because the caller already holds a reference, so the block cannot vanish
// meanwhile.
void IpAddr::retain(ZoneRep* z) noexcept { z->refs.fetch_add(1, std::memory_order_relaxed); }

void IpAddr::release(ZoneRep* z) noexcept {
  // The thread that drops the last reference must see everything the others did before it deletes
  // the block, hence acquire and release.
  if (z->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete z;
}

bool IpAddr::sameZoneText(const IpAddr& other) const {
  return zone_ && other.zone_ && zone_->text == other.zone_->text;
}

IpAddr::ZoneRep* IpAddr::newZone(std::string_view zone) {
  // No block for an empty zone, so a null zone_ is the one way to say "no zone".
  if (zone.empty()) return nullptr;
  auto* z = new ZoneRep;
  z->text.assign(zone);
  return z;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      uint8_t b[4];
      if (!parseV4(text, b)) return std::nullopt;
      return V4({b[0], b[1], b[2], b[3]});
    }
    if (c == ':') {
      std::string_view zone;
      size_t pct = text.find('%');
      if (pct != std::string_view::npos) {
        zone = text.substr(pct + 1);
        // "fe80::1%" is refused: a percent sign must be followed by a zone.
        if (zone.empty()) return std::nullopt;
        text = text.substr(0, pct);
      }
      std::array<uint8_t, 16> b{};
      if (!parseV6(text, b)) return std::nullopt;
      return V6(b, zone);
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

IpAddr IpAddr::V4(std::array<uint8_t, 4> bytes) {
  IpAddr ip;
  std::memcpy(ip.bytes_.data(), kV4InV6Prefix.data(), 12);
  std::memcpy(ip.bytes_.data() + 12, bytes.data(), 4);
  ip.kind_ = kV4;
  return ip;
}

IpAddr IpAddr::V6(std::array<uint8_t, 16> bytes, std::string_view zone) {
  IpAddr ip;
  ip.bytes_ = bytes;
  ip.kind_ = kV6;
  ip.zone_ = newZone(zone);
  return ip;
}

IpAddr IpAddr::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return V4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), bytes.data(), 16);
    return V6(b);
  }
  return {};
}

// The highest byte comes first: 0x7f000001 is 127.0.0.1. V4Uint() is the reverse.
IpAddr IpAddr::FromV4Uint(uint32_t v) {
  return V4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
             static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

bool IpAddr::Is4In6() const {
  return kind_ == kV6 && std::memcmp(bytes_.data(), kV4InV6Prefix.data(), 12) == 0;
}

// Both forms have the same bytes, so changing the kind is enough. An IPv4 address carries no zone,
// so the copy gives up its reference.
IpAddr IpAddr::Unmap() const {
  if (!Is4In6()) return *this;
  IpAddr ip = *this;
  ip.kind_ = kV4;
  if (ip.zone_) release(ip.zone_);
  ip.zone_ = nullptr;
  return ip;
}

// The view points into the shared block and is valid only while an address still holds that block.
std::string_view IpAddr::Zone() const {
  return zone_ ? std::string_view(zone_->text) : std::string_view();
}

IpAddr IpAddr::WithZone(std::string_view zone) const {
  // Only IPv6 addresses take a zone; for others the argument is dropped without an error.
  if (kind_ != kV6) return *this;
  IpAddr ip = *this;
  if (ip.zone_) release(ip.zone_);
  ip.zone_ = newZone(zone);
  return ip;
}

std::array<uint8_t, 4> IpAddr::As4() const {
  // Accepts the mapped form as well, while V4Uint() returns 0 for it. Anything else gives 0.0.0.0.
  if (kind_ == kV4 || Is4In6()) return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
  return {};
}

// The span points into this object, so it must not outlive it; do not call this on a temporary and
// keep the result.
std::span<const uint8_t> IpAddr::Bytes() const {
  if (kind_ == kV4) return {bytes_.data() + 12, 4};
  if (kind_ == kV6) return {bytes_.data(), 16};
  return {};
}

uint32_t IpAddr::V4Uint() const {
  if (kind_ != kV4) return 0;
  return uint32_t{bytes_[12]} << 24 | uint32_t{bytes_[13]} << 16 | uint32_t{bytes_[14]} << 8 |
         bytes_[15];
}

bool IpAddr::IsLoopback() const {
  IpAddr ip = Unmap();
  if (ip.kind_ == kV4) return ip.bytes_[12] == 127;
  if (ip.kind_ == kV6) {
    static constexpr std::array<uint8_t, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return ip.bytes_ == kOne;
  }
  return false;
}

bool IpAddr::IsUnspecified() const {
  if (kind_ == kV4) return V4Uint() == 0;
  if (kind_ == kV6) return bytes_ == std::array<uint8_t, 16>{};
  return false;
}

bool IpAddr::IsPrivate() const {
  IpAddr ip = Unmap();
  if (ip.kind_ == kV4) {
    const uint8_t* b = ip.bytes_.data() + 12;
    // The mask keeps the upper half of the second byte, so 172.16 to 172.31 match and 172.32 does
    // not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  if (ip.kind_ == kV6) return (ip.bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool IpAddr::IsLinkLocalUnicast() const {
  IpAddr ip = Unmap();
  if (ip.kind_ == kV4) return ip.bytes_[12] == 169 && ip.bytes_[13] == 254;
  // Ten fixed bits: fe80 to febf match, fec0 does not.
  if (ip.kind_ == kV6) return ip.bytes_[0] == 0xfe && (ip.bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool IpAddr::IsLinkLocalMulticast() const {
  IpAddr ip = Unmap();
  if (ip.kind_ == kV4) return ip.bytes_[12] == 224 && ip.bytes_[13] == 0 && ip.bytes_[14] == 0;
  // The low half of the second byte is the scope; the flags in the upper half do not matter.
  if (ip.kind_ == kV6) return ip.bytes_[0] == 0xff && (ip.bytes_[1] & 0x0f) == 0x02;
  return false;
}

bool IpAddr::IsMulticast() const {
  IpAddr ip = Unmap();
  if (ip.kind_ == kV4) return (ip.bytes_[12] & 0xf0) == 0xe0;
  if (ip.kind_ == kV6) return ip.bytes_[0] == 0xff;
  return false;
}

bool IpAddr::IsGlobalUnicast() const {
  IpAddr ip = Unmap();
  if (!ip.IsValid()) return false;
  if (ip.kind_ == kV4 && ip.V4Uint() == 0xffffffffu) return false;
  return !ip.IsUnspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast();
}

IpAddr IpAddr::Next() const {
  if (!IsValid()) return {};
  IpAddr ip = *this;
  int low = kind_ == kV4 ? 12 : 0;
  for (int i = 15; i >= low; --i) {
    if (++ip.bytes_[i] != 0) return ip;
  }
  return {};
}

IpAddr IpAddr::Prev() const {
  if (!IsValid()) return {};
  IpAddr ip = *this;
  int low = kind_ == kV4 ? 12 : 0;
  for (int i = 15; i >= low; --i) {
    if (ip.bytes_[i]-- != 0) return ip;
  }
  return {};
}

void IpAddr::AppendTo(std::string& out) const {
  if (kind_ == kNone) {
    out += "invalid IP";
    return;
  }
  if (kind_ == kV4) {
    appendV4(out, bytes_.data() + 12);
    return;
  }
  if (Is4In6()) {
    out += "::ffff:";
    appendV4(out, bytes_.data() + 12);
  } else {
    // Longest run of at least two zero groups; the first one wins a tie.
    int bestStart = -1, bestLen = 0;
    for (int g = 0; g < 8;) {
      if (bytes_[2 * g] == 0 && bytes_[2 * g + 1] == 0) {
        int start = g;
        while (g < 8 && bytes_[2 * g] == 0 && bytes_[2 * g + 1] == 0) ++g;
        if (g - start > bestLen && g - start >= 2) {
          bestStart = start;
          bestLen = g - start;
        }
      } else {
        ++g;
      }
    }
    for (int g = 0; g < 8; ++g) {
      if (g == bestStart) {
        out += "::";
        // The loop's own ++g takes the last step. In 2001:db8::1 the run starts at group 2 and has
        // five groups, so g goes to 6 and then to 7.
        g += bestLen - 1;
        continue;
      }
      // The group right after the run needs no colon, as "::" has already written it. Without a
      // run the sum is -1 and matches no group.
      if (g != 0 && g != bestStart + bestLen) out.push_back(':');
      appendHex16(out, unsigned{bytes_[2 * g]} << 8 | bytes_[2 * g + 1]);
    }
  }
  if (zone_) {
    out.push_back('%');
    out += zone_->text;
  }
}

std::string IpAddr::String() const {
  std::string out;
  out.reserve(kind_ == kV6 ? 40 : 16);
  AppendTo(out);
  return out;
}

std::strong_ordering IpAddr::operator<=>(const IpAddr& other) const {
  if (auto c = kind_ <=> other.kind_; c != 0) return c;
  int c = std::memcmp(bytes_.data(), other.bytes_.data(), 16);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  // The same block means the same text; different blocks may still hold equal text, so the texts
  // decide.
  if (zone_ == other.zone_) return std::strong_ordering::equal;
  int z = Zone().compare(other.Zone());
  if (z == 0) return std::strong_ordering::equal;
  return z < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
}

size_t IpAddr::Hash() const {
  uint64_t hi, lo;
  std::memcpy(&hi, bytes_.data(), 8);
  std::memcpy(&lo, bytes_.data() + 8, 8);
  // Fold, then the splitmix64 finaliser so that addresses differing only in their last
  // bytes spread over every bit.
  uint64_t h = (hi * 0x9E3779B97F4A7C15ull) ^ lo ^ (uint64_t{kind_} << 56);
  // Hashes the text and not the pointer, so equal addresses with separate zone blocks get the same
  // hash.
  if (zone_) h ^= std::hash<std::string_view>{}(zone_->text) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return static_cast<size_t>(h);
}

std::string AddrPort::String() const {
  std::string out;
  if (!Addr.IsValid()) return "invalid AddrPort";
  out.reserve(48);
  if (Addr.Is4()) {
    Addr.AppendTo(out);
  } else {
    out.push_back('[');
    Addr.AppendTo(out);
    out.push_back(']');
  }
  out.push_back(':');
  appendDec(out, Port);
  return out;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  // Five digits at most keep v below 100000, so it cannot overflow. Leading zeros are allowed:
  // "00080" is 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<AddrPort> AddrPort::Parse(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  auto port = ParsePort(text.substr(colon + 1));
  if (!port || host.empty()) return std::nullopt;
  bool bracketed = false;
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  auto ip = IpAddr::Parse(host);
  if (!ip || ip->Is6() != bracketed) return std::nullopt;
  return AddrPort{*ip, *port};
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IpAddr::Parse(text.substr(0, slash));
  if (!ip || !ip->Zone().empty()) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  // "/0" is fine, "/08" is not.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > ip->BitLen()) return std::nullopt;
  return Prefix{*ip, n};
}

bool Prefix::Contains(const IpAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || !ip.Zone().empty()) return false;
  // An IPv4 prefix therefore never contains the mapped IPv6 form; callers who want that must unmap
  // first.
  if (ip.BitLen() != Addr.BitLen()) return false;
  size_t from = Addr.Is4() ? 12 : 0;
  return bitsEqual(Addr.As16(), ip.As16(), from, Bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  std::array<uint8_t, 16> b = Addr.As16();
  size_t from = Addr.Is4() ? 12 : 0;
  int bits = Bits;
  for (size_t i = from; i < 16; ++i) {
    if (bits >= 8) {
      bits -= 8;
    } else {
      b[i] &= static_cast<uint8_t>(bits == 0 ? 0 : 0xff << (8 - bits));
      bits = 0;
    }
  }
  IpAddr ip = Addr.Is4() ? IpAddr::V4({b[12], b[13], b[14], b[15]}) : IpAddr::V6(b);
  return Prefix{ip, Bits};
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string out = Addr.String();
  out.push_back('/');
  appendDec(out, static_cast<unsigned>(Bits));
  return out;
}

namespace {

Error addrError(std::string_view hostport, const Error& cause) {
  if (hostport.empty()) return Errorf("%w", cause);
  return Errorf("address %s: %w", hostport, cause);
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  size_t i = hostport.rfind(':');
  // An empty text also leaves here, so hostport[0] below always exists.
  if (i == std::string_view::npos) return Fail(addrError(hostport, kErrMissingPort));
  std::string_view host;
  size_t j = 0, k = 0;  // no '[' / ']' may appear from these positions on
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(addrError(hostport, kErrMissingBracket));
    if (end + 1 == hostport.size()) return Fail(addrError(hostport, kErrMissingPort));
    // "[::1]:80:90" has a colon after the bracket but not the last one: too many colons.
    // "[::1]x:80" has none there: missing port.
    if (end + 1 != i) {
      // ']' not followed by the last colon.
      if (hostport[end + 1] == ':') return Fail(addrError(hostport, kErrTooManyColons));
      return Fail(addrError(hostport, kErrMissingPort));
    }
    host = hostport.substr(1, end - 1);
    // Moves the searches below past the opening and the closing bracket just accepted, so only
    // stray ones are found.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos)
      return Fail(addrError(hostport, kErrTooManyColons));
  }
  if (hostport.find('[', j) != std::string_view::npos)
    return Fail(addrError(hostport, kErrUnexpectedOpenBracket));
  if (hostport.find(']', k) != std::string_view::npos)
    return Fail(addrError(hostport, kErrUnexpectedCloseBracket));
  // The port is returned as text and not checked: it may be empty or no number, which ParsePort()
  // would refuse.
  return std::pair<std::string, std::string>{std::string(host),
                                             std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  // A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
  // the one before the port. The host must come without brackets, or it gets a second pair.
  if (host.find(':') != std::string_view::npos) {
    out.push_back('[');
    out += host;
    out += "]:";
  } else {
    out += host;
    out.push_back(':');
  }
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  char buf[8];
  int n = 0;
  unsigned v = port;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  std::string p;
  while (n) p.push_back(buf[--n]);
  return JoinHostPort(host, p);
}

}  // namespace korvel
