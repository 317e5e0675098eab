/*
 * Turns a decoded configuration document into one Config of live objects, stopping at the first
 * error. Control runs through ParseRawConfig, which calls one helper per section, and the helpers
 * share the Config being filled. Their order matters: proxies come before the rules and tunnels
 * that name them, rule providers before rules, and DNS before the TUN settings. Lookups of proxy,
 * group, provider and listener types go through factory registries that must be filled first. The
 * geo settings are process-wide, so they are switched for the duration of the parse and then put
 * back.
 */
#include "config/parse.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapter/outbound/outbound.hpp"
#include "adapter/outboundgroup/kinds.hpp"
#include "adapter/outboundgroup/parser.hpp"
#include "adapter/provider/healthcheck.hpp"
#include "adapter/provider/provider.hpp"
#include "adapter/parser.hpp"
#include "adapter/proxy/proxy.hpp"
#include "common/format.hpp"
#include "component/geodata/settings.hpp"
#include "component/trie/domain_trie.hpp"
#include "config/factory.hpp"
#include "config/parse_dns.hpp"
#include "config/parse_sniffer.hpp"
#include "constant/path.hpp"
#include "platform/net/net.hpp"
#include "rules/parser.hpp"
#include "tunnel/tunnel.hpp"

namespace korvel::config {

namespace {

// Gives an empty string when m is null or not a map, and when the key is absent or its value is
// not a scalar; callers cannot tell these cases apart.
std::string textAt(const value::Value& m, std::string_view key) {
  if (!m || !m->IsMap()) return {};
  const value::Node* n = m->Find(key);
  return n && n->IsScalar() ? std::string(n->Text()) : std::string();
}
bool hasKey(const value::Value& m, std::string_view key) {
  return m && m->IsMap() && m->Find(key) != nullptr;
}

// Mostly a plain copy into the types the engine uses. The Tun and TuicServer parts of Inbound are
// not set here: ParseRawConfig fills them later, since the TUN address depends on the parsed DNS
// section.
General parseGeneral(const RawConfig& r) {
  General g;
  auto& in = g.Inbound;
  in.Port = static_cast<int>(r.Port);
  in.SocksPort = static_cast<int>(r.SocksPort);
  in.RedirPort = static_cast<int>(r.RedirPort);
  in.TProxyPort = static_cast<int>(r.TProxyPort);
  in.MixedPort = static_cast<int>(r.MixedPort);
  in.ShadowSocksConfig = r.ShadowSocksConfig;
  in.VmessConfig = r.VmessConfig;
  in.Authentication = r.Authentication;
  in.SkipAuthPrefixes = r.SkipAuthPrefixes;
  in.LanAllowedIPs = r.LanAllowedIPs;
  in.LanDisAllowedIPs = r.LanDisAllowedIPs;
  in.AllowLan = r.AllowLan;
  in.BindAddress = r.BindAddress;
  in.InboundTfo = r.InboundTfo;
  in.InboundMPTCP = r.InboundMPTCP;
  g.Mode = r.Mode;
  g.UnifiedDelay = r.UnifiedDelay;
  g.LogLevel = r.LogLevel;
  g.IPv6 = r.IPv6;
  g.Interface = r.Interface;
  g.RoutingMark = static_cast<int>(r.RoutingMark);
  g.TCPConcurrent = r.TCPConcurrent;
  g.KeepAliveIdle = r.KeepAliveIdle;
  g.KeepAliveInterval = r.KeepAliveInterval;
  g.DisableKeepAlive = r.DisableKeepAlive;
  g.FindProcessMode = r.FindProcessMode;
  // Taken from the "sniffer" section, though it is kept with the general settings.
  g.Sniffing = r.Sniffer.Enable;
  g.GlobalUA = r.GlobalUA;
  g.ETagSupport = r.ETagSupport;
  // Without the clamp, a negative number cast to size_t would become an enormous limit.
  // ParseRawConfig has already refused negatives, so here it is a second guard.
  g.MaxUDPSessions = static_cast<size_t>(std::max<int64_t>(r.MaxUDPSessions, 0));
  g.MaxUDPSessionsPerClient = static_cast<size_t>(std::max<int64_t>(r.MaxUDPSessionsPerClient, 0));
  g.GeoXUrl = r.GeoXUrl;
  g.GeoAutoUpdate = r.GeoAutoUpdate;
  g.GeoUpdateInterval = r.GeoUpdateInterval;
  g.GeodataMode = r.GeodataMode;
  g.GeodataLoader = r.GeodataLoader;
  g.GeositeMatcher = r.GeositeMatcher;
  return g;
}

// The geo settings of the document are in force while it is parsed (GEOIP and GEOSITE rules
// load their data as they are built); the ones before come back when parsing ends, however
// it ends. They are the only general settings that building reads: the switches of the data
// plane (mode, interface, routing mark, keep-alive, ...) wait for ApplyConfig, so connections
// made while a document is parsed, or after it was refused, never run on its settings.
class GeoSettingsScope {
 public:
  // The initializers copy the current settings before the body overwrites them, so the reads must
  // stay in the initializer list or at least ahead of ApplyGeoSettings.
  explicit GeoSettingsScope(const General& g)
      : mode_(geodata::GeodataMode()),
        loader_(geodata::Loader()),
        matcher_(geodata::SiteMatcherKind()),
        urls_(geodata::GetGeoXUrl()) {
    ApplyGeoSettings(g);
  }
  // Runs on each way out of the parse, early error returns included. It calls the setters
  // directly, as the saved values are already in the geodata component's own types.
  ~GeoSettingsScope() {
    geodata::SetGeodataMode(mode_);
    geodata::SetLoader(loader_);
    geodata::SetSiteMatcher(matcher_);
    geodata::SetGeoXUrl(urls_);
  }

 private:
  bool mode_;
  std::string loader_, matcher_;
  geodata::GeoXUrl urls_;
};

// The name is copied out first because the pointer is moved away on the next line. An entry
// already under that name is replaced without notice, so callers check for duplicates beforehand
// where one is possible.
void addProxy(constant::ProxyTable& t, constant::ProxyAdapterPtr a) {
  std::string name = a->Name();
  t[name] = adapter::NewProxy(std::move(a));
}

// Every "dialer-proxy" names a proxy or group of the table, and following those names from
// any proxy never comes back to one already on the way.
Status validateDialerProxies(const constant::ProxyTable& proxies) {
  // This pass has to finish first: the walk below dereferences the result of find without a check,
  // relying on each named proxy being present.
  for (const auto& [name, p] : proxies) {
    std::string via = p->ProxyInfo().DialerProxy;
    if (!via.empty() && !proxies.count(via)) {
      return Fail(Errorf("proxy [%s] dialer-proxy [%s] not found", name, via));
    }
  }
  // Each proxy is walked once: a walk ends at a proxy without "dialer-proxy" or at one an
  // earlier walk already cleared (a long chain was walked again from each of its members).
  enum : uint8_t { kUnseen, kOnTheWay, kCleared };
  // The views point at the table's own keys, which stay put because the table is const here.
  std::unordered_map<std::string_view, uint8_t> state;
  state.reserve(proxies.size());
  std::vector<std::string_view> way;
  for (const auto& [name, p] : proxies) {
    way.clear();
    // With a via b and b via c, the walk from a marks a, b and c on the way and then clears all
    // three. The later walks from b and c stop at their first step.
    for (auto at = proxies.find(name);;) {
      uint8_t& st = state[at->first];
      if (st == kCleared) break;
      // With a via b and b via a, the walk from a marks both and then meets a again. The name
      // reported is the one the walk started from, which may lie outside the loop it ran into.
      if (st == kOnTheWay) {
        return Fail(Errorf("proxy [%s] has circular dialer-proxy dependency", name));
      }
      st = kOnTheWay;
      way.push_back(at->first);
      std::string via = at->second->ProxyInfo().DialerProxy;
      if (via.empty()) break;
      at = proxies.find(via);
    }
    // Reached only when the walk ended without a loop, so each member on it is known to be good.
    for (auto v : way) state[v] = kCleared;
  }
  return Ok();
}

// Fills c.Proxies and c.Providers in dependency order: built-in adapters, configured proxies,
// proxy providers, groups, then the "default" provider and GLOBAL. The dialer-proxy check comes
// last.
Status parseProxies(const RawConfig& r, Config& c) {
  // These go in first, so a configured proxy that takes one of their names is refused below as a
  // duplicate.
  for (auto a : {constant::ProxyAdapterPtr(outbound::NewDirect()),
                 constant::ProxyAdapterPtr(outbound::NewReject()),
                 constant::ProxyAdapterPtr(outbound::NewRejectDrop()),
                 constant::ProxyAdapterPtr(outbound::NewCompatible()),
                 constant::ProxyAdapterPtr(outbound::NewPass()),
                 constant::ProxyAdapterPtr(outbound::NewPassRule())}) {
    addProxy(c.Proxies, a);
  }
  auto& tunnel = tunnel::Default();
  // GLOBAL's members: DIRECT, REJECT, every proxy and every group, in document order.
  std::vector<std::string> globalNames{"DIRECT", "REJECT"};
  std::vector<std::string> proxyNames, providerNames;
  for (size_t i = 0; i < r.Proxy.size(); ++i) {
    auto p = adapter::ParseProxy(r.Proxy[i], {.TunnelForAPI = &tunnel});
    if (!p) return Fail(Errorf("proxy %d: %w", i, p.error()));
    const std::string& name = (*p)->Name();
    if (c.Proxies.count(name)) return Fail(Errorf("proxy %s is the duplicate name", name));
    globalNames.push_back(name);
    proxyNames.push_back(name);
    c.Proxies[name] = std::move(*p);
  }
  bool hasGlobal = false;
  // Names are collected before a single group is built, so that each group factory can be given
  // the full set.
  std::set<std::string, std::less<>> groupNames;
  std::map<std::string, size_t, std::less<>> groupIndex;  // where each group is in the document
  for (size_t i = 0; i < r.ProxyGroup.size(); ++i) {
    const value::Node* n = r.ProxyGroup[i] && r.ProxyGroup[i]->IsMap()
                               ? r.ProxyGroup[i]->Find("name")
                               : nullptr;
    // Stricter than textAt, which accepts any scalar: a group whose name is a bare number is
    // refused here.
    if (!n || n->kind() != value::Kind::kString) {
      return Fail(Errorf("proxy group %d: missing name", i));
    }
    std::string name(n->Text());
    // Remembers whether the document defines GLOBAL itself, in which case none is generated at the
    // end.
    hasGlobal = hasGlobal || name == "GLOBAL";
    groupNames.insert(name);
    // emplace keeps the first position if a name occurs twice.
    groupIndex.emplace(name, i);
    globalNames.push_back(std::move(name));
  }
  // Sorted as a copy: r is const, and groupIndex and globalNames still refer to document order.
  // Sorting by dependency lets a group name another that is written after it.
  std::vector<value::Value> groups = r.ProxyGroup;
  if (auto st = outboundgroup::ProxyGroupsDagSort(groups); !st) return Fail(st.error());

  provider::ParseEnv env{&tunnel, tunnel.Executor()};
  for (const auto& [name, m] : r.ProxyProvider) {
    // Reserved, because the provider holding GLOBAL's members is stored under this name further
    // down.
    if (name == "default") return Fail(Errorf("can not defined a provider called `%s`", name));
    std::string type = textAt(m, "type");
    const ProxyProviderFactory* f = FindProxyProviderType(type);
    if (!f) {
      return Fail(Errorf("parse proxy provider %s error: %w (at proxy-providers.%s.type)", name,
                         Errorf("%w: %s", provider::kErrUnsupportVehicleType, type), name));
    }
    auto pd = (*f)(name, m, env);
    if (!pd) return Fail(Errorf("parse proxy provider %s error: %w", name, pd.error()));
    c.Providers[name] = *pd;
    providerNames.push_back(name);
  }
  // Groups receive these two lists in alphabetical order, while globalNames keeps the order of the
  // document.
  std::sort(proxyNames.begin(), proxyNames.end());
  std::sort(providerNames.begin(), providerNames.end());

  outboundgroup::GroupContext ctx{c.Proxies, c.Providers, proxyNames, providerNames, groupNames,
                                  tunnel.Executor()};
  // Here i counts in sorted order. The error for an unknown type therefore gives two numbers: i,
  // and the group's place in the document from groupIndex, which is the one that leads a user to
  // the right entry.
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& m = groups[i];
    std::string name = textAt(m, "name");
    std::string type = textAt(m, "type");
    const GroupFactory* f = FindGroupType(type);
    if (!f) {
      return Fail(Errorf("proxy group[%d]: %w (at proxy-groups[%d].type)", i,
                         outboundgroup::UnsupportedType(name, type), groupIndex[name]));
    }
    auto g = (*f)(m, ctx);
    if (!g) return Fail(Errorf("proxy group[%d]: %w", i, g.error()));
    // Catches a group whose name is already held by a built-in adapter, a configured proxy or an
    // earlier group; addProxy would otherwise replace that entry.
    if (c.Proxies.count(name)) return Fail(Errorf("proxy group %s: the duplicate name", name));
    addProxy(c.Proxies, *g);
  }

  // Resolved only now that groups are in the table as well. The list is completed before a
  // generated GLOBAL is added, so that GLOBAL does not become a member of itself.
  auto members = std::make_shared<constant::ProxyList>();
  for (const auto& n : globalNames) {
    auto it = c.Proxies.find(n);
    if (it == c.Proxies.end()) continue;
    auto t = it->second->Type();
    // Pass and PassRule entries are kept out of the list that GLOBAL offers.
    if (t == constant::AdapterType::Pass || t == constant::AdapterType::PassRule) continue;
    members->push_back(it->second);
  }
  auto hc = provider::HealthCheck::New(
      nullptr, {.Url = "", .TimeoutMs = 5000, .Lazy = true,
                .Executor = tunnel.Executor()});
  auto def = provider::CompatibleProvider::New("default", std::move(members), std::move(hc));
  if (!def) return Fail(def.error());
  c.Providers["default"] = *def;
  // A GLOBAL group from the document takes precedence. Otherwise a selector is made whose only
  // source is the "default" provider built just above.
  if (!hasGlobal) {
    outboundgroup::GroupBaseOptions o;
    o.Name = "GLOBAL";
    o.Type = constant::AdapterType::Selector;
    o.Providers = {*def};
    // at() would throw if the name were missing; the built-in adapters added at the start of this
    // function guarantee it.
    o.EmptyFallback = c.Proxies.at("COMPATIBLE");
    o.Executor = tunnel.Executor();
    addProxy(c.Proxies, std::make_shared<outboundgroup::Selector>(std::move(o), ""));
  }
  // Has to be the last step, because a "dialer-proxy" may name any group, the generated GLOBAL
  // included.
  return validateDialerProxies(c.Proxies);
}

// Builds the listener objects and stores them by name. A later listener with a name already in use
// is an error rather than a replacement.
Status parseListeners(const RawConfig& r, Config& c) {
  for (size_t i = 0; i < r.Listeners.size(); ++i) {
    const auto& m = r.Listeners[i];
    const value::Node* t = m && m->IsMap() ? m->Find("type") : nullptr;
    // The type must be written as a string; a number or a list is reported in the same way as a
    // missing key.
    if (!t || t->kind() != value::Kind::kString) {
      return Fail(Errorf("proxy %d: %w", i, Error("missing type")));
    }
    const ListenerFactory* f = FindListenerType(t->Text());
    if (!f) {
      return Fail(Errorf("proxy %d: %w", i,
                         Errorf("unsupport proxy type: %s (at listeners[%d].type)", t->Text(), i)));
    }
    auto l = (*f)(m);
    if (!l) return Fail(Errorf("proxy %d: %w", i, l.error()));
    const std::string& name = (*l)->Name();
    if (c.Listeners.count(name)) return Fail(Errorf("listener %s is the duplicate name", name));
    c.Listeners[name] = *l;
  }
  return Ok();
}

Status parseRuleProviders(const RawConfig& r, Config& c) {
  for (const auto& [name, m] : r.RuleProvider) {
    // Every type goes to the rule-provider factory, which names an unknown one itself.
    const RuleProviderFactory* f = FindRuleProviderType(textAt(m, "type"));
    // f is dereferenced right after this, so the "file" type has to be registered, which
    // RegisterBuiltinFactories must have done by now.
    if (!f) f = FindRuleProviderType("file");
    auto p = (*f)(name, m);
    if (!p) return Fail(p.error());
    c.RuleProviders[name] = std::move(*p);
  }
  return Ok();
}

// Needs c.Proxies and c.RuleProviders complete, as the two callbacks answer from them whether a
// name used in a rule exists.
Status parseRules(const RawConfig& r, Config& c) {
  rules::RuleListOptions opts;
  // Both callbacks capture c by reference and look the name up when they are called, so they must
  // not outlive this function's use of c.
  opts.HasProxy = [&](std::string_view n) { return c.Proxies.find(n) != c.Proxies.end(); };
  opts.HasRuleProvider = [&](std::string_view n) {
    return c.RuleProviders.find(n) != c.RuleProviders.end();
  };
  rules::SubRuleLines lines;
  for (const auto& [name, list] : r.SubRules) lines.emplace_back(name, list);
  // Sub-rules are parsed first because the main list may refer to them; their table goes into opts
  // only for the second call.
  auto sub = rules::ParseSubRules(lines, opts);
  if (!sub) return Fail(sub.error());
  c.SubRules = *sub;
  opts.SubRules = c.SubRules;
  opts.Wrap = true;
  auto main = rules::ParseRuleList("rules", r.Rule, opts);
  if (!main) return Fail(main.error());
  c.Rules = std::move(*main);
  return Ok();
}

// The addresses that "lan" stands for: every interface address except loopback and
// link-local unicast ones.
std::vector<std::string> lanAddresses() {
  std::vector<std::string> out;
  for (const auto& a : platform::LocalAddresses()) {
    // Goes through text to get from the platform's address type to IpAddr. An address that doesn't
    // parse is left out and is not an error.
    std::optional<IpAddr> ip = IpAddr::Parse(a.to_string());
    if (!ip) continue;
    IpAddr u = ip->Unmap();
    if (u.IsLoopback() || u.IsLinkLocalUnicast()) continue;
    out.push_back(u.String());
  }
  return out;
}

// Refuses an alias chain that comes back to the entry it starts from (a name aliased to
// itself, directly, in several steps, or through a wildcard that matches its own alias).
// Checked on the whole table, so the outcome does not depend on the order of the keys: an
// alias whose target falls under the entry's own wildcard is fine when the target has an entry
// of its own. Entries are tried from the last one in the document, so a cycle is named by its
// member that comes last there, the one that closes it.
struct hostAlias {
  std::string Domain;  // the entry's pattern
  std::string Target;  // the name it is an alias of
};
Status checkAliasCycles(const resolver::HostsTable& table, const std::vector<hostAlias>& aliases) {
  // Which alias entry a name reaches: the same patterns, valued by their place. The table's
  // best match for a name, when it is an alias, is the best match among the aliases too.
  trie::DomainTrie<size_t> owners;
  // The status can be ignored: each of these patterns has already been inserted into the hosts
  // table without error.
  for (size_t i = 0; i < aliases.size(); ++i) (void)owners.Insert(aliases[i].Domain, i);
  std::vector<size_t> passed;
  // With a aliased to b (entry 0) and b to a (entry 1), the walk starts at entry 1. Its target a
  // belongs to entry 0, whose target b belongs to entry 1 again, so the error names b.
  for (size_t e = aliases.size(); e-- > 0;) {
    passed.clear();
    for (std::string next = aliases[e].Target; passed.size() < aliases.size();) {
      const resolver::HostsTable::Node* at = table.Search(next);
      const auto* owner = owners.Search(next);
      // The chain ends harmlessly at a name that has no entry, or at one that maps to addresses.
      if (!at || !at->Data().IsDomain || !owner) break;
      if (owner->Data() == e) {
        return Fail(Errorf("%s, there is a cycle in domain name mapping", aliases[e].Domain));
      }
      // The chain has run into a loop that doesn't contain entry e. It stops here without an
      // error, since that loop is reported when one of its own members is the starting entry.
      if (std::find(passed.begin(), passed.end(), owner->Data()) != passed.end()) break;
      passed.push_back(owner->Data());
      next = at->Data().Domain;
    }
  }
  return Ok();
}

// Each entry is reduced to a list of texts, which NewHostValue then reads as addresses or as an
// alias. The alias check has to wait until all entries are in the table.
Status parseHosts(const RawConfig& r, Config& c) {
  std::vector<hostAlias> aliases;  // in document order
  auto table = std::make_shared<resolver::HostsTable>();
  resolver::HostValue loopback{false, {IpAddr::V4(127, 0, 0, 1)}, {}};
  // A failure here is only logged, whereas a "hosts" entry that cannot be inserted ends the parse.
  if (auto st = table->Insert("localhost", std::move(loopback)); !st) {
    log::Errorln("insert localhost to host error: %s", st.error());
  }
  for (const auto& [domain, v] : r.Hosts) {
    std::vector<std::string> texts;
    // A raw pointer, null when the entry has no value, so the branches below can treat a missing
    // value and a wrong kind alike.
    const value::Node* n = v ? v.operator->() : nullptr;
    // A null value counts as a scalar, so it is excluded explicitly; it would otherwise go on as
    // text instead of reaching the error below.
    if (n && n->IsScalar() && !n->IsNull()) {
      texts.emplace_back(n->Text());
    } else if (n && n->IsList()) {
      for (const auto& item : *n) {
        if (!item.IsScalar() || item.IsNull()) {
          return Fail(Errorf("hosts %s: expected an address or a domain name, got %s (at hosts.%s)",
                             domain, value::KindName(item.kind()), domain));
        }
        texts.emplace_back(item.Text());
      }
    } else {
      return Fail(Errorf("hosts %s: expected an address, a list of addresses or a domain name, "
                         "got %s (at hosts.%s)",
                         domain, n ? value::KindName(n->kind()) : std::string_view("null"),
                         domain));
    }
    // "lan" is special only as the sole value, whether written plainly or as a list of one. Beside
    // other values it is passed on as written, and so it is when no interface address is found.
    if (texts.size() == 1 && texts[0] == "lan") {
      auto lan = lanAddresses();
      if (lan.empty()) {
        log::Errorln("insert lan to host error: %s", "no interface address found");
      } else {
        texts = std::move(lan);
      }
    }
    auto hv = resolver::NewHostValue(texts);
    if (!hv) return Fail(Errorf("%s is not a valid value", domain));
    if (auto st = table->Insert(domain, *hv); !st) {
      return Fail(Errorf("hosts %s: %w (at hosts)", domain, st.error()));
    }
    // Only aliases can form a loop, so entries that hold addresses are not recorded.
    if (hv->IsDomain) aliases.push_back({domain, hv->Domain});
  }
  if (auto st = checkAliasCycles(*table, aliases); !st) return st;
  // Compacted after the last insertion, and only once the table has been accepted.
  table->Optimize();
  c.Hosts = std::move(table);
  return Ok();
}

// Must run after parseProxies, since a tunnel may name any proxy or group. An empty name is
// allowed and skips the lookup.
Status parseTunnels(const RawConfig& r, Config& c) {
  for (const auto& t : r.Tunnels) {
    listener::Tunnel x{t.Network, t.Address, t.Target, t.Proxy};
    if (auto st = listener::ValidateTunnel(x); !st) return Fail(st.error());
    if (!x.Proxy.empty() && !c.Proxies.count(x.Proxy)) {
      return Fail(Errorf("tunnel proxy %s not found", x.Proxy));
    }
    c.Tunnels.push_back(std::move(x));
  }
  return Ok();
}

// A relative path that stays where it is put: not empty, not absolute, no ".." climbing out.
bool isLocalPath(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  std::string clean = constant::CleanPath(p);
  // The cleaned form decides. One that is ".." or begins with "../", such as "../ui", is refused,
  // while "..ui" passes because it is an ordinary name.
  return clean != ".." && clean.rfind("../", 0) != 0;
}

// Both path checks apply only to keys that are set, and they come before any copying. The
// remaining keys are taken over without a check.
Result<Controller> parseController(const RawConfig& r) {
  if (!r.ExternalUI.empty() && !constant::IsSafePath(r.ExternalUI)) {
    return Fail(constant::ErrNotSafePath(r.ExternalUI));
  }
  if (!r.ExternalUIName.empty() && !isLocalPath(r.ExternalUIName)) {
    return Fail(Errorf("external UI name is not local: %s", r.ExternalUIName));
  }
  Controller c;
  c.ExternalController = r.ExternalController;
  c.ExternalControllerTLS = r.ExternalControllerTLS;
  c.ExternalControllerUnix = r.ExternalControllerUnix;
  c.ExternalControllerPipe = r.ExternalControllerPipe;
  c.ExternalControllerRoutingMark = r.ExternalControllerRoutingMark;
  c.ExternalUI = r.ExternalUI;
  c.ExternalUIURL = r.ExternalUIURL;
  c.ExternalUIName = r.ExternalUIName;
  c.ExternalDohServer = r.ExternalDohServer;
  c.Secret = r.Secret;
  c.Cors = r.ExternalControllerCors;
  return c;
}

// The braces fill each struct by position, so the order here must match the member order in
// parse.hpp. Swapping two members of the same type, such as the NTP port and interval, would still
// compile and exchange their values.
void copySections(const RawConfig& r, Config& c) {
  c.Experimental = {r.Experimental.QUICGoDisableGSO, r.Experimental.QUICGoDisableECN,
                    r.Experimental.IP4PEnable};
  c.IPTables = {r.IPTables.Enable, r.IPTables.InboundInterface, r.IPTables.Bypass,
                r.IPTables.DnsRedirect};
  c.NTP = {r.NTP.Enable, r.NTP.Server, r.NTP.Port, r.NTP.Interval, r.NTP.DialerProxy,
           r.NTP.WriteToSystem};
  c.Profile = {r.Profile.StoreSelected, r.Profile.StoreFakeIP};
  c.TLS = {r.TLS.Certificate, r.TLS.PrivateKey, r.TLS.ClientAuthType, r.TLS.ClientAuthCert,
           r.TLS.EchKey, r.TLS.CustomTrustCert};
}

// Every "tun" key as written, and the device's IPv4 address: a /30 at the fake-IP range's
// address (198.18.0.1/30 without one). IPv6 addresses only where IPv6 is usable.
Tun parseTun(const RawConfig& r, const Config& c, bool ipv6) {
  // Reads c.DNS, so it must be called after the DNS section is stored; before that, the fake-IP
  // range would look unset and the fallback address would be chosen.
  Tun t;
  // Assigns only the RawTun base of t, which copies each of the section's keys at once and leaves
  // Inet4Address for below.
  static_cast<RawTun&>(t) = r.Tun;
  if (!ipv6) t.Inet6Address.clear();
  IpAddr at = c.DNS.FakeIPRange ? c.DNS.FakeIPRange->IPNet().Addr : IpAddr::V4(198, 18, 0, 1);
  t.Inet4Address = {Prefix{at, 30}};
  return t;
}

}  // namespace

// Changes state shared by the whole process. While parsing it is called through GeoSettingsScope,
// which undoes it; a direct call lasts until the next change.
void ApplyGeoSettings(const General& g) {
  geodata::SetGeodataMode(g.GeodataMode);
  geodata::SetLoader(g.GeodataLoader);
  geodata::SetSiteMatcher(g.GeositeMatcher);
  geodata::SetGeoXUrl({g.GeoXUrl.GeoIp, g.GeoXUrl.Mmdb, g.GeoXUrl.ASN, g.GeoXUrl.GeoSite});
}

Result<ConfigPtr> ParseRawConfig(const RawConfig& raw) {
  // Comes first because the section helpers look up their types in the registries this fills.
  RegisterBuiltinFactories();
  log::Infoln("Start initial configuration in progress");
  auto start = std::chrono::steady_clock::now();
  auto c = std::make_shared<Config>();
  // Has to precede parseGeneral, which clamps to 0: a limit of -1 would otherwise quietly turn
  // into "no limit".
  for (auto [key, v] : {std::pair{"max-udp-sessions", raw.MaxUDPSessions},
                        std::pair{"max-udp-sessions-per-client", raw.MaxUDPSessionsPerClient}}) {
    if (v < 0) return Fail(Errorf("%s: %d is negative (0 means no limit)", key, v));
  }
  c->General = parseGeneral(raw);
  // The old key is reported but does not stop the parse, and its value is not used.
  if (!raw.GlobalClientFingerprint.empty()) {
    log::Errorln(
        "The `global-client-fingerprint` configuration is removed, please set "
        "`client-fingerprint` directly on the proxy instead");
  }
  // Needs a name: an unnamed temporary would be destroyed at the end of this statement and put the
  // old settings back before a single rule is built.
  GeoSettingsScope geo(c->General);
  auto controller = parseController(raw);
  if (!controller) return Fail(controller.error());
  c->Controller = std::move(*controller);
  copySections(raw, *c);
  // From here the order is a dependency chain: proxies, then rule providers, then the rules that
  // refer to both.
  if (auto st = parseProxies(raw, *c); !st) return Fail(st.error());
  if (auto st = parseListeners(raw, *c); !st) return Fail(st.error());
  log::Infoln("Geodata Loader mode: %s", geodata::Loader());
  log::Infoln("Geosite Matcher implementation: %s", geodata::SiteMatcherKind());
  if (auto st = parseRuleProviders(raw, *c); !st) return Fail(st.error());
  if (auto st = parseRules(raw, *c); !st) return Fail(st.error());
  if (auto st = parseHosts(raw, *c); !st) return Fail(st.error());
  // VerifyIP6 runs only when the document enables IPv6. The result is used for the TUN addresses
  // alone; General.IPv6 keeps the value as written.
  const bool ipv6 = raw.IPv6 && VerifyIP6();
  auto dnsCfg = ParseDNS(raw);
  if (!dnsCfg) return Fail(dnsCfg.error());
  c->DNS = std::move(*dnsCfg);
  // Placed after the DNS result is stored, because parseTun takes the device address from its
  // fake-IP range.
  c->General.Inbound.Tun = parseTun(raw, *c, ipv6);
  c->General.Inbound.TuicServer = raw.TuicServer;
  auto users = listener::ParseAuthentication(raw.Authentication);
  if (!users) return Fail(users.error());
  c->Users = std::move(*users);
  if (auto st = parseTunnels(raw, *c); !st) return Fail(st.error());
  auto snifferCfg = ParseSniffer(raw);
  if (!snifferCfg) return Fail(snifferCfg.error());
  c->Sniffer = std::move(*snifferCfg);
  // Measured on the steady clock, so a change of the system time during the parse cannot distort
  // the duration.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  log::Infoln("Initial configuration complete, total time: %dms", ms);
  // On return geo goes out of scope and the earlier geo settings come back, so whoever installs
  // this Config has to apply its geo settings again.
  return c;
}

Result<ConfigPtr> Parse(std::string_view document) {
  auto raw = UnmarshalRawConfig(document);
  // A document that cannot be decoded is refused here, before factories are registered or any geo
  // setting is touched.
  if (!raw) return Fail(raw.error());
  return ParseRawConfig(*raw);
}

}  // namespace korvel::config
