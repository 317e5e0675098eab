#include "config/factory.hpp"

#include <cctype>
#include <map>
#include <mutex>

#include "adapter/outbound/outbound.hpp"
#include "common/format.hpp"
#include "common/structure/structure.hpp"
#include "config/outbound_types.hpp"

namespace korvel::config {

namespace {

template <typename F>
struct registry {
  std::mutex mu;
  std::map<std::string, F, std::less<>> items;
  void Add(std::string type, F f) {
    std::lock_guard lock(mu);
    items[std::move(type)] = std::move(f);
  }
  const F* Find(std::string_view type) {
    std::lock_guard lock(mu);
    auto it = items.find(type);
    return it == items.end() ? nullptr : &it->second;
  }
};

registry<ProxyFactory> gProxies;
registry<GroupFactory> gGroups;
registry<ProviderFactory> gProxyProviders;
registry<ProviderFactory> gRuleProviders;
registry<ListenerFactory> gListeners;
std::atomic<bool> gDNS{false}, gSniffer{false};

// The keys of http, socks and mixed entries.
struct userDoc {
  std::string Username;
  std::string Password;
  static const structure::Fields<userDoc>& Fields() {
    static const structure::Fields<userDoc> f{
        structure::Field("Username", &userDoc::Username, R"(inbound:"username,omitempty")"),
        structure::Field("Password", &userDoc::Password, R"(inbound:"password,omitempty")"),
    };
    return f;
  }
};
// Of a listener's "reality-config", only what decides whether REALITY is asked for.
struct realityDoc {
  std::string PrivateKey;
  static const structure::Fields<realityDoc>& Fields() {
    static const structure::Fields<realityDoc> f{
        structure::Field("PrivateKey", &realityDoc::PrivateKey,
                         R"(inbound:"private-key,omitempty")"),
    };
    return f;
  }
};
struct listenerDoc {
  std::string Name;
  std::string Listen;
  std::string Port;
  std::string Rule;
  std::string Proxy;
  int64_t RoutingMark = 0;
  std::optional<std::vector<userDoc>> Users;
  bool UDP = false;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  realityDoc Reality;
  static const structure::Fields<listenerDoc>& Fields() {
    using T = listenerDoc;
    static const structure::Fields<T> f{
        structure::Field("Name", &T::Name, R"(inbound:"name,omitempty")"),
        structure::Field("Listen", &T::Listen, R"(inbound:"listen,omitempty")"),
        structure::Field("Port", &T::Port, R"(inbound:"port,omitempty")"),
        structure::Field("Rule", &T::Rule, R"(inbound:"rule,omitempty")"),
        structure::Field("Proxy", &T::Proxy, R"(inbound:"proxy,omitempty")"),
        structure::Field("RoutingMark", &T::RoutingMark, R"(inbound:"routing-mark,omitempty")"),
        structure::Field("Users", &T::Users, R"(inbound:"users,omitempty")"),
        structure::Field("UDP", &T::UDP, R"(inbound:"udp,omitempty")"),
        structure::Field("Certificate", &T::Certificate, R"(inbound:"certificate,omitempty")"),
        structure::Field("PrivateKey", &T::PrivateKey, R"(inbound:"private-key,omitempty")"),
        structure::Field("ClientAuthType", &T::ClientAuthType,
                         R"(inbound:"client-auth-type,omitempty")"),
        structure::Field("ClientAuthCert", &T::ClientAuthCert,
                         R"(inbound:"client-auth-cert,omitempty")"),
        structure::Field("EchKey", &T::EchKey, R"(inbound:"ech-key,omitempty")"),
        structure::Field("Reality", &T::Reality, R"(inbound:"reality-config,omitempty")"),
    };
    return f;
  }
};

// The keys every proxy entry may carry (its dialing options).
struct basicProxyDoc {
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::string IPVersion;
  std::string DialerProxy;
  static const structure::Fields<basicProxyDoc>& Fields() {
    using T = basicProxyDoc;
    static const structure::Fields<T> f{
        structure::Field("TFO", &T::TFO, R"(proxy:"tfo,omitempty")"),
        structure::Field("MPTCP", &T::MPTCP, R"(proxy:"mptcp,omitempty")"),
        structure::Field("Interface", &T::Interface, R"(proxy:"interface-name,omitempty")"),
        structure::Field("RoutingMark", &T::RoutingMark, R"(proxy:"routing-mark,omitempty")"),
        structure::Field("IPVersion", &T::IPVersion, R"(proxy:"ip-version,omitempty")"),
        structure::Field("DialerProxy", &T::DialerProxy, R"(proxy:"dialer-proxy,omitempty")"),
    };
    return f;
  }
};
// direct, dns and reject entries: a name and the dialing options.
struct namedProxyDoc {
  basicProxyDoc Basic;
  std::string Name;
  static const structure::Fields<namedProxyDoc>& Fields() {
    static const structure::Fields<namedProxyDoc> f{
        structure::Embed(&namedProxyDoc::Basic),
        structure::Field("Name", &namedProxyDoc::Name, R"(proxy:"name")"),
    };
    return f;
  }
};
struct rematchProxyDoc {
  basicProxyDoc Basic;
  std::string Name;
  std::optional<std::string> TargetRematchName;
  std::optional<std::string> TargetSubRule;
  static const structure::Fields<rematchProxyDoc>& Fields() {
    using T = rematchProxyDoc;
    static const structure::Fields<T> f{
        structure::Embed(&T::Basic),
        structure::Field("Name", &T::Name, R"(proxy:"name")"),
        structure::Field("TargetRematchName", &T::TargetRematchName,
                         R"(proxy:"target-rematch-name,omitempty")"),
        structure::Field("TargetSubRule", &T::TargetSubRule,
                         R"(proxy:"target-sub-rule,omitempty")"),
    };
    return f;
  }
};

template <typename Doc>
Result<Doc> decodeProxy(const value::Value& m) {
  structure::Options opts;
  opts.TagName = "proxy";
  opts.WeaklyTypedInput = true;
  opts.KeyReplacer = true;
  structure::Decoder d(opts);
  Doc doc;
  if (auto st = d.Decode(m, doc); !st) return Fail(st.error());
  return doc;
}

// "ip-version", read without regard to case; anything else is dual stack.
int ipVersion(std::string_view text) {
  std::string t(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "ipv4") return 1;
  if (t == "ipv6") return 2;
  if (t == "ipv4-prefer") return 3;
  if (t == "ipv6-prefer") return 4;
  return 0;
}

outbound::DirectOption directOption(const namedProxyDoc& doc) {
  outbound::DirectOption o;
  o.Name = doc.Name;
  o.TFO = doc.Basic.TFO;
  o.MPTCP = doc.Basic.MPTCP;
  o.Interface = doc.Basic.Interface;
  o.RoutingMark = static_cast<int>(doc.Basic.RoutingMark);
  o.Prefer = ipVersion(doc.Basic.IPVersion);
  return o;
}

ListenerFactory proxyListenerFactory(std::string type, bool udpDefault) {
  return [type, udpDefault](const value::Value& m) -> Result<listener::InboundListenerPtr> {
    structure::Options opts;
    opts.TagName = "inbound";
    opts.WeaklyTypedInput = true;
    opts.KeyReplacer = true;
    structure::Decoder d(opts);
    listenerDoc doc;
    doc.UDP = udpDefault;
    if (auto st = d.Decode(m, doc); !st) return Fail(st.error());
    listener::ProxyOption o;
    o.Type = type;
    o.Base.NameStr = doc.Name;
    o.Base.Listen = doc.Listen;
    o.Base.Port = doc.Port;
    o.Base.SpecialRules = doc.Rule;
    o.Base.SpecialProxy = doc.Proxy;
    o.Base.RoutingMark = doc.RoutingMark;
    if (doc.Users) {
      o.Users.emplace();
      for (auto& u : *doc.Users) o.Users->push_back({u.Username, u.Password});
    }
    o.UDP = doc.UDP;
    o.Certificate = doc.Certificate;
    o.PrivateKey = doc.PrivateKey;
    o.ClientAuthType = doc.ClientAuthType;
    o.ClientAuthCert = doc.ClientAuthCert;
    o.EchKey = doc.EchKey;
    o.RealityPrivateKey = doc.Reality.PrivateKey;
    return listener::NewProxyListener(std::move(o));
  };
}

}  // namespace

void RegisterProxyType(std::string type, ProxyFactory f) {
  gProxies.Add(std::move(type), std::move(f));
}
void RegisterGroupType(std::string type, GroupFactory f) {
  gGroups.Add(std::move(type), std::move(f));
}
void RegisterProxyProviderType(std::string type, ProviderFactory f) {
  gProxyProviders.Add(std::move(type), std::move(f));
}
void RegisterRuleProviderType(std::string type, ProviderFactory f) {
  gRuleProviders.Add(std::move(type), std::move(f));
}
void RegisterListenerType(std::string type, ListenerFactory f) {
  gListeners.Add(std::move(type), std::move(f));
}
const ProxyFactory* FindProxyType(std::string_view t) { return gProxies.Find(t); }
const GroupFactory* FindGroupType(std::string_view t) { return gGroups.Find(t); }
const ProviderFactory* FindProxyProviderType(std::string_view t) { return gProxyProviders.Find(t); }
const ProviderFactory* FindRuleProviderType(std::string_view t) { return gRuleProviders.Find(t); }
const ListenerFactory* FindListenerType(std::string_view t) { return gListeners.Find(t); }
void RegisterDNS() { gDNS = true; }
void RegisterSniffer() { gSniffer = true; }
bool HasDNS() { return gDNS; }
bool HasSniffer() { return gSniffer; }

void RegisterBuiltinFactories() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterProxyType("direct", [](const value::Value& m) -> Result<constant::ProxyAdapterPtr> {
      auto doc = decodeProxy<namedProxyDoc>(m);
      if (!doc) return Fail(doc.error());
      return constant::ProxyAdapterPtr(outbound::NewDirectWithOption(directOption(*doc)));
    });
    RegisterProxyType("dns", [](const value::Value& m) -> Result<constant::ProxyAdapterPtr> {
      auto doc = decodeProxy<namedProxyDoc>(m);
      if (!doc) return Fail(doc.error());
      return constant::ProxyAdapterPtr(outbound::NewDnsWithOption(directOption(*doc)));
    });
    RegisterProxyType("reject", [](const value::Value& m) -> Result<constant::ProxyAdapterPtr> {
      auto doc = decodeProxy<namedProxyDoc>(m);
      if (!doc) return Fail(doc.error());
      return constant::ProxyAdapterPtr(outbound::NewRejectWithOption(doc->Name));
    });
    RegisterProxyType("rematch", [](const value::Value& m) -> Result<constant::ProxyAdapterPtr> {
      auto doc = decodeProxy<rematchProxyDoc>(m);
      if (!doc) return Fail(doc.error());
      auto a = outbound::NewRematchWithOption(doc->Name, doc->TargetRematchName.value_or(""),
                                              doc->TargetSubRule.value_or(""));
      if (!a) return Fail(a.error());
      return constant::ProxyAdapterPtr(*a);
    });
    RegisterOutboundTypes();
    RegisterListenerType("http", proxyListenerFactory("http", false));
    RegisterListenerType("socks", proxyListenerFactory("socks", true));
    RegisterListenerType("mixed", proxyListenerFactory("mixed", true));
  });
}

}  // namespace korvel::config
