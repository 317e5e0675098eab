#pragma once
// The stream sniffers as pure functions over the first bytes a client sent: the server name
// of a TLS client hello and the Host header of an HTTP/1 request. No sockets, no state;
// safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvel::sniffer {

enum class Type : uint8_t { TLS = 0, HTTP = 1, QUIC = 2 };
inline constexpr Type kAllTypes[] = {Type::TLS, Type::HTTP, Type::QUIC};

// "TLS", "HTTP", "QUIC"; any other value "Unknown".
std::string_view Text(Type t);
// "tls", "http", "quic": the protocol a sniffer reads.
std::string_view Protocol(Type t);

inline const Error kErrNoClue{"not enough information for making a decision"};
inline const Error kErrNotTLS{"not TLS header"};
inline const Error kErrNotClientHello{"not client hello"};
inline const Error kErrNotHTTPMethod{"not an HTTP method"};
inline const Error kErrHostIsIP{"host is ip"};
inline const Error kErrAllSniffersFailed{"all sniffer failed"};

using Bytes = std::span<const uint8_t>;

inline Bytes AsBytes(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The server name of a TLS record holding a client hello. With fewer bytes than the record
// needs, the error wraps kErrNoClue and *need (when given) is the record's full size.
Result<std::string> SniffTLS(Bytes data, size_t* need = nullptr);

// The server name of a client hello handshake message (type, 24-bit length, body), as the
// TLS record or the QUIC CRYPTO stream carries it.
Result<std::string> ReadClientHello(Bytes msg);

// The host of an HTTP/1 request's Host header, lower-cased and without port.
Result<std::string> SniffHTTP(Bytes data);

// A syntactically valid domain name: dot-separated labels of letters, digits, '-' and '_'
// (no label empty, longer than 63 bytes or starting or ending with '-'), at most 253 bytes,
// not all digits.
bool IsDomainName(std::string_view s);

}  // namespace korvel::sniffer
