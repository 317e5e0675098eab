// VMess (base64 JSON and URL form) and VLESS links.
#include <array>

#include "adapter/convert/base64.hpp"
#include "adapter/convert/links.hpp"
#include "common/format.hpp"
#include "log/log.hpp"

namespace korvel::convert {

namespace {

using value::Kind;
using value::Node;

// Rebuilds n, with its children first, through b, the builder of the tree under construction. The
// source nodes belong to a parsed document that is a local of AddVmess or xhttpExtra, so they are
// not put into the output themselves.
Node copyNode(value::Builder& b, const Node& n) {
  switch (n.kind()) {
    case Kind::kNull: return b.Null();
    case Kind::kBool: return b.Bool(n.Bool());
    case Kind::kInt:
    // Numbers go over as their text, with no trip through an integer or a double here.
    case Kind::kFloat: return b.Number(n.Text());
    case Kind::kString: return b.String(n.Text());
    case Kind::kList: {
      std::vector<Node> items;
      for (const Node& c : n) items.push_back(copyNode(b, c));
      return b.List(items);
    }
    case Kind::kMap: {
      std::vector<value::Entry> entries;
      for (const value::Entry* e = n.Entries(); e != n.EntriesEnd(); ++e) {
        entries.push_back({copyNode(b, e->key), copyNode(b, e->value)});
      }
      return b.Map(entries);
    }
  }
  return b.Null();
}

// A text member of a JSON object; nullopt when absent or not text.
std::optional<std::string_view> text(const Node& obj, std::string_view key) {
  const Node* n = obj.Find(key);
  if (n == nullptr || n->kind() != Kind::kString) return std::nullopt;
  return n->Text();
}
// Absent, not text and empty all come out as ""; callers that must tell them apart use text().
std::string_view textOr(const Node& obj, std::string_view key) {
  return text(obj, key).value_or("");
}

// "/ray?ed=2048&x=1": the early-data settings of a WebSocket path, taken out of it.
void wsPath(MapOut& ws, std::string_view network, std::string_view path) {
  // With network "ws", "/ray?ed=2048&x=1" sets max-early-data to 2048 and the path to "/ray?x=1".
  // For the other network, "httpupgrade", a numeric "ed" only switches fast open on and its value
  // is not kept.
  size_t qm = path.find('?');
  if (qm == std::string_view::npos) {
    ws.Str("path", path);
    return;
  }
  Query q = Query::Parse(path.substr(qm + 1));
  std::string out(path);
  if (std::string ed = q.Get("ed"); !ed.empty()) {
    // An "ed" that is no number leaves the path exactly as written, query included. shareLink
    // differs: it refuses the link for a bad "ed" parameter.
    if (auto n = value::ParseInt64(ed, false)) {
      if (network == "ws") {
        ws.Int("max-early-data", *n);
        ws.Str("early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        ws.Bool("v2ray-http-upgrade-fast-open", true);
      }
      // Only this branch re-encodes the query, so what remains comes out sorted by key and escaped
      // afresh; with nothing left the "?" goes too.
      q.Del("ed");
      std::string rest = q.Encode();
      out = std::string(path.substr(0, qm)) + (rest.empty() ? "" : "?" + rest);
    }
  }
  // Comes after the "ed" step so that a name given by the link follows the default set there. It
  // is read whether or not "ed" was present.
  if (std::string eh = q.Get("eh"); !eh.empty()) ws.Str("early-data-header-name", eh);
  ws.Str("path", out);
}

void addVmessJSON(Links& links, const Node& v) {
  // "ps" is the one member the object must have, as text. Without it the object is passed over
  // before UniqueName is called, so no name is taken for it.
  auto ps = text(v, "ps");
  if (!ps) return;
  value::Builder& b = links.builder();
  MapOut m(b);
  m.Str("name", links.names().UniqueName(*ps));
  m.Str("type", "vmess");
  // Copies a member with the kind it has: a port written 443 stays a number and "443" stays text.
  // A missing member leaves its key out and is no error.
  auto copy = [&](std::string_view to, std::string_view from) {
    if (const Node* n = v.Find(from)) m.Set(to, copyNode(b, *n));
  };
  copy("server", "add");
  copy("port", "port");
  copy("uuid", "id");
  if (const Node* aid = v.Find("aid")) {
    m.Set("alterId", copyNode(b, *aid));
  } else {
    m.Int("alterId", 0);
  }
  m.Bool("udp", true);
  m.Bool("xudp", true);
  // The starting value; the "tls" member below can turn it on.
  m.Bool("tls", false);
  m.Bool("skip-cert-verify", false);
  std::string_view scy = textOr(v, "scy");
  m.Str("cipher", scy.empty() ? "auto" : scy);
  m.StrIf("servername", textOr(v, "sni"));

  std::string network;
  if (auto net = text(v, "net")) {
    network = Lower(*net);
    // "type" is looked at first: "net" of "tcp" with "type" of "http" gives "http". Only a "net"
    // of "http" without that type becomes "h2". The two tests must stay one else-if chain, or the
    // "http" just chosen would turn into "h2".
    if (textOr(v, "type") == "http") {
      network = "http";
    } else if (network == "http") {
      network = "h2";
    }
    m.Str("network", network);
  }
  if (auto tls = text(v, "tls")) {
    // Matches by ending, so "xtls" counts as well as "tls". The "alpn" list depends only on "tls"
    // being a text, whatever it says.
    if (Lower(*tls).ends_with("tls")) m.Bool("tls", true);
    m.CommaList("alpn", textOr(v, "alpn"));
  }

  std::string_view host = textOr(v, "host"), path = textOr(v, "path");
  // A network with no branch here, such as "tcp", or an empty one when "net" is missing, gets no
  // options map.
  if (network == "h2") {
    MapOut h2(b);
    h2.Str("path", path.empty() ? "/" : path);
    if (!host.empty()) h2.List("host", {std::string(host)});
    m.Set("h2-opts", h2.Build());
  } else if (network == "ws" || network == "httpupgrade") {
    MapOut ws(b), headers(b);
    headers.StrIf("Host", host);
    ws.Set("headers", headers.Build());
    // wsPath is for a path that exists; an empty one becomes "/", unlike in shareLink, which then
    // writes no path.
    if (path.empty()) {
      ws.Str("path", "/");
    } else {
      wsPath(ws, network, path);
    }
    m.Set("ws-opts", ws.Build());
  } else if (network == "grpc") {
    // For gRPC the object's "path" member carries the service name.
    GrpcOpts(m, path);
  } else if (network == "http") {
    MapOut http(b), headers(b);
    if (!host.empty()) headers.List("Host", {std::string(host)});
    http.Set("headers", headers.Build());
    http.List("path", {path.empty() ? std::string("/") : std::string(path)});
    m.Set("http-opts", http.Build());
  }
  links.Append(m);
}

// xray writes these XHTTP settings in camelCase ("noGRPCHeader"); ours are the same words
// joined by hyphens ("no-grpc-header").
std::string kebab(std::string_view camel) {
  // A hyphen goes before a capital that follows a non-capital, or that ends a run of capitals and
  // starts a word. In "noGRPCHeader", "G" follows "o" and gets one; "R", "P" and "C" get none; "H"
  // follows "C" but precedes "e", so it gets one. Names already in hyphen form pass unchanged.
  std::string out;
  for (size_t i = 0; i < camel.size(); ++i) {
    char c = camel[i];
    bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0) {
      char prev = camel[i - 1];
      bool prevUpper = prev >= 'A' && prev <= 'Z';
      bool nextLower = i + 1 < camel.size() && camel[i + 1] >= 'a' && camel[i + 1] <= 'z';
      if (!prevUpper || nextLower) out.push_back('-');
    }
    out.push_back(static_cast<char>(upper ? c - 'A' + 'a' : c));
  }
  return out;
}

// The keys xhttpExtra lets through, spelled as kebab returns them; others are dropped. Keep the
// size equal to the number of entries: a larger one would add empty texts, and those would match
// an empty key.
constexpr std::array<std::string_view, 19> kXHTTPTexts = {
    "x-padding-bytes", "x-padding-key", "x-padding-header", "x-padding-placement",
    "x-padding-method", "uplink-http-method", "session-placement", "session-key",
    "session-table", "session-length", "seq-placement", "seq-key", "uplink-data-placement",
    "uplink-data-key", "uplink-chunk-size", "sc-max-each-post-bytes",
    "sc-min-posts-interval-ms", "no-grpc-header", "x-padding-obfs-mode"};
// The same kind of filter for the members of "xmux", used by reuseSettings.
constexpr std::array<std::string_view, 6> kReuseKeys = {
    "max-concurrency",     "max-connections",     "c-max-reuse-times",
    "h-max-request-times", "h-max-reusable-secs", "h-keep-alive-period"};

// A setting as one value: scalars as they are, a {"from", "to"} range as "from-to".
std::optional<Node> setting(value::Builder& b, const Node& n) {
  // Null and lists give nullopt, and callers then leave the key out. {"from": 16, "to": 32}
  // becomes the text "16-32"; a range lacking either end is dropped.
  if (n.IsScalar() && !n.IsNull()) return copyNode(b, n);
  if (n.IsMap()) {
    const Node* from = n.Find("from");
    const Node* to = n.Find("to");
    if (from && to && from->IsScalar() && to->IsScalar()) {
      return b.String(std::string(from->Text()) + "-" + std::string(to->Text()));
    }
  }
  return std::nullopt;
}

// Writes each value as text, so a header value of 1 becomes "1"; null and nested values are
// skipped. If n is a map the key is set even when nothing in it was usable, while for anything
// else out is untouched.
void textMap(MapOut& out, std::string_view key, const Node* n) {
  if (n == nullptr || !n->IsMap()) return;
  MapOut m(out.builder());
  for (const value::Entry* e = n->Entries(); e != n->EntriesEnd(); ++e) {
    if (e->value.IsScalar() && !e->value.IsNull()) m.Str(e->key.Text(), e->value.Text());
  }
  out.Set(key, m.Build());
}

void reuseSettings(MapOut& out, const Node* xmux) {
  if (xmux == nullptr || !xmux->IsMap()) return;
  MapOut r(out.builder());
  for (const value::Entry* e = xmux->Entries(); e != xmux->EntriesEnd(); ++e) {
    std::string k = kebab(e->key.Text());
    // Compared after kebab, so "maxConcurrency" and "max-concurrency" both pass.
    if (std::find(kReuseKeys.begin(), kReuseKeys.end(), k) == kReuseKeys.end()) continue;
    if (auto v = setting(out.builder(), e->value)) r.Set(k, *v);
  }
  out.Set("reuse-settings", r.Build());
}

// Flattens nested settings into one map: TLS, REALITY and XHTTP members, each in an object of its
// own in d, end up side by side under "download-settings". The caller makes sure d is a map.
void downloadSettings(MapOut& out, const Node& d) {
  value::Builder& b = out.builder();
  MapOut m(b);
  m.StrIf("server", textOr(d, "address"));
  // Taken with the kind it has, number or text; the null test keeps an explicit null out of the
  // result.
  if (const Node* port = d.Find("port"); port && port->IsScalar() && !port->IsNull()) {
    m.Set("port", copyNode(b, *port));
  }
  std::string security = Lower(textOr(d, "security"));
  if (security == "tls" || security == "reality") m.Bool("tls", true);
  // Reads the members that the TLS and REALITY objects have in common. It accepts null, so the
  // results of Find can be passed straight in.
  auto tlsLike = [&](const Node* s) {
    if (s == nullptr || !s->IsMap()) return;
    m.StrIf("servername", textOr(*s, "serverName"));
    m.StrIf("client-fingerprint", textOr(*s, "fingerprint"));
    if (const Node* alpn = s->Find("alpn"); alpn && alpn->IsList()) {
      m.Set("alpn", copyNode(b, *alpn));
    }
    if (const Node* ins = s->Find("allowInsecure"); ins && ins->kind() == Kind::kBool) {
      m.Bool("skip-cert-verify", ins->Bool());
    }
  };
  tlsLike(d.Find("tlsSettings"));
  const Node* reality = d.Find("realitySettings");
  // Runs for both objects whatever "security" says; where both hold the same member, the REALITY
  // one is set last.
  tlsLike(reality);
  // The public key decides: without one there is no "reality-opts", and a short id alone is not
  // written.
  if (reality && reality->IsMap() && !textOr(*reality, "publicKey").empty()) {
    MapOut r(b);
    r.Str("public-key", textOr(*reality, "publicKey"));
    r.StrIf("short-id", textOr(*reality, "shortId"));
    m.Set("reality-opts", r.Build());
  }
  if (const Node* x = d.Find("xhttpSettings"); x && x->IsMap()) {
    m.StrIf("path", textOr(*x, "path"));
    m.StrIf("host", textOr(*x, "host"));
    textMap(m, "headers", x->Find("headers"));
    // Of this inner "extra" only "xmux" is used; the filter of kXHTTPTexts is not applied at this
    // level.
    if (const Node* extra = x->Find("extra"); extra && extra->IsMap()) {
      reuseSettings(m, extra->Find("xmux"));
    }
  }
  out.Set("download-settings", m.Build());
}

// The JSON object of the link's "extra" query onto "xhttp-opts"; what does not decode or
// has no counterpart is left out.
void xhttpExtra(MapOut& xhttp, std::string_view json) {
  auto doc = value::Document::ParseJSON(json);
  // A text that is not a JSON object leaves xhttp as it was, and the link itself is still
  // accepted.
  if (!doc || !(*doc)->Root().IsMap()) return;
  const Node& root = (*doc)->Root();
  for (const value::Entry* e = root.Entries(); e != root.EntriesEnd(); ++e) {
    std::string_view key = e->key.Text();
    if (key == "headers") {
      textMap(xhttp, "headers", &e->value);
    } else if (key == "xmux") {
      reuseSettings(xhttp, &e->value);
    } else if (key == "downloadSettings" && e->value.IsMap()) {
      downloadSettings(xhttp, e->value);
    } else if (std::string k = kebab(key);
               std::find(kXHTTPTexts.begin(), kXHTTPTexts.end(), k) != kXHTTPTexts.end()) {
      if (auto v = setting(xhttp.builder(), e->value)) xhttp.Set(k, *v);
    }
  }
}

// The URL form shared by VLESS and VMess links. Fails with the reason the link is refused.
Status shareLink(Links& links, URL& u, std::string_view scheme, MapOut& m) {
  // Fills the caller's m, which may be half filled when this fails, so m must be appended only on
  // success. For VLESS the host is tried as Base64 before the checks below, because Hostname and
  // Port read whatever Host then holds.
  if (scheme == "vless") {
    if (auto host = TryDecodeBase64(u.Host)) u.Host = std::move(*host);
  }
  if (u.Hostname().empty()) return Fail("url.Hostname() is empty");
  if (u.Port().empty()) return Fail("url.Port() is empty");
  Query q = Query::Parse(u.RawQuery);
  value::Builder& b = links.builder();
  // Follows the host and port checks so that a link refused by them takes no name.
  m.Str("name", links.names().UniqueName(u.Fragment));
  m.Str("type", scheme);
  m.Str("server", u.Hostname());
  // Port goes out as text here, whereas addVmessJSON keeps the kind the object used.
  m.Str("port", u.Port());
  m.Str("uuid", u.Username);
  m.Bool("udp", true);

  std::string security = Lower(q.Get("security"));
  if (security == "tls" || security == "reality") {
    m.Bool("tls", true);
    ClientFingerprint(m, q);
    m.CommaList("alpn", q.Get("alpn"));
    m.StrIf("fingerprint", q.Get("pcs"));
  }
  m.StrIf("servername", q.Get("sni"));
  // Depends on "pbk" alone, not on "security".
  if (std::string pbk = q.Get("pbk"); !pbk.empty()) {
    MapOut r(b);
    r.Str("public-key", pbk);
    r.StrIf("short-id", q.Get("sid"));
    m.Set("reality-opts", r.Build());
  }
  std::string encoding = q.Get("packetEncoding");
  // Three outcomes: "packet" sets packet-addr, "none" sets neither key, and anything else, an
  // absent parameter included, sets xudp.
  if (encoding == "packet") {
    m.Bool("packet-addr", true);
  } else if (encoding != "none") {
    m.Bool("xudp", true);
  }

  std::string network = Lower(q.Get("type"));
  if (network.empty()) network = "tcp";
  // The same renaming as in addVmessJSON, but "headerType" counts only for "tcp", the default when
  // "type" is missing. Here too the else keeps a fresh "http" from becoming "h2".
  if (network == "tcp" && Lower(q.Get("headerType")) == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  m.Str("network", network);
  std::string path = q.Get("path"), host = q.Get("host");
  if (network == "h2") {
    MapOut h2(b);
    h2.Str("path", path.empty() ? "/" : path);
    if (!host.empty()) h2.List("host", {host});
    m.Set("h2-opts", h2.Build());
  } else if (network == "grpc") {
    GrpcOpts(m, q.Get("serviceName"));
  } else if (network == "http") {
    MapOut http(b), headers(b);
    http.List("path", {path.empty() ? std::string("/") : path});
    http.StrIf("method", q.Get("method"));
    if (!host.empty()) headers.List("Host", {host});
    http.Set("headers", headers.Build());
    m.Set("http-opts", http.Build());
  } else if (network == "xhttp") {
    MapOut x(b);
    // Path, host and mode come from the query alone, since xhttpExtra accepts none of these keys.
    x.StrIf("path", path);
    x.StrIf("host", host);
    x.StrIf("mode", q.Get("mode"));
    if (std::string extra = q.Get("extra"); !extra.empty()) xhttpExtra(x, extra);
    m.Set("xhttp-opts", x.Build());
  } else if (network == "ws" || network == "httpupgrade") {
    MapOut ws(b), headers(b);
    headers.Str("User-Agent", RandomUserAgent());
    headers.StrIf("Host", host);
    ws.Set("headers", headers.Build());
    ws.StrIf("path", path);
    // Early data is read from the link's own "ed" parameter, and the path is written as given,
    // without wsPath.
    if (std::string ed = q.Get("ed"); !ed.empty()) {
      auto n = value::ParseInt64(ed, false);
      if (!n) {
        // The one refusal that comes after m has been partly filled.
        return Fail(Errorf("bad WebSocket max early data size: parsing %q: invalid syntax", ed));
      }
      if (network == "ws") {
        ws.Int("max-early-data", *n);
        ws.Str("early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        ws.Bool("v2ray-http-upgrade-fast-open", true);
      }
    }
    ws.StrIf("early-data-header-name", q.Get("eh"));
    m.Set("ws-opts", ws.Build());
  }
  if (scheme == "vless") {
    m.StrIf("flow", Lower(q.Get("flow")));
    m.StrIf("encryption", q.Get("encryption"));
  }
  return Ok();
}

// The line as a message shows it: the user information (the uuid, a password) replaced.
std::string redactedLine(std::string_view line) {
  size_t scheme = line.find("://");
  if (scheme == std::string_view::npos) return std::string(line);
  size_t start = scheme + 3;
  size_t end = line.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = line.size();
  size_t at = line.rfind('@', end);
  // No "@" in the authority means no user information to replace, and the line is returned whole.
  if (at == std::string_view::npos || at < start) return std::string(line);
  std::string out(line.substr(0, start));
  out += "xxxxx";
  out += line.substr(at);
  return out;
}

// Adds the link's map, or logs why it is refused.
bool addShareLink(Links& links, std::string_view line, std::string_view scheme, MapOut& m) {
  auto u = ParseURL(line);
  // A line that does not parse as a URL is passed over without a message; only refusals by
  // shareLink are logged.
  if (!u) return false;
  if (auto st = shareLink(links, *u, scheme, m); !st) {
    log::Warnln("error:%s line:%s", st.error(), redactedLine(line));
    return false;
  }
  return true;
}

}  // namespace

void AddVmess(Links& links, std::string_view line, std::string_view body) {
  // A body that decodes as Base64 is settled here: if it holds no JSON object the link is dropped
  // and the URL form is not tried.
  if (auto json = TryDecodeBase64(body)) {
    auto doc = value::Document::ParseJSON(*json);
    if (doc && (*doc)->Root().IsMap()) addVmessJSON(links, (*doc)->Root());
    return;
  }
  MapOut m(links.builder());
  if (!addShareLink(links, line, "vmess", m)) return;
  m.Int("alterId", 0);
  // Parses the line a second time because addShareLink keeps its URL to itself. Using the result
  // unchecked relies on addShareLink having just succeeded on the same line.
  Query q = Query::Parse(ParseURL(line)->RawQuery);
  std::string encryption = q.Get("encryption");
  m.Str("cipher", encryption.empty() ? "auto" : encryption);
  links.Append(m);
}

void AddVless(Links& links, std::string_view line) {
  MapOut m(links.builder());
  // m reaches the list only on success, so a refused link leaves no partial map behind.
  if (addShareLink(links, line, "vless", m)) links.Append(m);
}

}  // namespace korvel::convert
