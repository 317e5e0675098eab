/*
 * Turns upstream address strings into NameServer records. Each entry is first given a scheme if it
 * lacks one, then split as a URL, and the scheme decides the client kind, the default port and the
 * form of the address. The fragment carries the outbound name and the parameters. The first entry
 * that fails ends the whole list with an error, and a record equal to an earlier one is dropped.
 * No state is kept between calls.
 */
#include "dns/nameserver.hpp"

#include <cctype>
#include <optional>

#include "common/addr.hpp"
#include "common/format.hpp"
#include "tunnel/dns_dialer.hpp"

namespace korvel::dns {

namespace {

// Only the fragment is unescaped. User, host and path stay as written, so an https address can be
// put together again from them.
struct url {
  std::string Scheme;
  std::string User;  // user information without the '@'
  bool HasUser = false;
  std::string Host;  // host and port as written
  std::string Path;
  std::string Fragment;  // unescaped
};

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The length test comes first, so a '%' near the end never reads past the text. The error then
    // quotes fewer than three characters.
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
      size_t n = std::min<size_t>(3, s.size() - i);
      return Fail(Errorf("invalid URL escape %q", std::string(s.substr(i, n))));
    }
    // "%E8" gives 14 << 4 | 8 = 0xE8. The two digits are skipped here and the '%' by the loop.
    out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
    i += 2;
  }
  return out;
}

// A letter, then letters, digits, '+', '-' or '.'. The casts matter because the character
// functions are undefined for negative char values.
bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// scheme "://" [user "@"] host [":" port] [path] ["?" query] ["#" fragment]
Result<url> parseURL(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return Fail(Error(Sprintf("parse %q: %s", std::string(text), why)));
  };
  url u;
  std::string_view rest = text;
  // The fragment goes first, so a '/', '?', '@' or "://" inside an outbound name or parameter is
  // not taken for part of the URL.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    auto f = unescape(rest.substr(h + 1));
    if (!f) return fail(f.error().Text());
    u.Fragment = std::move(*f);
    rest = rest.substr(0, h);
  }
  size_t sep = rest.find("://");
  if (sep == std::string_view::npos || !validScheme(rest.substr(0, sep))) {
    return fail("missing protocol scheme");
  }
  u.Scheme = std::string(rest.substr(0, sep));
  for (char& c : u.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  rest = rest.substr(sep + 3);
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.Path = std::string(rest.substr(slash));
  // The last '@' ends the user information, so "a@b@host" has the user "a@b".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.User = std::string(authority.substr(0, at));
    u.HasUser = true;
    authority = authority.substr(at + 1);
  }
  // Host: a bracketed IPv6 literal or text without brackets; then an optional ":port" of
  // digits only.
  std::string_view host = authority, port;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return fail(Sprintf("invalid port %q after host", std::string(after)));
      }
      hasPort = true;
      port = after.substr(1);
    }
    host = authority.substr(0, close + 1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    hasPort = true;
    port = authority.substr(colon + 1);
    host = authority.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return fail(Sprintf("invalid port %q after host", std::string(authority.substr(colon))));
    }
  }
  // Only digits are checked here. An empty port passes and later takes the default, and "70000"
  // passes and is refused by withDefaultPort.
  if (hasPort) {
    for (char c : port) {
      if (c < '0' || c > '9') {
        return fail(Sprintf("invalid port %q after host", ":" + std::string(port)));
      }
    }
  }
  for (char c : host) {
    if (c == ' ' || c < 0x20 || c == 0x7f) return fail("invalid character in host name");
  }
  u.Host = std::string(authority);
  return u;
}

// host:port with the default port added when none is given; an empty port after the colon
// also takes the default.
Result<std::string> withDefaultPort(std::string_view hostport, std::string_view port) {
  if (hostport.empty()) return Fail(Error("missing host"));
  auto hp = SplitHostPort(hostport);
  if (!hp) {
    if (Is(hp.error(), kErrMissingPort)) {
      std::string h(hostport);
      // JoinHostPort adds brackets around an IPv6 host itself, so the written ones come off first:
      // "[2001:db8::1]" becomes "[2001:db8::1]:53".
      if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      return JoinHostPort(h, port);
    }
    return Fail(hp.error());
  }
  if (hp->first.empty()) return Fail(Error("missing host"));
  if (hp->second.empty()) return JoinHostPort(hp->first, port);
  if (!ParsePort(hp->second)) return Fail(Errorf("invalid port %q", hp->second));
  return JoinHostPort(hp->first, hp->second);
}

std::string normalise(const std::string& s) {
  if (s == "system") return "system://";
  if (auto ip = IpAddr::Parse(s)) {
    return ip->Is6() ? "udp://[" + s + "]" : "udp://" + s;
  }
  if (s.find("://") == std::string::npos) return "udp://" + s;
  return s;
}

struct rcodeName {
  std::string_view name;
  uint8_t code;
};
constexpr rcodeName kRcodes[] = {{"success", 0},        {"format_error", 1},
                                 {"server_failure", 2}, {"name_error", 3},
                                 {"not_implemented", 4}, {"refused", 5}};

}  // namespace

// The match is exact, letter case included. On false, code is left as it was.
bool RcodeByName(std::string_view name, uint8_t& code) {
  for (const auto& r : kRcodes) {
    if (r.name == name) {
      code = r.code;
      return true;
    }
  }
  return false;
}

Result<std::vector<NameServer>> ParseNameServers(std::span<const std::string> servers,
                                                 bool respectRules, bool preferH3) {
  std::vector<NameServer> out;
  for (size_t i = 0; i < servers.size(); ++i) {
    std::string text = normalise(servers[i]);
    auto u = parseURL(text);
    if (!u) return Fail(Errorf("DNS NameServer[%d] format error: %s", i, u.error()));
    NameServer ns;
    size_t start = 0;
    const std::string& frag = u->Fragment;
    // Pieces between '&' are parameters when they hold a '=', split at the first one, and outbound
    // names otherwise. The last one wins: "p1&p2" selects "p2", and a repeated key keeps its later
    // value. Empty pieces are ignored. The fragment is already unescaped, so "%26" separates too.
    while (!frag.empty() && start <= frag.size()) {
      size_t amp = frag.find('&', start);
      std::string piece = frag.substr(start, amp == std::string::npos ? amp : amp - start);
      if (size_t eq = piece.find('='); eq != std::string::npos) {
        ns.Params[piece.substr(0, eq)] = piece.substr(eq + 1);
      } else if (!piece.empty()) {
        ns.ProxyName = piece;
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    auto portFail = [&](const Error& e) {
      return Fail(Errorf("DNS NameServer[%d] format error: %s", i, e));
    };
    const std::string& scheme = u->Scheme;
    if (scheme == "udp" || scheme == "tcp") {
      auto a = withDefaultPort(u->Host, "53");
      if (!a) return portFail(a.error());
      ns.Net = scheme == "udp" ? "" : "tcp";
      ns.Addr = *a;
    } else if (scheme == "tls" || scheme == "quic") {
      auto a = withDefaultPort(u->Host, "853");
      if (!a) return portFail(a.error());
      ns.Net = scheme;
      ns.Addr = *a;
    } else if (scheme == "https" || scheme == "http") {
      auto a = withDefaultPort(u->Host, scheme == "https" ? "443" : "80");
      if (!a) return portFail(a.error());
      ns.Net = "https";
      ns.Addr = scheme + "://" + (u->HasUser ? u->User + "@" : std::string()) + *a + u->Path;
    } else if (scheme == "dhcp") {
      std::string rest = servers[i].substr(servers[i].find("://") + 3);
      if (rest == "system") {
        ns.Net = "system";
      } else if (rest.empty()) {
        return Fail(Errorf("DNS NameServer[%d] format error: %s", i, "missing interface name"));
      } else {
        ns.Net = "dhcp";
        ns.Addr = rest;
      }
    } else if (scheme == "system") {
      ns.Net = "system";
    } else if (scheme == "rcode") {
      uint8_t code = 0;
      // The code is looked up only to reject unknown names; the record keeps the name.
      if (!RcodeByName(u->Host, code)) return Fail(Errorf("unsupported RCode type: %s", u->Host));
      ns.Net = "rcode";
      ns.Addr = u->Host;
    } else {
      // Tailnet upstreams ("tailscale", "ts") need a tailnet outbound, which this engine
      // does not have.
      return Fail(Errorf("DNS NameServer[%d] unsupport scheme: %s", i, scheme));
    }
    if (respectRules && ns.ProxyName.empty()) ns.ProxyName = std::string(tunnel::kDNSDialerRules);
    ns.PreferH3 = preferH3;
    bool dup = false;
    for (const auto& o : out) dup = dup || o == ns;
    if (!dup) out.push_back(std::move(ns));
  }
  return out;
}

}  // namespace korvel::dns
