/*
 * Parses single share links and collects the resulting option maps. Links::Add picks a handler by
 * scheme; the handler splits the link into URL and query, fills a MapOut and appends it, or
 * returns early and so skips the link. The handlers work on the Links object they are given,
 * sharing its node builder and its name table, so names stay unique across schemes. Finish wraps
 * the collected maps into one list and closes the tree, so it comes after the last Add.
 */
#include "adapter/convert/links.hpp"

#include <algorithm>
#include <array>

#include "adapter/convert/base64.hpp"
#include "common/format.hpp"

namespace korvel::convert {

// A key that is already present gets the new value and keeps its place, so a map never holds a key
// twice and the last write wins. The search is linear over the entries.
void MapOut::Set(std::string_view key, value::Node v) {
  for (auto& e : entries_) {
    if (e.key.Text() == key) {
      e.value = v;
      return;
    }
  }
  entries_.push_back({b_.String(key), v});
}

void MapOut::List(std::string_view key, const std::vector<std::string>& items) {
  std::vector<value::Node> nodes;
  nodes.reserve(items.size());
  for (const auto& s : items) nodes.push_back(b_.String(s));
  Set(key, b_.List(nodes));
}

// Empty text writes no key at all. Otherwise empty pieces are kept: "h2,,h3" gives "h2", "" and
// "h3", and text without a comma gives a list of one.
void MapOut::CommaList(std::string_view key, std::string_view text) {
  if (text.empty()) return;
  std::vector<std::string> items;
  for (;;) {
    size_t c = text.find(',');
    items.emplace_back(text.substr(0, c));
    if (c == std::string_view::npos) break;
    text.remove_prefix(c + 1);
  }
  List(key, items);
}

// The nested map is made with the builder of the outer one, because its node becomes part of the
// same tree.
void GrpcOpts(MapOut& m, std::string_view serviceName) {
  MapOut grpc(m.builder());
  grpc.Str("grpc-service-name", serviceName);
  m.Set("grpc-opts", grpc.Build());
}

// The key is written even when the link has no "fp"; "chrome" is then the value.
void ClientFingerprint(MapOut& m, const Query& q) {
  std::string fp = q.Get("fp");
  m.Str("client-fingerprint", fp.empty() ? "chrome" : fp);
}

value::Value Links::Finish() { return b_.Finish(b_.List(maps_)); }

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 text, pass
// through untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Takes just these spellings, so "tRue" or "yes" gives nullopt. The handlers here turn that into
// false with value_or.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

namespace {

// Digits only: empty text and a sign, as in "+443", are refused.
bool decimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Base64 written either way: padded or not, standard or URL-safe alphabet.
std::optional<std::string> looseBase64(std::string_view s, Alphabet a) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return DecodeBase64(s, a, false);
}

// The Shadowsocks methods a share link may name.
bool knownCipher(std::string_view c) {
  static constexpr std::array<std::string_view, 36> kCiphers = {
      "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
      "xchacha20-ietf-poly1305", "chacha20-poly1305", "xchacha20-poly1305", "aes-128-ccm",
      "aes-192-ccm", "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv",
      "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
      "none", "plain", "dummy", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr",
      "aes-192-ctr", "aes-256-ctr", "rc4-md5", "chacha20", "chacha20-ietf", "xchacha20",
      "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "rabbit128-poly1305", "aegis-128l",
      "aegis-256", "aez-384", "deoxys-ii-256-128"};
  // The comparison ignores case by lowering the input; the table entries must therefore stay lower
  // case.
  return std::find(kCiphers.begin(), kCiphers.end(), Lower(c)) != kCiphers.end();
}

// The user information as one text, decoded: "name" or "name:password".
std::string userText(const URL& u) {
  return u.HasPassword ? u.Username + ":" + u.Password : u.Username;
}

// Name, type, server and port, the fields every link form starts with.
void identity(Links& links, MapOut& m, const URL& u, std::string_view name, std::string_view type) {
  // UniqueName records the name for good, so handlers do their rejecting before this call. A link
  // dropped afterwards would still push the next one of that name to "-01".
  m.Str("name", links.names().UniqueName(name));
  m.Str("type", type);
  m.Str("server", u.Hostname());
  m.Str("port", u.Port());
}

struct Link {
  URL u;
  Query q;
};
// The query is parsed while u still holds RawQuery; only then is u moved into the result. A link
// that is no valid URL gives nullopt, and the handlers skip it.
std::optional<Link> parseLink(std::string_view line) {
  auto u = ParseURL(line);
  if (!u) return std::nullopt;
  Query q = Query::Parse(u->RawQuery);
  return Link{std::move(*u), std::move(q)};
}

// The fragment, else "host:port".
std::string fragmentOrAddr(const URL& u) {
  return u.Fragment.empty() ? u.Hostname() + ":" + u.Port() : u.Fragment;
}

// Handles two layouts. In the first, host and port stand in the clear and the user information is
// either "method:password" or base64 of it. In the second, everything before the query or fragment
// is base64; it is unpacked into the same URL fields, so the code after it serves both.
void addSS(Links& links, std::string_view line) {
  auto u = ParseURL(line);
  if (!u || u->Port().empty()) {
    // The older form: everything up to the query or fragment is base64 (padded or not) of
    // "method:password@host:port". It is split by hand: the password may hold "/" or "?".
    std::string_view body = line.substr(5);
    size_t end = body.find_first_of("?#");
    std::string_view encoded = body.substr(0, end);
    if (!encoded.empty() && encoded.back() == '/') encoded.remove_suffix(1);
    auto plain = looseBase64(encoded, Alphabet::kStd);
    if (!plain) plain = looseBase64(encoded, Alphabet::kURL);
    if (!plain) return;
    // The last "@" and the first ":" are the borders, so the password may contain both characters.
    // For "rc4-md5:a@b@h:1" colon is 7 and at is 11, which gives the method "rc4-md5", the
    // password "a@b" and the host "h:1".
    size_t at = plain->rfind('@');
    size_t colon = plain->find(':');
    if (at == std::string::npos || colon == std::string::npos || colon > at) return;
    // The "x" is a placeholder host that lets the URL parser split query and fragment; Host is
    // overwritten just below.
    auto rest = ParseURL("ss://x" + std::string(end == std::string_view::npos ? "" : body.substr(end)));
    if (!rest) return;
    rest->Host = plain->substr(at + 1);
    rest->HasUser = rest->HasPassword = true;
    rest->Username = plain->substr(0, colon);
    rest->Password = plain->substr(colon + 1, at - colon - 1);
    u = std::move(rest);
  }
  // Also covers the older form, where the decoded text may lack a host or a port.
  if (u->Hostname().empty() || u->Port().empty()) return;

  std::string cipher = u->Username, password = u->Password;
  if (!u->HasPassword) {
    // base64 of "method:password": URL-safe unpadded, else standard padded, else standard
    // unpadded; the first whose method is known wins, else the first with a colon.
    std::optional<std::pair<std::string, std::string>> pick;
    for (auto [a, padded] : {std::pair{Alphabet::kURL, false}, std::pair{Alphabet::kStd, true},
                             std::pair{Alphabet::kStd, false}}) {
      auto d = DecodeBase64(u->Username, a, padded);
      if (!d) continue;
      // Splits at the first colon only, so "2022-blake3-aes-128-gcm:k1:k2" keeps "k1:k2" as its
      // password.
      size_t colon = d->find(':');
      if (colon == std::string::npos) continue;
      std::pair<std::string, std::string> cp{d->substr(0, colon), d->substr(colon + 1)};
      if (knownCipher(cp.first)) {
        pick = std::move(cp);
        break;
      }
      // Remembers the first decoding with a colon but goes on, since a later one may name a known
      // method.
      if (!pick) pick = std::move(cp);
    }
    if (!pick) return;
    cipher = std::move(pick->first);
    password = std::move(pick->second);
  }

  Query q = Query::Parse(u->RawQuery);
  MapOut m(links.builder());
  identity(links, m, *u, u->Fragment, "ss");
  m.Str("cipher", cipher);
  m.Str("password", password);
  m.Bool("udp", true);
  if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") m.Bool("udp-over-tcp", true);

  std::string plugin = q.Get("plugin");
  // Plugin text looks like "obfs-local;obfs=http;obfs-host=h". With ";" turned into "&" and a key
  // put before the first piece, the query parser can read it: pluginName is "obfs-local", obfs is
  // "http". Text without ";" adds no plugin keys, and neither does an unknown plugin name.
  if (plugin.find(';') != std::string::npos) {
    std::string text = plugin;
    std::replace(text.begin(), text.end(), ';', '&');
    Query p = Query::Parse("pluginName=" + text);
    std::string name = p.Get("pluginName");
    MapOut opts(links.builder());
    if (name.find("obfs") != std::string::npos) {
      m.Str("plugin", "obfs");
      opts.Str("mode", p.Get("obfs"));
      opts.Str("host", p.Get("obfs-host"));
      m.Set("plugin-opts", opts.Build());
    } else if (name.find("v2ray-plugin") != std::string::npos) {
      m.Str("plugin", "v2ray-plugin");
      std::string mode = p.Get("mode"), host = p.Get("host");
      opts.Str("mode", mode.empty() ? p.Get("obfs") : mode);
      opts.Str("host", host.empty() ? p.Get("obfs-host") : host);
      opts.Str("path", p.Get("path"));
      // Looks for the word anywhere in the plugin text, because the flag can stand alone without a
      // value.
      opts.Bool("tls", plugin.find("tls") != std::string::npos);
      m.Set("plugin-opts", opts.Build());
    }
  }
  links.Append(m);
}

// The decoded body has the form "server:port:protocol:cipher:obfs:password/?query", with the
// password and the parameters read below in base64 of their own. For example
// "h:1:origin:rc4-md5:plain:cHc/?" gives the password "pw". Bodies without "/?" are skipped.
void addSSR(Links& links, std::string_view body) {
  auto plain = TryDecodeBase64(body);
  if (!plain) return;
  size_t sep = plain->find("/?");
  if (sep == std::string::npos) return;
  // head and the pieces in f are views into *plain, so plain must stay unchanged until the map is
  // filled.
  std::string_view head = std::string_view(*plain).substr(0, sep);
  std::vector<std::string_view> f;
  for (;;) {
    size_t c = head.find(':');
    f.push_back(head.substr(0, c));
    if (c == std::string_view::npos) break;
    head.remove_prefix(c + 1);
  }
  // Exactly six pieces are required. A server written with colons, such as a bare IPv6 address,
  // yields more and the link is skipped.
  if (f.size() != 6) return;
  // Maps the standard alphabet onto the URL-safe one, so a single decode handles both spellings.
  auto urlSafe = [](std::string s) {
    std::replace(s.begin(), s.end(), '+', '-');
    std::replace(s.begin(), s.end(), '/', '_');
    return s;
  };
  auto password = looseBase64(urlSafe(std::string(f[5])), Alphabet::kURL);
  if (!password) return;
  // The replacement runs before the query is parsed, because "+" in a query conventionally means a
  // space and would be lost from the base64.
  Query q = Query::Parse(urlSafe(plain->substr(sep + 2)));
  // A missing or undecodable parameter comes out as empty text and does not reject the link.
  auto param = [&](std::string_view key) {
    return looseBase64(q.Get(key), Alphabet::kURL).value_or("");
  };

  MapOut m(links.builder());
  m.Str("name", links.names().UniqueName(param("remarks")));
  m.Str("type", "ssr");
  m.Str("server", f[0]);
  m.Str("port", f[1]);
  m.Str("cipher", f[3]);
  m.Str("password", *password);
  m.Str("obfs", f[4]);
  m.Str("protocol", f[2]);
  m.Bool("udp", true);
  m.StrIf("obfs-param", param("obfsparam"));
  m.StrIf("protocol-param", param("protoparam"));
  links.Append(m);
}

void addTrojan(Links& links, std::string_view line) {
  auto l = parseLink(line);
  if (!l) return;
  URL& u = l->u;
  Query& q = l->q;
  MapOut m(links.builder());
  identity(links, m, u, u.Fragment, "trojan");
  // The user part of the link is the password; this form has no separate user name.
  m.Str("password", u.Username);
  m.Bool("udp", true);
  m.Bool("skip-cert-verify", ParseBool(q.Get("allowInsecure")).value_or(false));
  m.StrIf("sni", q.Get("sni"));
  m.CommaList("alpn", q.Get("alpn"));
  // Lowered so that "WS" and "ws" select the same branch. Other transports get just the "network"
  // key, with no option map.
  std::string network = Lower(q.Get("type"));
  if (!network.empty()) {
    m.Str("network", network);
    if (network == "ws") {
      MapOut ws(links.builder()), headers(links.builder());
      headers.Str("User-Agent", RandomUserAgent());
      ws.Set("headers", headers.Build());
      ws.StrIf("path", q.Get("path"));
      m.Set("ws-opts", ws.Build());
    } else if (network == "grpc") {
      GrpcOpts(m, q.Get("serviceName"));
    }
  }
  ClientFingerprint(m, q);
  m.StrIf("fingerprint", q.Get("pcs"));
  links.Append(m);
}

void addTuic(Links& links, std::string_view line) {
  auto l = parseLink(line);
  if (!l) return;
  URL& u = l->u;
  Query& q = l->q;
  MapOut m(links.builder());
  identity(links, m, u, u.Fragment, "tuic");
  m.Bool("udp", true);
  // A colon in the user information tells the two login forms apart: "uuid:password" fills both
  // keys, while a lone value is a token.
  if (u.HasPassword) {
    m.Str("uuid", u.Username);
    m.Str("password", u.Password);
  } else {
    m.Str("token", u.Username);
  }
  m.StrIf("congestion-controller", q.Get("congestion_control"));
  m.CommaList("alpn", q.Get("alpn"));
  m.StrIf("sni", q.Get("sni"));
  if (q.Get("disable_sni") == "1") m.Bool("disable-sni", true);
  m.StrIf("udp-relay-mode", q.Get("udp_relay_mode"));
  links.Append(m);
}

void addHysteria(Links& links, std::string_view line) {
  auto l = parseLink(line);
  if (!l) return;
  URL& u = l->u;
  Query& q = l->q;
  MapOut m(links.builder());
  identity(links, m, u, u.Fragment, "hysteria");
  m.Str("sni", q.Get("peer"));
  m.Str("obfs", q.Get("obfs"));
  m.CommaList("alpn", q.Get("alpn"));
  m.Str("auth_str", q.Get("auth"));
  m.Str("protocol", q.Get("protocol"));
  // "up" and "down" take precedence; "upmbps" and "downmbps" are read only when those are empty.
  std::string up = q.Get("up"), down = q.Get("down");
  m.Str("up", up.empty() ? q.Get("upmbps") : up);
  m.Str("down", down.empty() ? q.Get("downmbps") : down);
  m.Bool("skip-cert-verify", ParseBool(q.Get("insecure")).value_or(false));
  m.Bool("udp", true);
  links.Append(m);
}

void addHysteria2(Links& links, std::string_view line, std::string_view scheme) {
  // A port list ("443,8443-8450") where the port goes is not a URL port: take it out first.
  std::string text(line);
  std::string ports;
  size_t start = text.find("://") + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  // Searches backwards from just before the end of the authority, so an "@" in the path, query or
  // fragment is not mistaken for the end of the user information.
  size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  size_t hostStart = at != std::string::npos && at >= start ? at + 1 : start;
  std::string_view hostPart = std::string_view(text).substr(hostStart, end - hostStart);
  size_t colon = hostPart.rfind(':');
  if (hostPart.find(']') == std::string_view::npos && colon != std::string_view::npos) {
    std::string_view list = hostPart.substr(colon + 1);
    if (list.find_first_of(",-") != std::string_view::npos) {
      // The copy has to come before the erase, since list and hostPart are views into text. The
      // extra 1 in the erase removes the colon.
      ports = std::string(list);
      text.erase(hostStart + colon, list.size() + 1);
    }
  }
  auto u = ParseURL(text);
  if (!u) return;
  Query q = Query::Parse(u->RawQuery);
  MapOut m(links.builder());
  m.Str("name", links.names().UniqueName(u->Fragment));
  m.Str("type", "hysteria2");
  m.Str("server", u->Hostname());
  std::string port = u->Port();
  m.Str("port", port.empty() ? "443" : port);
  m.StrIf("ports", ports);
  m.StrIf("obfs", q.Get("obfs"));
  m.StrIf("obfs-password", q.Get("obfs-password"));
  m.StrIf("sni", q.Get("sni"));
  m.Bool("skip-cert-verify", ParseBool(q.Get("insecure")).value_or(false));
  m.CommaList("alpn", q.Get("alpn"));
  m.StrIf("fingerprint", q.Get("pinSHA256"));
  m.StrIf("up", q.Get("up"));
  m.StrIf("down", q.Get("down"));
  m.Bool("udp", true);
  // The decoded user information: an escaped "@" or ":" in the link is part of the secret.
  std::string user = userText(*u);
  // In the realm form the host is the address of the realm server, the user information its token
  // and the path, less its leading slash, the realm id. The password then comes from "auth"
  // instead.
  if (scheme.ends_with("+realm")) {
    MapOut realm(links.builder());
    realm.Bool("enable", true);
    realm.Str("server-url", "https://" + u->Host);
    realm.StrIf("token", user);
    std::string_view id = u->Path;
    if (!id.empty() && id.front() == '/') id.remove_prefix(1);
    realm.StrIf("realm-id", id);
    // "stun" may be repeated in the query; the key is left out when there is none.
    auto stun = q.All("stun");
    if (!stun.empty()) realm.List("stun-servers", stun);
    m.Set("realm-opts", realm.Build());
    m.StrIf("password", q.Get("auth"));
  } else {
    m.StrIf("password", user);
  }
  links.Append(m);
}

void addAnyTLS(Links& links, std::string_view line) {
  auto l = parseLink(line);
  if (!l || l->u.Hostname().empty() || l->u.Port().empty()) return;
  URL& u = l->u;
  Query& q = l->q;
  MapOut m(links.builder());
  std::string name = fragmentOrAddr(u);
  identity(links, m, u, name, "anytls");
  m.Str("username", u.Username);
  // A lone value serves as both: "secret@h:443" sets username and password to "secret".
  m.Str("password", u.HasPassword ? u.Password : u.Username);
  m.StrIf("sni", q.Get("sni"));
  m.StrIf("fingerprint", q.Get("hpkp"));
  if (q.Get("insecure") == "1") m.Bool("skip-cert-verify", true);
  m.Bool("udp", true);
  links.Append(m);
}

// One link yields one map per pair of "port" and "protocol" values, matched by position. With the
// fragment "p", "port=6666&port=9998-9999&protocol=TCP&protocol=UDP" gives "p:6666/TCP" with an
// integer "port" and "p:9998-9999/UDP" with a "port-range".
void addMierus(Links& links, std::string_view line) {
  auto l = parseLink(line);
  if (!l || l->u.Hostname().empty()) return;
  URL& u = l->u;
  Query& q = l->q;
  std::string base = u.Fragment.empty() ? q.Get("profile") : u.Fragment;
  if (base.empty()) base = u.Hostname();
  auto ports = q.All("port");
  auto protocols = q.All("protocol");
  // Values can't be paired if the counts differ, so the whole link is skipped.
  if (ports.empty() || ports.size() != protocols.size()) return;
  // Looked up once: a link may hold thousands of pairs, and each lookup walks the query.
  const std::string multiplexing = q.Get("multiplexing");
  const std::string handshake = q.Get("handshake-mode");
  const std::string pattern = q.Get("traffic-pattern");
  for (size_t i = 0; i < ports.size(); ++i) {
    bool range = ports[i].find('-') != std::string::npos;
    std::optional<int64_t> port;
    if (!range) {
      // A bad single port drops only its own pair, and before a name is taken for it. Ranges are
      // passed on as text without a check.
      port = decimal(ports[i]) ? value::ParseInt64(ports[i], false) : std::nullopt;
      if (!port) continue;
    }
    MapOut m(links.builder());
    m.Str("name", links.names().UniqueName(Sprintf("%s:%s/%s", base, ports[i], protocols[i])));
    m.Str("type", "mieru");
    m.Str("server", u.Hostname());
    m.Str("transport", protocols[i]);
    m.Bool("udp", true);
    m.Str("username", u.Username);
    m.Str("password", u.Password);
    if (range) {
      m.Str("port-range", ports[i]);
    } else {
      m.Int("port", *port);
    }
    m.StrIf("multiplexing", multiplexing);
    m.StrIf("handshake-mode", handshake);
    m.StrIf("traffic-pattern", pattern);
    links.Append(m);
  }
}

// "https" becomes type "http" with "tls" set further down, and the socks spellings all become
// "socks5".
void addHttpSocks(Links& links, std::string_view line, std::string_view scheme) {
  auto l = parseLink(line);
  if (!l || l->u.Hostname().empty() || l->u.Port().empty()) return;
  URL& u = l->u;
  Query& q = l->q;
  MapOut m(links.builder());
  std::string name = fragmentOrAddr(u);
  identity(links, m, u, name, scheme.starts_with("http") ? "http" : "socks5");
  if (u.HasUser) {
    // Either "name:password" as written, or base64 of it. Only a decoding that holds a
    // colon is taken: a plain user name can be valid base64 too ("bob").
    std::string user = u.Username, pass = u.Password;
    bool hasPass = u.HasPassword;
    if (!hasPass) {
      if (auto d = TryDecodeBase64(u.Username); d && d->find(':') != std::string::npos) {
        // The first colon splits, so a password may contain further colons.
        size_t c = d->find(':');
        user = d->substr(0, c);
        pass = d->substr(c + 1);
        hasPass = true;
      }
    }
    m.Str("username", user);
    if (hasPass) m.Str("password", pass);
  }
  // Certificates are checked unless the link itself says otherwise.
  auto insecure = [&](std::string_view key) {
    std::string v = Lower(q.Get(key));
    return v == "1" || v == "true";
  };
  m.Bool("skip-cert-verify", insecure("insecure") || insecure("allowInsecure"));
  if (scheme == "https") m.Bool("tls", true);
  m.Bool("udp", true);
  links.Append(m);
}

}  // namespace

// The scheme is lowered for the comparison only; handlers get the line as written, since passwords
// and base64 depend on case. Text without "://" and unknown schemes add nothing and raise no
// error.
void Links::Add(std::string_view line) {
  size_t sep = line.find("://");
  if (sep == std::string_view::npos) return;
  std::string scheme = Lower(line.substr(0, sep));
  std::string_view body = line.substr(sep + 3);
  if (scheme == "ss") {
    addSS(*this, line);
  } else if (scheme == "ssr") {
    addSSR(*this, body);
  } else if (scheme == "vmess") {
    AddVmess(*this, line, body);
  } else if (scheme == "vless") {
    AddVless(*this, line);
  } else if (scheme == "trojan") {
    addTrojan(*this, line);
  } else if (scheme == "tuic") {
    addTuic(*this, line);
  } else if (scheme == "hysteria") {
    addHysteria(*this, line);
  } else if (scheme == "hysteria2" || scheme == "hy2" || scheme == "hysteria2+realm" ||
             scheme == "hy2+realm") {
    addHysteria2(*this, line, scheme);
  } else if (scheme == "anytls") {
    addAnyTLS(*this, line);
  } else if (scheme == "mierus") {
    addMierus(*this, line);
  } else if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" ||
             scheme == "socks5h") {
    addHttpSocks(*this, line, scheme);
  }
}

}  // namespace korvel::convert
