// The protocol proxy types of the configuration: "socks5", "http" and "ss". Each entry is
// decoded into its option record and handed to the adapter's constructor.

#include "config/outbound_types.hpp"

#include <cctype>

#include "adapter/outbound/http/http.hpp"
#include "adapter/outbound/socks5/socks5.hpp"
#include "common/format.hpp"
#include "common/structure/structure.hpp"
#include "config/factory.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::config {

namespace {

using structure::Field;

// The keys every protocol proxy may carry.
struct basicDoc {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  // Held in 64 bits while decoding; baseOption narrows it to int for the adapter.
  int64_t RoutingMark = 0;
  // Kept as free text: prefer turns it into a number, and a word it doesn't know is not an error.
  std::string IPVersion;
  // Empty means none. The name is not looked up here, because it may belong to a group that is
  // built later; validateDialerProxies checks it once the whole table exists.
  std::string DialerProxy;
  static const structure::Fields<basicDoc>& Fields() {
    using T = basicDoc;
    // Built once, on the first call, and shared by reference from then on. A new member needs its
    // own entry here, or it keeps its default whatever the document says.
    static const structure::Fields<T> f{
        Field("TFO", &T::TFO, R"(proxy:"tfo,omitempty")"),
        Field("MPTCP", &T::MPTCP, R"(proxy:"mptcp,omitempty")"),
        Field("Interface", &T::Interface, R"(proxy:"interface-name,omitempty")"),
        Field("RoutingMark", &T::RoutingMark, R"(proxy:"routing-mark,omitempty")"),
        Field("IPVersion", &T::IPVersion, R"(proxy:"ip-version,omitempty")"),
        Field("DialerProxy", &T::DialerProxy, R"(proxy:"dialer-proxy,omitempty")"),
    };
    return f;
  }
};

// Name, server and port, and the TLS client keys the socks5 and http types share.
struct serverDoc {
  // Listed through Embed rather than Field, so it has no key name of its own in the table below.
  basicDoc Basic;
  std::string Name;
  std::string Server;
  // Wider than a port needs, so that an out-of-range number reaches port() intact and can be
  // refused there. The default 0 is out of range too.
  int64_t Port = 0;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  static const structure::Fields<serverDoc>& Fields() {
    using T = serverDoc;
    static const structure::Fields<T> f{
        structure::Embed(&T::Basic),
        Field("Name", &T::Name, R"(proxy:"name")"),
        Field("Server", &T::Server, R"(proxy:"server")"),
        Field("Port", &T::Port, R"(proxy:"port")"),
        Field("UDP", &T::UDP, R"(proxy:"udp,omitempty")"),
        Field("UserName", &T::UserName, R"(proxy:"username,omitempty")"),
        Field("Password", &T::Password, R"(proxy:"password,omitempty")"),
        Field("TLS", &T::TLS, R"(proxy:"tls,omitempty")"),
        Field("SkipCertVerify", &T::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
        Field("Fingerprint", &T::Fingerprint, R"(proxy:"fingerprint,omitempty")"),
        Field("Certificate", &T::Certificate, R"(proxy:"certificate,omitempty")"),
        Field("PrivateKey", &T::PrivateKey, R"(proxy:"private-key,omitempty")"),
    };
    return f;
  }
};

// Wraps serverDoc and adds the two keys that only the http type reads.
struct httpDoc {
  serverDoc Server;
  std::string SNI;
  structure::OrderedMap<std::string, std::string> Headers;
  static const structure::Fields<httpDoc>& Fields() {
    using T = httpDoc;
    static const structure::Fields<T> f{
        structure::Embed(&T::Server),
        Field("SNI", &T::SNI, R"(proxy:"sni,omitempty")"),
        Field("Headers", &T::Headers, R"(proxy:"headers,omitempty")"),
    };
    return f;
  }
};

// Works for a Doc that can be default-constructed and has a static Fields() table. The result is
// either a filled record or the decoder's error.
template <typename Doc>
Result<Doc> decode(const value::Value& m) {
  structure::Options opts;
  // Must be the word in front of the colon in the Fields tables, as in proxy:"name".
  opts.TagName = "proxy";
  opts.WeaklyTypedInput = true;
  opts.KeyReplacer = true;
  structure::Decoder d(opts);
  Doc doc;
  // A record that was filled only in part is dropped with the error, so callers never see one.
  if (auto st = d.Decode(m, doc); !st) return Fail(st.error());
  return doc;
}

// Compares a lower-cased copy, so "IPv6-Prefer" gives 4 just as "ipv6-prefer" does. Empty or
// unknown text gives 0.
int prefer(std::string_view text) {
  std::string t(text);
  // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "ipv4") return 1;
  if (t == "ipv6") return 2;
  if (t == "ipv4-prefer") return 3;
  if (t == "ipv6-prefer") return 4;
  return 0;
}

// The check comes before the narrowing: 70000 cast straight to uint16_t would become 4464 and pass
// for a real port. It also refuses 0, the value Port has when nothing set it.
Result<uint16_t> port(int64_t p) {
  if (p <= 0 || p > 65535) return Fail(Errorf("port %d: must be between 1 and 65535", p));
  return static_cast<uint16_t>(p);
}

// The UDP switch is a separate argument because it belongs to serverDoc, not basicDoc, and because
// the http type passes a fixed value.
outbound::BaseOption baseOption(const basicDoc& b, const std::string& name, bool udp) {
  outbound::BaseOption o;
  o.Name = name;
  o.UDP = udp;
  o.TFO = b.TFO;
  o.MPTCP = b.MPTCP;
  o.Interface = b.Interface;
  o.RoutingMark = static_cast<int>(b.RoutingMark);
  o.Prefer = prefer(b.IPVersion);
  return o;
}

// TunnelForAPI is left at its default when no dialer proxy is named.
outbound::DialerSelection dialerSelection(const basicDoc& b) {
  outbound::DialerSelection s;
  s.DialerProxy = b.DialerProxy;
  // Asked only when needed: the first call creates the process-wide tunnel.
  if (!b.DialerProxy.empty()) s.TunnelForAPI = &tunnel::Default();
  return s;
}

}  // namespace

// Both lambdas capture nothing and run later, once per matching proxy entry. They follow the same
// steps: decode, check the port, fill the option, build the adapter, and return the first error
// met.
void RegisterOutboundTypes() {
  RegisterProxyType("socks5", [](const value::Value& m) -> Result<constant::ProxyAdapterPtr> {
    auto doc = decode<serverDoc>(m);
    if (!doc) return Fail(doc.error());
    auto p = port(doc->Port);
    if (!p) return Fail(p.error());
    outbound::socks5::Option o;
    o.Base = baseOption(doc->Basic, doc->Name, doc->UDP);
    o.Server = doc->Server;
    o.Port = *p;
    o.Username = doc->UserName;
    o.Password = doc->Password;
    o.TLS = doc->TLS;
    o.SkipCertVerify = doc->SkipCertVerify;
    o.Fingerprint = doc->Fingerprint;
    o.Certificate = doc->Certificate;
    o.PrivateKey = doc->PrivateKey;
    o.Dialer = dialerSelection(doc->Basic);
    auto a = outbound::socks5::NewSocks5(std::move(o));
    if (!a) return Fail(a.error());
    return constant::ProxyAdapterPtr(*a);
  });
  RegisterProxyType("http", [](const value::Value& m) -> Result<constant::ProxyAdapterPtr> {
    auto doc = decode<httpDoc>(m);
    if (!doc) return Fail(doc.error());
    // A reference into doc, which outlives it; only SNI and Headers are read from doc itself.
    const serverDoc& s = doc->Server;
    auto p = port(s.Port);
    if (!p) return Fail(p.error());
    outbound::http::Option o;
    // UDP is fixed to false, so a "udp" key on an http proxy is decoded but has no effect.
    o.Base = baseOption(s.Basic, s.Name, false);
    o.Server = s.Server;
    o.Port = *p;
    o.Username = s.UserName;
    o.Password = s.Password;
    o.TLS = s.TLS;
    o.SNI = doc->SNI;
    o.SkipCertVerify = s.SkipCertVerify;
    o.Fingerprint = s.Fingerprint;
    o.Certificate = s.Certificate;
    o.PrivateKey = s.PrivateKey;
    for (const auto& [k, v] : doc->Headers) o.Headers[k] = v;
    o.Dialer = dialerSelection(s.Basic);
    auto a = outbound::http::NewHttp(std::move(o));
    if (!a) return Fail(a.error());
    return constant::ProxyAdapterPtr(*a);
  });
}

}  // namespace korvel::config
