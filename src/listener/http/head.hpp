#pragma once
// Pure helpers over the texts of an HTTP proxy request head: credentials, connection
// tokens, host and port handling. No sockets and no HTTP library types, so the proxy server,
// the unit tests and the fuzz target share them. Header editing on a parsed request lives in
// head_fields.hpp (it needs the HTTP library and is included only by sources).

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvel::listener::http {

inline const Error kErrInvalidLogin{"invalid login"};

// The credential after a case-insensitive "Basic " prefix; empty when the value is shorter
// than 6 bytes or uses another scheme.
std::string_view BasicCredential(std::string_view proxyAuthorization);

struct Login {
  std::string User;
  std::string Pass;
};
// Standard base64 of "user:password", split at the first colon. kErrInvalidLogin when the
// text does not decode or has no colon.
Result<Login> DecodeBasic(std::string_view credential);

// Standard base64 decoding with padding; nullopt on any invalid input.
std::optional<std::string> Base64Decode(std::string_view in);
std::string Base64Encode(std::string_view in);

// True when the comma-separated header value holds the token (trimmed, any case).
bool HasToken(std::string_view value, std::string_view token);

// "keep-alive" after lower-casing and trimming the Proxy-Connection value.
bool WantsKeepAlive(std::string_view proxyConnection);

// Drops a ":80" port from a host text; an IPv6 literal (not IPv4-mapped) keeps its brackets.
std::string StripPort80(std::string_view host);

// The destination of a CONNECT request or of a forwarded request's host: host with trailing
// dots trimmed and the port ("80" when absent). nullopt when the port is invalid.
struct Target {
  std::string Host;
  uint16_t Port = 80;
  // "host:port", IPv6 in brackets.
  std::string String() const;
};
std::optional<Target> ParseTarget(std::string_view authority, uint16_t defaultPort = 80);

// Parts of an absolute-form request target ("http://host[:port]/path?q").
struct AbsoluteURI {
  std::string Scheme;     // lower-cased
  std::string Authority;  // "host[:port]" as written (no user info)
  std::string Path;       // origin-form, at least "/"
};
// nullopt when the text has no scheme or no host (origin-form requests).
std::optional<AbsoluteURI> ParseAbsoluteURI(std::string_view target);

std::string_view Trim(std::string_view s);
bool EqualsFold(std::string_view a, std::string_view b);

}  // namespace korvel::listener::http
