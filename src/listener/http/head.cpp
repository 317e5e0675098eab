/*
 * Parses and writes the small pieces of text an HTTP proxy handles: Basic credentials,
 * comma-separated header values, host and port pairs, and absolute request URIs. The functions
 * keep no state between calls. Malformed input is reported through an empty optional or an error,
 * except in StripPort80(), which returns it unchanged. Credentials go through BasicCredential(),
 * then DecodeBasic(), which relies on Base64Decode(). StripPort80() and ParseTarget() share
 * splitAuthority(), so they agree on where a host ends and its port begins.
 */
#include "listener/http/head.hpp"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>

namespace korvel::listener::http {

namespace {

// The cast matters: std::tolower is undefined for negative values, which a plain char above 127
// may have.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its 6-bit value, or -1 outside the alphabet. '=' is also -1, so the decoder
// must handle padding before the lookup.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kB64.size(); ++i) t[static_cast<unsigned char>(kB64[i])] = int8_t(i);
  return t;
}
constexpr auto kB64Decode = makeDecodeTable();

}  // namespace

// Strips spaces and tabs only. The result points into the caller's text and is valid no longer
// than that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The scheme matches in any case: "basic abc" gives "abc". An empty result means either another
// scheme or nothing after the prefix.
std::string_view BasicCredential(std::string_view v) {
  constexpr std::string_view kPrefix = "Basic ";
  if (v.size() < kPrefix.size() || !EqualsFold(v.substr(0, kPrefix.size()), kPrefix)) return {};
  return v.substr(kPrefix.size());
}

// Strict decoding: the length must be a multiple of four, and line breaks or spaces are refused.
// "TWE=" has the values 19, 22, 4 and 0, which pack into 24 bits and give the bytes 77 and 97,
// "Ma"; the padding drops the third. Empty input decodes to an empty string.
std::optional<std::string> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and only at the end.
        if (i + 4 != in.size() || j < 2) return std::nullopt;
        ++pad;
        v[j] = 0;
        continue;
      }
      // A character after padding is refused, as in "TQ=x".
      if (pad) return std::nullopt;
      v[j] = kB64Decode[static_cast<unsigned char>(c)];
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<char>(n));
  }
  return out;
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes need 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts, a negative char would be sign-extended and spoil the bits of its
    // neighbours.
    uint32_t n = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    out += kB64[n >> 18 & 63];
    out += kB64[n >> 12 & 63];
    out += kB64[n >> 6 & 63];
    out += kB64[n & 63];
  }
  // One byte left fills two characters, the second padded with zero bits: "M" becomes "TQ==". Two
  // bytes left fill three: "Ma" becomes "TWE=".
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kB64[n >> 18 & 63];
    out += kB64[n >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
    out += kB64[n >> 18 & 63];
    out += kB64[n >> 12 & 63];
    out += kB64[n >> 6 & 63];
    out += '=';
  }
  return out;
}

Result<Login> DecodeBasic(std::string_view credential) {
  auto plain = Base64Decode(credential);
  if (!plain) return Fail(kErrInvalidLogin);
  // Splits at the first colon, so only the second part may contain colons: "bob:a:b" gives "bob"
  // and "a:b". Either part may be empty.
  size_t colon = plain->find(':');
  if (colon == std::string::npos) return Fail(kErrInvalidLogin);
  return Login{plain->substr(0, colon), plain->substr(colon + 1)};
}

// Compares whole items: "keep-alive, Upgrade" has the token "upgrade", but "upgrades" does not.
bool HasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    if (EqualsFold(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool WantsKeepAlive(std::string_view proxyConnection) {
  return EqualsFold(Trim(proxyConnection), "keep-alive");
}

namespace {

// The views point into the text that was split. hasPort tells "host:" from "host", as port is
// empty in both.
struct SplitHost {
  std::string_view host;  // without brackets
  std::string_view port;  // may be empty
  bool hasPort = false;
  bool bracketed = false;
};

std::optional<SplitHost> splitAuthority(std::string_view a) {
  SplitHost s;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    s.host = a.substr(1, close - 1);
    s.bracketed = true;
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      s.hasPort = true;
      s.port = rest.substr(1);
    }
    return s;
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) {
    s.host = a;
    return s;
  }
  // First and last colon differ, so there are several, and the port could not be told from the
  // address.
  if (a.find(':') != colon) return std::nullopt;  // bare IPv6 without brackets
  s.host = a.substr(0, colon);
  s.port = a.substr(colon + 1);
  s.hasPort = true;
  return s;
}

bool isPlainIPv6(std::string_view host) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_v6() && !addr.to_v6().is_v4_mapped();
}

}  // namespace

// "example.com:80" becomes "example.com" and "[::1]:80" becomes "[::1]". The port is compared as
// text, so ":8080" and ":080" stay.
std::string StripPort80(std::string_view host) {
  auto s = splitAuthority(host);
  if (!s || !s->hasPort || s->port != "80") return std::string(host);
  if (isPlainIPv6(s->host) || s->bracketed) return "[" + std::string(s->host) + "]";
  return std::string(s->host);
}

// A colon in Host marks an IPv6 literal, which ParseTarget() stores without brackets; they are put
// back here, as in "[::1]:443".
std::string Target::String() const {
  if (Host.find(':') != std::string::npos) return "[" + Host + "]:" + std::to_string(Port);
  return Host + ":" + std::to_string(Port);
}

std::optional<Target> ParseTarget(std::string_view authority, uint16_t defaultPort) {
  auto s = splitAuthority(authority);
  if (!s) return std::nullopt;
  Target t;
  std::string_view host = s->host;
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  t.Host = std::string(host);
  t.Port = defaultPort;
  if (s->hasPort) {
    // "host:" is refused; it does not fall back to the default port. Five digits suffice for 65535
    // and cannot overflow v.
    if (s->port.empty() || s->port.size() > 5) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s->port.data(), s->port.data() + s->port.size(), v);
    // Checking p refuses trailing text such as "80x", which from_chars would otherwise accept as
    // 80.
    if (ec != std::errc() || p != s->port.data() + s->port.size() || v == 0 || v > 65535) {
      return std::nullopt;
    }
    t.Port = static_cast<uint16_t>(v);
  }
  return t;
}

std::optional<AbsoluteURI> ParseAbsoluteURI(std::string_view target) {
  size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  AbsoluteURI u;
  for (char c : target.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    u.Scheme += lower(c);
  }
  std::string_view rest = target.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Cuts at the last '@', so user information that itself contains one is removed whole.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  u.Authority = std::string(authority);
  if (end == std::string_view::npos) {
    u.Path = "/";
  } else {
    std::string_view path = rest.substr(end);
    if (size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    // The path can be empty here when only a fragment followed the authority; it then becomes "/".
    u.Path = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  }
  return u;
}

}  // namespace korvel::listener::http
