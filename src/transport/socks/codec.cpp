/*
 * Reads and writes SOCKS4, SOCKS4a and SOCKS5 messages held in memory. The SOCKS5 request, reply
 * and UDP parsers share ReadAddr, which finds the length of an address from its first bytes and
 * copies it into an Addr; SOCKS4 has its own fixed layout and zero-terminated strings. The
 * incremental parsers keep no state between calls, so a caller passes the message from its first
 * byte each time until a value or an error comes back. Text addresses go through SplitHostPort and
 * ParseHostPort to the same Addr form.
 */
#include "transport/socks/codec.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace korvel::transport::socks {

namespace ip = boost::asio::ip;

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Total wire length of the address starting at b[0], or 0 when more bytes are needed to know.
Result<size_t> addrLength(Bytes b) {
  if (b.empty()) return 0;
  switch (b[0]) {
    case kAtypIPv4:
      return 1 + 4 + 2;
    case kAtypIPv6:
      return 1 + 16 + 2;
    case kAtypDomainName:
      if (b.size() < 2) return 0;
      // Type, length byte, name and port: an 11-byte name takes 1 + 1 + 11 + 2 = 15 bytes.
      return 1 + 1 + size_t{b[1]} + 2;
    default:
      return Fail(kErrAddressNotSupported);
  }
}

// Reads bytes up to a zero byte starting at off. nullopt: need more; error: too long.
Result<std::optional<std::pair<std::string, size_t>>> untilNull(Bytes b, size_t off) {
  constexpr size_t kLimit = 256;
  // The zero is looked for before the limit is tested, so 256 bytes followed by a zero pass, while
  // a nonzero 257th byte fails. The second value returned is the index in b just after the zero,
  // not relative to off.
  for (size_t i = off; i < b.size(); ++i) {
    if (b[i] == 0) {
      return std::make_optional(std::make_pair(
          std::string(reinterpret_cast<const char*>(b.data() + off), i - off), i + 1));
    }
    if (i - off >= kLimit) return Fail(kErrDataTooLong);
  }
  if (b.size() - off > kLimit) return Fail(kErrDataTooLong);
  return std::nullopt;
}

}  // namespace

Addr Addr::FromWire(Bytes wire) {
  Addr a;
  a.len_ = static_cast<uint16_t>(std::min(wire.size(), kMaxAddrLen));
  std::memcpy(a.buf_.data(), wire.data(), a.len_);
  return a;
}

Addr Addr::FromIP(const ip::address& addr, uint16_t port) {
  Addr a;
  size_t n = 0;
  if (addr.is_v4() || (addr.is_v6() && addr.to_v6().is_v4_mapped())) {
    ip::address_v4 v4 =
        addr.is_v4() ? addr.to_v4() : ip::make_address_v4(ip::v4_mapped, addr.to_v6());
    a.buf_[n++] = kAtypIPv4;
    auto bytes = v4.to_bytes();
    std::memcpy(&a.buf_[n], bytes.data(), 4);
    n += 4;
  } else {
    a.buf_[n++] = kAtypIPv6;
    auto bytes = addr.to_v6().to_bytes();
    std::memcpy(&a.buf_[n], bytes.data(), 16);
    n += 16;
  }
  // High byte first: port 443 becomes 0x01 0xbb.
  a.buf_[n++] = static_cast<uint8_t>(port >> 8);
  a.buf_[n++] = static_cast<uint8_t>(port);
  a.len_ = static_cast<uint16_t>(n);
  return a;
}

std::optional<Addr> Addr::FromDomain(std::string_view name, uint16_t port) {
  // The length has to fit in one byte. An empty name is accepted.
  if (name.size() > 255) return std::nullopt;
  Addr a;
  size_t n = 0;
  a.buf_[n++] = kAtypDomainName;
  a.buf_[n++] = static_cast<uint8_t>(name.size());
  std::memcpy(&a.buf_[n], name.data(), name.size());
  n += name.size();
  a.buf_[n++] = static_cast<uint8_t>(port >> 8);
  a.buf_[n++] = static_cast<uint8_t>(port);
  a.len_ = static_cast<uint16_t>(n);
  return a;
}

uint16_t Addr::Port() const {
  if (len_ < 3) return 0;
  // The port is the last two bytes whatever the address type.
  return be16(&buf_[len_ - 2]);
}

std::optional<ip::address> Addr::IP() const {
  if (Empty()) return std::nullopt;
  if (Type() == kAtypIPv4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &buf_[1], 4);
    return ip::address(ip::address_v4(b));
  }
  if (Type() == kAtypIPv6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &buf_[1], 16);
    ip::address_v6 v6(b);
    // FromWire keeps bytes as received, so a mapped address can still be stored as type 4 and is
    // unmapped here.
    if (v6.is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, v6));
    return ip::address(v6);
  }
  return std::nullopt;
}

std::string Addr::Host() const {
  if (Empty()) return {};
  if (Type() == kAtypDomainName) {
    return std::string(reinterpret_cast<const char*>(&buf_[2]), buf_[1]);
  }
  auto addr = IP();
  return addr ? addr->to_string() : std::string();
}

std::string Addr::String() const {
  if (Empty()) return {};
  std::string host = Host();
  std::string port = std::to_string(Port());
  // Any host with a colon is bracketed (an IPv6 address, or a domain a client sent with one),
  // so the text always splits back into the same host and port.
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

Incremental<Addr> ReadAddr(Bytes b) {
  auto len = addrLength(b);
  if (!len) return Fail(len.error());
  // 0 can stand for an unknown length because the shortest real address, an empty name, takes 4
  // bytes. An IPv4 address with 6 of its 7 bytes received also ends here.
  if (*len == 0 || b.size() < *len) return std::nullopt;
  return Parsed<Addr>{Addr::FromWire(b.first(*len)), *len};
}

std::optional<HostPort> SplitHostPort(std::string_view hp) {
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    // For "[::1]:443" close is 4 and the colon is at 5, so the host is "::1" and the port text
    // starts at 6.
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') {
      return std::nullopt;
    }
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // unbracketed IPv6
    port = hp.substr(colon + 1);
  }
  // Brackets belong only around the host (as net.SplitHostPort-style parsers require).
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  // Five digits at most keep the value far from overflowing; leading zeros such as "00080" pass.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end pointer must match as well, or "80x" would be read as 80.
  if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

std::optional<Addr> ParseHostPort(std::string_view host, uint16_t port) {
  boost::system::error_code ec;
  // The error_code overload does not throw; text that is no IP literal becomes a domain address
  // and is not resolved here.
  ip::address addr = ip::make_address(std::string(host), ec);
  if (!ec) return Addr::FromIP(addr, port);
  return Addr::FromDomain(host, port);
}

std::optional<Addr> ParseAddr(std::string_view hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return std::nullopt;
  return ParseHostPort(hp->Host, hp->Port);
}

Incremental<Greeting> ParseGreeting(Bytes b) {
  if (b.size() < 2) return std::nullopt;
  // 05 02 00 02 needs 2 + 2 = 4 bytes. A count of zero gives an empty method list, and the version
  // is passed on unchecked.
  size_t need = 2 + size_t{b[1]};
  if (b.size() < need) return std::nullopt;
  Greeting g;
  g.Version = b[0];
  g.Methods.assign(b.begin() + 2, b.begin() + need);
  return Parsed<Greeting>{std::move(g), need};
}

Incremental<UserPass> ParseUserPass(Bytes b) {
  // version, ulen, user, plen, pass
  if (b.size() < 2) return std::nullopt;
  UserPass up;
  size_t ulen = b[1];
  // Answered at once with Valid still false, without waiting for a password.
  if (ulen == 0) return Parsed<UserPass>{std::move(up), 2};
  if (b.size() < 2 + ulen + 1) return std::nullopt;
  up.User.assign(reinterpret_cast<const char*>(b.data() + 2), ulen);
  size_t plen = b[2 + ulen];
  if (plen == 0) return Parsed<UserPass>{std::move(up), 3 + ulen};
  // User "ab" with password "xyz" takes 3 + 2 + 3 = 8 bytes.
  size_t need = 3 + ulen + plen;
  if (b.size() < need) return std::nullopt;
  up.Pass.assign(reinterpret_cast<const char*>(b.data() + 3 + ulen), plen);
  up.Valid = true;
  return Parsed<UserPass>{std::move(up), need};
}

Incremental<Request> ParseRequest(Bytes b) {
  if (b.size() < 4) return std::nullopt;
  // The address follows version, command and reserved byte; the first and third are not checked
  // here.
  auto addr = ReadAddr(b.subspan(3));
  if (!addr) return Fail(addr.error());
  if (!*addr) return std::nullopt;
  Request r;
  r.Cmd = b[1];
  r.Dst = (*addr)->Value;
  return Parsed<Request>{r, 3 + (*addr)->Consumed};
}

Incremental<Reply> ParseReply(Bytes b) {
  if (b.size() < 5) return std::nullopt;
  auto addr = ReadAddr(b.subspan(3));
  if (!addr) return Fail(addr.error());
  if (!*addr) return std::nullopt;
  return Parsed<Reply>{Reply{b[0], b[1], (*addr)->Value}, 3 + (*addr)->Consumed};
}

size_t ReplyLength(const uint8_t head[5]) {
  switch (head[3]) {
    case kAtypIPv4: return 3 + 1 + 4 + 2;
    case kAtypIPv6: return 3 + 1 + 16 + 2;
    // Only names use the fifth byte, their length: a 9-byte name gives 3 + 1 + 1 + 9 + 2 = 16.
    case kAtypDomainName: return 3 + 1 + 1 + head[4] + 2;
    default: return 0;
  }
}

std::vector<uint8_t> EncodeReply(uint8_t rep, const Addr& bound) {
  std::vector<uint8_t> out{0x05, rep, 0x00};
  // An empty Addr adds no bytes, so bound must hold an address for the reply to be complete.
  auto wire = bound.Wire();
  out.insert(out.end(), wire.begin(), wire.end());
  return out;
}

std::string Socks4Request::Target() const {
  if (Is4a) return Host + ":" + std::to_string(Port);
  return ip::address_v4(IPv4).to_string() + ":" + std::to_string(Port);
}

Incremental<Socks4Request> ParseSocks4Request(Bytes b) {
  // The fixed part is version, command, port and IPv4 address; even a wrong version is reported
  // only once all 8 bytes are in.
  if (b.size() < 8) return std::nullopt;
  if (b[0] != 0x04) return Fail(kErrVersionMismatched);
  if (b[1] != kCmdConnect) return Fail(kErrSocks4CommandNotSupported);
  Socks4Request r;
  r.Cmd = b[1];
  r.Port = be16(&b[2]);
  std::memcpy(r.IPv4.data(), &b[4], 4);
  auto user = untilNull(b, 8);
  if (!user) return Fail(user.error());
  if (!*user) return std::nullopt;
  r.UserID = std::move((*user)->first);
  // An index into b, so it serves both as the start of the host name and as the number of bytes
  // consumed.
  size_t used = (*user)->second;
  // 0.0.0.x with x != 0 announces a host name after the user id.
  if (r.IPv4[0] == 0 && r.IPv4[1] == 0 && r.IPv4[2] == 0 && r.IPv4[3] != 0) {
    auto host = untilNull(b, used);
    if (!host) return Fail(host.error());
    if (!*host) return std::nullopt;
    r.Host = std::move((*host)->first);
    r.Is4a = true;
    used = (*host)->second;
  }
  return Parsed<Socks4Request>{std::move(r), used};
}

std::array<uint8_t, 8> EncodeSocks4Reply(uint8_t code, const Socks4Request& req) {
  return {0x00,
          code,
          static_cast<uint8_t>(req.Port >> 8),
          static_cast<uint8_t>(req.Port),
          req.IPv4[0],
          req.IPv4[1],
          req.IPv4[2],
          req.IPv4[3]};
}

Result<UDPDatagram> DecodeUDPPacket(Bytes b) {
  // Three header bytes, the address type and one more, so a name's length byte is present.
  if (b.size() < 5) return Fail(kErrShortPacket);
  if (b[0] != 0 || b[1] != 0) return Fail(kErrReservedNotZero);
  if (b[2] != 0) return Fail(kErrFragmented);
  auto addr = ReadAddr(b.subspan(3));
  // A datagram gets no further bytes, so an incomplete address is an error here and not a request
  // for more.
  if (!addr || !*addr) return Fail(kErrBadUDPHeader);
  size_t hdr = 3 + (*addr)->Consumed;
  // Payload points into b, which must outlive the result; it is empty when nothing follows the
  // address.
  return UDPDatagram{(*addr)->Value, b.subspan(hdr)};
}

size_t EncodeUDPHeader(const Addr& addr, std::span<uint8_t> out) {
  auto wire = addr.Wire();
  out[0] = out[1] = out[2] = 0;
  std::memcpy(out.data() + 3, wire.data(), wire.size());
  return 3 + wire.size();
}

std::vector<uint8_t> EncodeUDPPacket(const Addr& addr, Bytes payload) {
  std::vector<uint8_t> out(3 + addr.Wire().size() + payload.size());
  size_t hdr = EncodeUDPHeader(addr, out);
  // An empty span may have a null pointer, which memcpy does not allow even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + hdr, payload.data(), payload.size());
  return out;
}

}  // namespace korvel::transport::socks
