/*
 * Cuts links into URL parts and query strings into pairs, and decodes their escapes. ParseURL cuts
 * each piece while it is still encoded and only then decodes it, so an escaped delimiter such as
 * "%2F" or "%40" can't move a boundary. One routine, unescape, decodes for URLs and queries alike,
 * with flags for where their rules differ. A fault in a URL fails the whole parse with nullopt,
 * while Query::Parse drops just the bad pair and goes on. Apart from constants, the functions
 * share no state.
 */
#include "adapter/convert/url.hpp"

#include <algorithm>

namespace korvel::convert {

namespace {

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// -1 marks a character that is no hex digit; unescape tests for it before it joins two digits into
// a byte.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a host may hold as written (besides letters, digits and UTF-8 bytes).
bool hostChar(char c) {
  // The cast matters where char is signed: UTF-8 bytes are negative there and would never compare
  // as 0x80 or more.
  if (alnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '-': case '_': case '.': case '~': case '%':
      return true;
    default:
      return false;
  }
}

// "@" is allowed because ParseURL cuts at the last one: "a@b@host" has the user information "a@b".
// Bytes of 0x80 and up are not allowed as written and must come as escapes.
bool userinfoChar(char c) {
  if (alnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
    case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case '%': case '@':
      return true;
    default:
      return false;
  }
}

// One pass, so output is never decoded again: "%2541" gives "%41". With host set, "%3A" is refused
// because its first digit is below 8, so decoding can't add a ":" that splitHostPort would take
// for the start of a port.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the "%": in "ab%4", i is 2 and the size 4, so 2 + 2 >= 4 fails
      // it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // A host escapes only bytes of UTF-8 sequences (and "%" itself).
      if (host && hi < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      if (host && !hostChar(c)) return std::nullopt;
      out.push_back(c);
    }
  }
  return out;
}

// ":" followed by digits, or nothing.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  // A bare ":" passes, as all_of is true for an empty range; the port text is then empty.
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the port but keeps it, and the brackets, in the result. Brackets need their own case
// because an IPv6 address holds colons: the last colon of "[::1]" is followed by "1]", which would
// fail as a port.
std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, false, true);
}

// "[::1]:443" gives "::1" and "443". In "[::1]" the text after the last colon is not all digits,
// so it counts as part of the host and the port is empty.
std::pair<std::string, std::string> splitHostPort(std::string_view hostport) {
  std::string_view host = hostport, port;
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

}  // namespace

// Both split Host anew at each call, so a caller that replaces Host, as shareLink does, gets parts
// that match the new text.
std::string URL::Hostname() const { return splitHostPort(Host).first; }
std::string URL::Port() const { return splitHostPort(Host).second; }

std::optional<std::string> PathUnescape(std::string_view s) { return unescape(s, false, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return unescape(s, true, false); }

// The reverse of QueryUnescape: "a b+c" becomes "a+b%2Bc", so a real "+" is not read back as a
// blank.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (alnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Unsigned, since a negative char shifted right would index before the start of kHex.
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::optional<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    // Without the cast, UTF-8 bytes would be negative where char is signed, fall below 0x20 and be
    // refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  std::string_view rest = text;
  // Cut first, so that "?", "/" or "@" in a link's name is not taken for a delimiter.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = PathUnescape(rest.substr(hash + 1));
    if (!frag) return std::nullopt;
    u.Fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-", "."; up to the first ":".
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = rest[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    u.Scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  rest = rest.substr(colon + 1);
  // Cut before the authority: in "h:443?path=/ws" the search for "/" would otherwise end the host
  // inside the query.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without "//" all that remains is the path and Host stays empty.
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // substr throws for a start past the end, hence the npos test; as a length, npos just means up
    // to the end.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view hostText = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      hostText = authority.substr(at + 1);
      if (!std::all_of(info.begin(), info.end(), userinfoChar)) return std::nullopt;
      u.HasUser = true;
      std::string_view name = info, pass;
      // Split at the first ":" and before decoding: "a:b:c" has the password "b:c", and an escaped
      // "%3A" stays in the name. HasPassword tells "a:@h" from "a@h".
      if (size_t c = info.find(':'); c != std::string_view::npos) {
        name = info.substr(0, c);
        pass = info.substr(c + 1);
        u.HasPassword = true;
      }
      auto n = PathUnescape(name);
      auto p = PathUnescape(pass);
      if (!n || !p) return std::nullopt;
      u.Username = std::move(*n);
      u.Password = std::move(*p);
    }
    auto host = parseHost(hostText);
    if (!host) return std::nullopt;
    u.Host = std::move(*host);
  }
  auto path = PathUnescape(rest);
  if (!path) return std::nullopt;
  u.Path = std::move(*path);
  return u;
}

Query Query::Parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view kv = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (kv.find(';') != std::string_view::npos) continue;
    // Without "=" the value is empty, so Has finds the key though Get gives "". Only the first "="
    // splits: "k=a=b" has the value "a=b".
    std::string_view k = kv, v;
    if (size_t eq = kv.find('='); eq != std::string_view::npos) {
      k = kv.substr(0, eq);
      v = kv.substr(eq + 1);
    }
    auto key = QueryUnescape(k);
    auto val = QueryUnescape(v);
    if (!key || !val || key->empty()) continue;
    q.items_.emplace_back(std::move(*key), std::move(*val));
  }
  return q;
}

std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return {};
}

bool Query::Has(std::string_view key) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == key; });
}

std::vector<std::string> Query::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

void Query::Del(std::string_view key) {
  std::erase_if(items_, [&](const auto& kv) { return kv.first == key; });
}

std::string Query::Encode() const {
  auto sorted = items_;
  // Sorts a copy, which leaves the written order in items_; being stable, it keeps repeats of a
  // key in order: "b=2&a=1&b=1" gives "a=1&b=2&b=1".
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace korvel::convert
