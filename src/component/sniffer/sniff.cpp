/*
 * Reads a server name out of the first bytes of a connection, without keeping anything between
 * calls. SniffTLS removes the record header and hands the message to ReadClientHello, which walks
 * the fields up to the server_name extension and leaves its body to serverName. SniffHTTP scans
 * header lines for Host and passes the value through hostOnly, which refuses IP addresses. Errors
 * steer the caller: kErrNoClue mostly stands for input that is still too short, the others for
 * input that does not fit. IsDomainName is a separate syntax check that the readers here do not
 * call.
 */
#include "component/sniffer/sniff.hpp"

#include <strings.h>

#include "common/addr.hpp"
#include "common/format.hpp"

namespace korvel::sniffer {

std::string_view Text(Type t) {
  switch (t) {
    case Type::TLS: return "TLS";
    case Type::HTTP: return "HTTP";
    case Type::QUIC: return "QUIC";
  }
  return "Unknown";
}

std::string_view Protocol(Type t) {
  switch (t) {
    case Type::TLS: return "tls";
    case Type::HTTP: return "http";
    case Type::QUIC: return "quic";
  }
  return "unknown";
}

namespace {

// The caller must have checked that two bytes are there.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// The host_name entry of a server_name extension body.
Result<std::string> serverName(Bytes d) {
  if (d.size() < 2) return Fail(kErrNotClientHello);
  size_t listLen = be16(d.data());
  d = d.subspan(2);
  if (d.size() != listLen) return Fail(kErrNotClientHello);
  while (!d.empty()) {
    if (d.size() < 3) return Fail(kErrNotClientHello);
    uint8_t nameType = d[0];
    size_t nameLen = be16(d.data() + 1);
    d = d.subspan(3);
    if (d.size() < nameLen) return Fail(kErrNotClientHello);
    if (nameType == 0) {
      std::string_view name(reinterpret_cast<const char*>(d.data()), nameLen);
      // A server name never carries the root's trailing dot.
      if (name.empty() || name.back() == '.') return Fail(kErrNotClientHello);
      return std::string(name);
    }
    d = d.subspan(nameLen);
  }
  // A well-formed list without a host_name entry gives the same error as a hello without the
  // extension.
  return Fail(kErrNotTLS);
}

}  // namespace

Result<std::string> ReadClientHello(Bytes msg) {
  // type (1), length (3), version (2), random (32), session id length at 38.
  if (msg.size() < 42) return Fail(kErrNoClue);
  if (msg[0] != 1) return Fail(kErrNotClientHello);
  size_t sid = msg[38];
  // A session id has at most 32 bytes; a longer one is answered with kErrNoClue, just like a
  // message that ends too early.
  if (sid > 32 || msg.size() < 39 + sid) return Fail(kErrNoClue);
  Bytes d = msg.subspan(39 + sid);
  if (d.size() < 2) return Fail(kErrNoClue);
  size_t suites = be16(d.data());
  // Each suite takes two bytes. Testing this before the size check rejects an odd length at once,
  // even when the list itself is still cut.
  if (suites % 2 == 1) return Fail(kErrNotClientHello);
  if (d.size() < 2 + suites) return Fail(kErrNoClue);
  d = d.subspan(2 + suites);
  if (d.empty()) return Fail(kErrNoClue);
  size_t compression = d[0];
  if (d.size() < 1 + compression) return Fail(kErrNoClue);
  d = d.subspan(1 + compression);
  if (d.size() < 2) return Fail(kErrNotClientHello);
  size_t extLen = be16(d.data());
  d = d.subspan(2);
  // The extensions have to end exactly where the message ends, so both a shortfall and trailing
  // bytes are refused.
  if (extLen != d.size()) return Fail(kErrNotClientHello);
  while (!d.empty()) {
    if (d.size() < 4) return Fail(kErrNotClientHello);
    uint32_t type = be16(d.data());
    size_t len = be16(d.data() + 2);
    d = d.subspan(4);
    if (d.size() < len) return Fail(kErrNotClientHello);
    if (type == 0) return serverName(d.first(len));
    d = d.subspan(len);
  }
  return Fail(kErrNotTLS);
}

Result<std::string> SniffTLS(Bytes data, size_t* need) {
  if (data.size() < 5) return Fail(kErrNoClue);
  // 22 is the handshake record type and 3 the major version; the minor version byte is not looked
  // at.
  if (data[0] != 22 || data[1] != 3) return Fail(kErrNotTLS);
  size_t len = be16(data.data() + 3);
  if (data.size() < len + 5) {
    // A length field of 512 gives 517. With fewer than five bytes the length is unknown and *need
    // stays as the caller set it.
    if (need) *need = len + 5;
    return Fail(Errorf("%w, need at least length: %d", kErrNoClue, len + 5));
  }
  return ReadClientHello(data.subspan(5, len));
}

namespace {

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool maybeAddress(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == ':' ||
              c == '[' || c == ']' || c == '%';
    if (!ok) return s.find(':') != std::string_view::npos;  // an IPv6 zone may hold any text
  }
  return true;
}

Result<std::string> hostOnly(std::string host) {
  std::string_view bare = host;
  // Brackets are dropped only for the address test; a host that passes is returned as it came.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  // Most names have a letter an address cannot have: the parse is left to the others.
  if (maybeAddress(bare) && IpAddr::Parse(bare)) return Fail(kErrHostIsIP);
  if (host.empty()) return Fail(kErrNoClue);
  return host;
}

}  // namespace

Result<std::string> SniffHTTP(Bytes data) {
  static constexpr std::string_view kMethods[] = {"get",     "post",    "head",  "put",  "delete",
                                                  "options", "connect", "patch", "trace"};
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  bool method = false;
  for (auto m : kMethods) {
    // The order of the list matters: text shorter than the method being tried ends the search with
    // kErrNoClue. Input that matches nothing is therefore refused as non-HTTP only from seven
    // bytes on, the length of "options".
    if (text.size() < m.size()) return Fail(kErrNoClue);
    if (strncasecmp(text.data(), m.data(), m.size()) == 0) {
      method = true;
      break;
    }
  }
  if (!method) return Fail(kErrNotHTTPMethod);
  size_t eol = text.find('\n');
  while (eol != std::string_view::npos) {
    size_t start = eol + 1;
    eol = text.find('\n', start);
    std::string_view line =
        text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The blank line ends the head: what follows is the body.
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The colon at index 4 guarantees the four bytes that the comparison reads.
    if (colon != 4 || strncasecmp(line.data(), "host", 4) != 0) continue;
    std::string_view value = trimSpace(line.substr(colon + 1));
    // The common forms need no splitter: "name" and "name:port".
    size_t first = value.find(':');
    // Without a colon, first is npos and first + 1 wraps to 0; the second search finds nothing
    // either, and substr(0, npos) keeps the whole value.
    if (value.empty() || (value[0] != '[' && value.find(':', first + 1) == std::string_view::npos)) {
      return hostOnly(lower(value.substr(0, first)));
    }
    // Left over are bracketed values and those with two or more colons. "[2001:db8::1]" lacks a
    // port and is passed on whole, while "a:b:c" ends in the splitter's error.
    std::string raw = lower(value);
    auto hp = SplitHostPort(raw);
    if (!hp) {
      if (Is(hp.error(), kErrMissingPort)) return hostOnly(std::move(raw));
      return Fail(hp.error());
    }
    return hostOnly(std::move(hp->first));
  }
  return Fail(kErrNoClue);
}

bool IsDomainName(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  bool nonNumeric = false;
  size_t labelLen = 0;
  // Starting as if after a dot makes a leading dot or hyphen fail like an empty label or a label
  // that begins with '-'.
  char last = '.';
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      ++labelLen;
    } else if (c >= '0' && c <= '9') {
      ++labelLen;
    } else if (c == '-') {
      if (last == '.') return false;
      nonNumeric = true;
      ++labelLen;
    } else if (c == '.') {
      if (last == '.' || last == '-' || labelLen > 63) return false;
      labelLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last != '-' && labelLen <= 63 && nonNumeric;
}

}  // namespace korvel::sniffer
