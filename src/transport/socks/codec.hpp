#pragma once
// SOCKS4, SOCKS4a and SOCKS5 wire formats as pure functions over bytes (no sockets), shared by
// the SOCKS inbound (server, mixed listener, UDP relay), the socks5 outbound and the fuzz
// targets.
//
// The incremental parsers take everything received so far and answer one of three things:
// an error (the input can never become valid), std::nullopt (need more bytes) or the parsed
// value with the number of bytes it used. A server reads more and calls again on nullopt.

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvel::transport::socks {

using Bytes = std::span<const uint8_t>;

// Reply codes of the SOCKS5 standard used as errors; the text is "SOCKS error: <code>".
inline const Error kErrCommandNotSupported{"SOCKS error: 7"};
inline const Error kErrAddressNotSupported{"SOCKS error: 8"};
inline const Error kErrAuthFailed{"auth failed"};
inline const Error kErrVersionMismatched{"version code mismatched"};
inline const Error kErrSocks4CommandNotSupported{"command not supported"};
inline const Error kErrDataTooLong{"readUntilNull: data too long"};
inline const Error kErrSocks4Rejected{
    "request rejected because the client program and identd report different user-ids"};
inline const Error kErrShortPacket{"insufficient length of packet"};
inline const Error kErrReservedNotZero{"reserved fields should be zero"};
inline const Error kErrFragmented{"discarding fragmented payload"};
inline const Error kErrBadUDPHeader{"failed to read UDP header"};
inline const Error kErrAddressInvalid{"address is invalid"};

enum AddrType : uint8_t { kAtypIPv4 = 1, kAtypDomainName = 3, kAtypIPv6 = 4 };
enum Command : uint8_t { kCmdConnect = 1, kCmdBind = 2, kCmdUDPAssociate = 3 };
enum Method : uint8_t { kMethodNoAuth = 0x00, kMethodUserPass = 0x02 };

inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// A SOCKS address in wire form: type byte, address, 2-byte big-endian port. Held inline
// (no allocation). A default-constructed Addr is empty and means "no address".
class Addr {
 public:
  Addr() = default;
  // Copies an already validated wire form (the parsers produce these).
  static Addr FromWire(Bytes wire);
  static Addr FromIP(const boost::asio::ip::address& ip, uint16_t port);
  // nullopt when the name is 256 bytes or longer.
  static std::optional<Addr> FromDomain(std::string_view name, uint16_t port);

  bool Empty() const { return len_ == 0; }
  AddrType Type() const { return static_cast<AddrType>(buf_[0]); }
  Bytes Wire() const { return {buf_.data(), len_}; }
  uint16_t Port() const;
  // IPv4 or IPv6 for types 1 and 4 (IPv4-mapped IPv6 unmapped); nullopt for names.
  std::optional<boost::asio::ip::address> IP() const;
  // The name for type 3, the address text otherwise (IPv6 without brackets).
  std::string Host() const;
  // "host:port", IPv6 in brackets.
  std::string String() const;

  bool operator==(const Addr& o) const {
    return Wire().size() == o.Wire().size() &&
           std::equal(Wire().begin(), Wire().end(), o.Wire().begin());
  }

 private:
  std::array<uint8_t, kMaxAddrLen> buf_{};
  uint16_t len_ = 0;
};

template <typename T>
struct Parsed {
  T Value;
  size_t Consumed = 0;
};
template <typename T>
using Incremental = Result<std::optional<Parsed<T>>>;

// A SOCKS address at the front of b. Unknown type: kErrAddressNotSupported.
Incremental<Addr> ReadAddr(Bytes b);

// "host:port" text (IPv6 in brackets) to wire form: IPv4 and IPv4-mapped literals give type 1,
// other IP literals type 4, anything else type 3. nullopt for names of 256 bytes or more and
// for a missing or unparsable port.
std::optional<Addr> ParseAddr(std::string_view hostport);
// Host and port given apart (same rules).
std::optional<Addr> ParseHostPort(std::string_view host, uint16_t port);
// Splits "host:port" (IPv6 in brackets); nullopt when there is no valid port.
struct HostPort {
  std::string Host;
  uint16_t Port = 0;
};
std::optional<HostPort> SplitHostPort(std::string_view hostport);

// ---- SOCKS5 ----

struct Greeting {
  uint8_t Version = 0;
  std::vector<uint8_t> Methods;
};
// Version byte, method count, methods.
Incremental<Greeting> ParseGreeting(Bytes b);

// RFC 1929 sub-negotiation. Valid is false when a length byte is zero (the request is then
// refused with "auth failed"; User holds what was read).
struct UserPass {
  std::string User;
  std::string Pass;
  bool Valid = false;
};
Incremental<UserPass> ParseUserPass(Bytes b);

struct Request {
  uint8_t Cmd = 0;
  Addr Dst;
};
// Version, command, reserved, destination address. Unknown address type:
// kErrAddressNotSupported.
Incremental<Request> ParseRequest(Bytes b);

// 0x05 rep 0x00 bound-address.
std::vector<uint8_t> EncodeReply(uint8_t rep, const Addr& bound);

// A server's reply as a client reads it: version, reply code, reserved, bound address.
struct Reply {
  uint8_t Version = 0;
  uint8_t Rep = 0;
  Addr Bound;
};
Incremental<Reply> ParseReply(Bytes b);
// How many bytes the reply starting with these 5 takes (0: unknown address type).
size_t ReplyLength(const uint8_t head[5]);

// ---- SOCKS4 / SOCKS4a ----

struct Socks4Request {
  uint8_t Cmd = 0;
  uint16_t Port = 0;
  std::array<uint8_t, 4> IPv4{};
  std::string UserID;
  std::string Host;  // SOCKS4a name; empty for plain SOCKS4
  bool Is4a = false;
  // "host:port" of the destination.
  std::string Target() const;
};
// Fails with kErrVersionMismatched, kErrSocks4CommandNotSupported or kErrDataTooLong (user id
// or host name longer than 256 bytes without its terminating zero).
Incremental<Socks4Request> ParseSocks4Request(Bytes b);

inline constexpr uint8_t kSocks4Granted = 90;
inline constexpr uint8_t kSocks4Rejected = 93;
// 0x00 code port ip (port and address exactly as received).
std::array<uint8_t, 8> EncodeSocks4Reply(uint8_t code, const Socks4Request& req);

// ---- UDP ASSOCIATE datagrams ----

struct UDPDatagram {
  Addr Dst;
  Bytes Payload;  // a view into the decoded buffer
};
// Errors: kErrShortPacket, kErrReservedNotZero, kErrFragmented, kErrBadUDPHeader.
Result<UDPDatagram> DecodeUDPPacket(Bytes b);
// 0x00 0x00 0x00, address, payload.
std::vector<uint8_t> EncodeUDPPacket(const Addr& addr, Bytes payload);
// Writes the 3 + address header into out (at least 3 + kMaxAddrLen bytes); returns its size.
size_t EncodeUDPHeader(const Addr& addr, std::span<uint8_t> out);

}  // namespace korvel::transport::socks

// The SOCKS listeners name these as their own.
namespace korvel::listener::socks {
using namespace korvel::transport::socks;
}  // namespace korvel::listener::socks
