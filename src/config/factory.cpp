/*
 * Keeps the tables that map an entry's type text to the function that builds it, and fills them
 * with the built-in types. Listener factories first decode the free-form mapping into a small
 * document struct and then copy its fields into the options the listener constructors take; groups
 * and providers pass the mapping on to their own parsers. The built-in registration also installs
 * the hooks that let DNS matchers and RULE-SET rules reach the process-wide tunnel. Registration
 * has to be finished before the parser starts looking types up.
 */
#include "config/factory.hpp"

#include <map>
#include <mutex>

#include "common/format.hpp"
#include "common/structure/structure.hpp"
#include "component/geodata/geodata.hpp"
#include "component/updater/updater.hpp"
#include "constant/matcher.hpp"
#include "rules/parser.hpp"
#include "rules/provider/provider.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::config {

namespace {

// A mutex-guarded map from type text to factory. Adding a type that is already present replaces
// its factory.
template <typename F>
struct registry {
  std::mutex mu;
  // std::less<> allows lookup by string_view without building a std::string first. Comparison is
  // exact, so "HTTP" does not find "http".
  std::map<std::string, F, std::less<>> items;
  void Add(std::string type, F f) {
    std::lock_guard lock(mu);
    items[std::move(type)] = std::move(f);
  }
  // Null means the type is unknown. The pointer is used after the lock is released: map nodes do
  // not move when other types are added, but registering the same type again overwrites the
  // pointed-to function in place.
  const F* Find(std::string_view type) {
    std::lock_guard lock(mu);
    auto it = items.find(type);
    return it == items.end() ? nullptr : &it->second;
  }
};

registry<GroupFactory> gGroups;
registry<ProxyProviderFactory> gProxyProviders;
registry<RuleProviderFactory> gRuleProviders;
registry<ListenerFactory> gListeners;
std::atomic<bool> gDNS{false};

// The keys of http, socks and mixed entries.
struct userDoc {
  std::string Username;
  std::string Password;
  // The table is a function-local static: built on first use, with thread-safe initialisation, and
  // shared by later decodes.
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
// The keys every listener entry has.
struct baseDoc {
  std::string Name;
  std::string Listen;
  std::string Port;
  std::string Rule;
  std::string Proxy;
  int64_t RoutingMark = 0;
  static const structure::Fields<baseDoc>& Fields() {
    using T = baseDoc;
    static const structure::Fields<T> f{
        structure::Field("Name", &T::Name, R"(inbound:"name,omitempty")"),
        structure::Field("Listen", &T::Listen, R"(inbound:"listen,omitempty")"),
        structure::Field("Port", &T::Port, R"(inbound:"port,omitempty")"),
        structure::Field("Rule", &T::Rule, R"(inbound:"rule,omitempty")"),
        structure::Field("Proxy", &T::Proxy, R"(inbound:"proxy,omitempty")"),
        structure::Field("RoutingMark", &T::RoutingMark, R"(inbound:"routing-mark,omitempty")"),
    };
    return f;
  }
  // The arguments are positional and the first five are all strings, so swapping two of them would
  // still compile. Keep them in the order BaseOption expects.
  listener::BaseOption Option() const {
    return listener::BaseOption{Name, Listen, Port, Rule, Proxy, RoutingMark};
  }
};

// An entry's keys into doc (udp set to its type's default first).
template <typename Doc>
Result<Doc> decodeEntry(const value::Value& m, bool udpDefault) {
  structure::Options opts;
  opts.TagName = "inbound";
  opts.WeaklyTypedInput = true;
  opts.KeyReplacer = true;
  structure::Decoder d(opts);
  Doc doc;
  // Has to precede Decode, so that a udp key in the entry overrides the default; set afterwards,
  // it would discard what the user wrote.
  doc.UDP = udpDefault;
  if (auto st = d.Decode(m, doc); !st) return Fail(st.error());
  return doc;
}

struct listenerDoc {
  baseDoc Base;
  // Optional, to keep an entry without users apart from one with an empty list.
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
        structure::Embed(&T::Base),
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

ListenerFactory proxyListenerFactory(std::string type, bool udpDefault) {
  // Captures by value because the returned function is stored in the registry and outlives this
  // call's parameters.
  return [type, udpDefault](const value::Value& m) -> Result<listener::InboundListenerPtr> {
    auto decoded = decodeEntry<listenerDoc>(m, udpDefault);
    if (!decoded) return Fail(decoded.error());
    const listenerDoc& doc = *decoded;
    listener::ProxyOption o;
    o.Type = type;
    o.Base = doc.Base.Option();
    // Carries the difference between no list and an empty list over: o.Users is engaged exactly
    // when doc.Users is, even with nothing to copy.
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
    // Kept apart from o.PrivateKey above: this one comes from the nested reality-config section,
    // that one from the entry's own private-key.
    o.RealityPrivateKey = doc.Reality.PrivateKey;
    return listener::NewProxyListener(std::move(o));
  };
}

// The keys of redir and tproxy (udp) and tunnel (network, target) entries.
struct entryDoc {
  baseDoc Base;
  bool UDP = false;
  std::vector<std::string> Network;
  std::string Target;
  static const structure::Fields<entryDoc>& Fields() {
    using T = entryDoc;
    static const structure::Fields<T> f{
        structure::Embed(&T::Base),
        structure::Field("UDP", &T::UDP, R"(inbound:"udp,omitempty")"),
        structure::Field("Network", &T::Network, R"(inbound:"network,omitempty")"),
        structure::Field("Target", &T::Target, R"(inbound:"target,omitempty")"),
    };
    return f;
  }
};

ListenerFactory transparentListenerFactory(std::string type, bool udpDefault) {
  return [type, udpDefault](const value::Value& m) -> Result<listener::InboundListenerPtr> {
    auto doc = decodeEntry<entryDoc>(m, udpDefault);
    if (!doc) return Fail(doc.error());
    // Of the shared document only the base keys and udp are passed on; network and target matter
    // to tunnel entries.
    return listener::NewTransparentListener({type, doc->Base.Option(), doc->UDP});
  };
}

Result<listener::InboundListenerPtr> tunnelListener(const value::Value& m) {
  // The false only satisfies decodeEntry. A tunnel entry's udp value is not passed on; its network
  // list is.
  auto doc = decodeEntry<entryDoc>(m, false);
  if (!doc) return Fail(doc.error());
  return listener::NewTunnelListener({doc->Base.Option(), doc->Network, doc->Target});
}

// Rule providers see the engine through the process-wide tunnel: classical rules parse with
// its provider table for RULE-SET inside logic rules, and content swaps reach its
// rule-update subscribers.
rules::provider::ProviderEnv providerEnv() {
  rules::provider::ProviderEnv env;
  env.Parse = [](std::string_view type, std::string_view payload, std::string_view target,
                 std::span<const std::string> params) {
    return rules::ParseRule(type, payload, target, params, rules::ParseContext{});
  };
  // The tunnel is looked up when an update arrives, not when the environment is built, so creating
  // an environment does not touch it.
  env.OnRuleUpdate = [](const constant::RuleProvider& p) {
    tunnel::Default().RuleUpdateCallback().Emit(p);
  };
  return env;
}

Result<constant::RuleProviderPtr> ruleProviderFactory(std::string_view name,
                                                      const value::Value& mapping) {
  auto p = rules::provider::ParseRuleProvider(name, mapping, providerEnv());
  if (!p) return Fail(p.error());
  // Converts the parser's result to the interface pointer that the factory signature requires.
  return constant::RuleProviderPtr(std::move(*p));
}

// "rule-set:" names of the DNS settings: the named provider of the tunnel's table at match
// time (the table the configuration being parsed installs).
class RuleSetDomainMatcher final : public constant::DomainMatcher {
 public:
  explicit RuleSetDomainMatcher(std::string name) : name_(std::move(name)) {}
  bool MatchDomain(std::string_view host) const override {
    // The static keeps the reference after the first match, so later matches skip the lock inside
    // Default().
    static tunnel::TunnelImpl& t = tunnel::Default();
    return t.MatchRuleProviderDomain(name_, host);
  }

 private:
  std::string name_;
};

// Connects rule sets to the tunnel in two places: the matcher factory serves names in the DNS
// settings, and the default lookup serves RULE-SET rules.
void InstallRuleSetMatcherFactory() {
  constant::MatcherFactories f;
  f.RuleSet = [](std::string_view name) -> Result<constant::DomainMatcherPtr> {
    // The name is copied into a std::string because the matcher outlives the view passed in.
    return constant::DomainMatcherPtr(std::make_shared<RuleSetDomainMatcher>(std::string(name)));
  };
  constant::SetMatcherFactories(std::move(f));
  rules::SetDefaultRuleProviderLookup(
      [](std::string_view name, constant::Metadata& m, const constant::RuleMatchHelper& h) {
        // Taken once: Default() locks, and this runs for every RULE-SET match.
        static tunnel::TunnelImpl& t = tunnel::Default();
        return t.MatchRuleProvider(name, m, h);
      });
}

}  // namespace

void RegisterGroupType(std::string type, GroupFactory f) {
  gGroups.Add(std::move(type), std::move(f));
}
void RegisterProxyProviderType(std::string type, ProxyProviderFactory f) {
  gProxyProviders.Add(std::move(type), std::move(f));
}
void RegisterRuleProviderType(std::string type, RuleProviderFactory f) {
  gRuleProviders.Add(std::move(type), std::move(f));
}
void RegisterListenerType(std::string type, ListenerFactory f) {
  gListeners.Add(std::move(type), std::move(f));
}
// The Find functions return null for an unregistered type; the caller must check before calling
// through the pointer.
const GroupFactory* FindGroupType(std::string_view t) { return gGroups.Find(t); }
const ProxyProviderFactory* FindProxyProviderType(std::string_view t) {
  return gProxyProviders.Find(t);
}
const RuleProviderFactory* FindRuleProviderType(std::string_view t) {
  return gRuleProviders.Find(t);
}
const ListenerFactory* FindListenerType(std::string_view t) { return gListeners.Find(t); }
// A one-way flag: nothing here resets it, and RegisterBuiltinFactories does not call this itself.
void RegisterDNS() { gDNS = true; }
bool HasDNS() { return gDNS; }

void RegisterBuiltinFactories() {
  static std::once_flag once;
  // Concurrent callers wait until the first one has finished, so on return the tables are filled
  // whichever thread did the work. Later calls do nothing and therefore do not undo a type
  // replaced in between.
  std::call_once(once, [] {
    for (const char* kind : {"select", "url-test", "fallback", "load-balance"}) {
      // One parser serves the four group types. The registry passes it only the mapping and the
      // context, so it has to read the type from the mapping itself.
      RegisterGroupType(kind, outboundgroup::ParseProxyGroup);
    }
    for (const char* kind : {"http", "file", "inline"}) {
      RegisterProxyProviderType(kind, provider::ParseProxyProvider);
    }
    // The second argument is the udp value used when the entry has no such key: off for http and
    // redir, on for socks, mixed and tproxy.
    RegisterListenerType("http", proxyListenerFactory("http", false));
    RegisterListenerType("socks", proxyListenerFactory("socks", true));
    RegisterListenerType("mixed", proxyListenerFactory("mixed", true));
    RegisterListenerType("redir", transparentListenerFactory("redir", false));
    RegisterListenerType("tproxy", transparentListenerFactory("tproxy", true));
    RegisterListenerType("tunnel", tunnelListener);
    for (const char* type : {"file", "http", "inline"}) {
      RegisterRuleProviderType(type, ruleProviderFactory);
    }
    geodata::InstallMatcherFactories();
    updater::Install();
    InstallRuleSetMatcherFactory();
  });
}

}  // namespace korvel::config
