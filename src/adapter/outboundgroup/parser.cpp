/*
 * Turns entries of the group list into built groups, and puts the list in an order in which that
 * can be done. ProxyGroupsDagSort has to run first: ParseProxyGroup looks members up by name in
 * ctx.Proxies and does not add to it, so the groups an entry lists must already be there. Each
 * entry's map is read first into the shared options and, for kinds with keys of their own, again
 * into a small record. In between, names become providers, and a group with proxies of its own
 * adds a provider to ctx.Providers, which later entries see.
 */
#include "adapter/outboundgroup/parser.hpp"

#include <deque>
#include <map>

#include "adapter/outboundgroup/kinds.hpp"
#include "adapter/provider/healthcheck.hpp"
#include "adapter/provider/provider.hpp"
#include "adapter/proxy/proxy.hpp"
#include "common/format.hpp"
#include "common/structure/structure.hpp"
#include "component/cidr/int_ranges.hpp"
#include "log/log.hpp"

namespace korvel::outboundgroup {

namespace {

// The common keys, read into GroupOption.
struct optionDoc {
  // Ties each key to a member through its pointer. A new common key needs a row here, a member
  // below and a line in take(). The table is a function-local static, so it is built once, on
  // first use, and shared by later decodes.
  static const structure::Fields<optionDoc>& Fields() {
    using T = optionDoc;
    static const structure::Fields<T> f{
        structure::Field("Name", &T::name, R"(group:"name")"),
        structure::Field("Type", &T::type, R"(group:"type")"),
        structure::Field("Proxies", &T::proxies, R"(group:"proxies,omitempty")"),
        structure::Field("Use", &T::use, R"(group:"use,omitempty")"),
        structure::Field("URL", &T::url, R"(group:"url,omitempty")"),
        structure::Field("Interval", &T::interval, R"(group:"interval,omitempty")"),
        structure::Field("TestTimeout", &T::timeout, R"(group:"timeout,omitempty")"),
        structure::Field("MaxFailedTimes", &T::maxFailed, R"(group:"max-failed-times,omitempty")"),
        structure::Field("Lazy", &T::lazy, R"(group:"lazy,omitempty")"),
        structure::Field("DisableUDP", &T::disableUDP, R"(group:"disable-udp,omitempty")"),
        structure::Field("Filter", &T::filter, R"(group:"filter,omitempty")"),
        structure::Field("ExcludeFilter", &T::excludeFilter, R"(group:"exclude-filter,omitempty")"),
        structure::Field("ExcludeType", &T::excludeType, R"(group:"exclude-type,omitempty")"),
        structure::Field("ExpectedStatus", &T::expectedStatus,
                         R"(group:"expected-status,omitempty")"),
        structure::Field("IncludeAll", &T::includeAll, R"(group:"include-all,omitempty")"),
        structure::Field("IncludeAllProxies", &T::includeAllProxies,
                         R"(group:"include-all-proxies,omitempty")"),
        structure::Field("IncludeAllProviders", &T::includeAllProviders,
                         R"(group:"include-all-providers,omitempty")"),
        structure::Field("Hidden", &T::hidden, R"(group:"hidden,omitempty")"),
        structure::Field("Icon", &T::icon, R"(group:"icon,omitempty")"),
        structure::Field("EmptyFallback", &T::emptyFallback, R"(group:"empty-fallback,omitempty")"),
    };
    return f;
  }
  std::string name, type;
  std::vector<std::string> proxies, use;
  std::string url;
  int64_t interval = 0, timeout = 0, maxFailed = 0;
  // take() assigns every GroupOption field, so the starting values here decide, not those in
  // GroupOption; lazy has to start true in both to keep them in step.
  bool lazy = true, disableUDP = false;
  std::string filter, excludeFilter, excludeType, expectedStatus;
  bool includeAll = false, includeAllProxies = false, includeAllProviders = false, hidden = false;
  std::string icon, emptyFallback;
  // Moves the strings and lists out, which leaves the record spent: call it once, after a decode
  // that succeeded.
  GroupOption take() {
    GroupOption g;
    g.Name = std::move(name);
    g.Type = std::move(type);
    g.Proxies = std::move(proxies);
    g.Use = std::move(use);
    g.URL = std::move(url);
    g.Interval = interval;
    g.TestTimeout = timeout;
    g.MaxFailedTimes = maxFailed;
    g.Lazy = lazy;
    g.DisableUDP = disableUDP;
    g.Filter = std::move(filter);
    g.ExcludeFilter = std::move(excludeFilter);
    g.ExcludeType = std::move(excludeType);
    g.ExpectedStatus = std::move(expectedStatus);
    g.IncludeAll = includeAll;
    g.IncludeAllProxies = includeAllProxies;
    g.IncludeAllProviders = includeAllProviders;
    g.Hidden = hidden;
    g.Icon = std::move(icon);
    g.EmptyFallback = std::move(emptyFallback);
    return g;
  }
};

// This and the next two records hold just the keys that one kind adds. They are decoded from the
// same map as optionDoc, once the type is known.
struct selectorDoc {
  std::string DefaultSelected;
  static const structure::Fields<selectorDoc>& Fields() {
    static const structure::Fields<selectorDoc> f{structure::Field(
        "DefaultSelected", &selectorDoc::DefaultSelected, R"(group:"default-selected,omitempty")")};
    return f;
  }
};
struct urlTestDoc {
  uint16_t Tolerance = 0;
  static const structure::Fields<urlTestDoc>& Fields() {
    static const structure::Fields<urlTestDoc> f{
        structure::Field("Tolerance", &urlTestDoc::Tolerance, R"(group:"tolerance,omitempty")")};
    return f;
  }
};
struct loadBalanceDoc {
  std::string Strategy;
  static const structure::Fields<loadBalanceDoc>& Fields() {
    static const structure::Fields<loadBalanceDoc> f{
        structure::Field("Strategy", &loadBalanceDoc::Strategy, R"(group:"strategy,omitempty")")};
    return f;
  }
};

// Keeps empty pieces: "a|b" gives "a" and "b", "a|" gives "a" and "", and an empty text gives one
// empty piece. The last piece is pushed before the loop ends, because substr(0, npos) takes all
// that is left. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// Tells a group from a plain proxy by the class of its adapter. ParseProxyGroup uses it to refuse
// a group as the empty fallback.
bool isGroup(const constant::Proxy& p) {
  return dynamic_cast<const ProxyGroup*>(p.Adapter().get()) != nullptr;
}

// Compiles a backquote-separated list in the order written; the first expression that does not
// compile fails the whole list.
Result<std::vector<rules::Regex>> compileAll(std::string_view text) {
  std::vector<rules::Regex> out;
  // Without this return, splitOn would hand back one empty piece, and an absent filter would
  // become one expression instead of none.
  if (text.empty()) return out;
  for (auto part : splitOn(text, '`')) {
    auto re = rules::Regex::Compile(part, false);
    if (!re) return Fail(re.error());
    out.push_back(std::move(*re));
  }
  return out;
}

}  // namespace

// Passes the decoder's error on unworded, since the callers dress it differently: ParseProxyGroup
// puts kErrFormat before it, ProxyGroupsDagSort the group's name.
Result<GroupOption> DecodeGroupOption(const value::Value& mapping) {
  optionDoc doc;
  if (auto st = structure::GroupDecoder().Decode(mapping, doc); !st) return Fail(st.error());
  return doc.take();
}

// Both worded errors wrap kErrUnsupportedType, so a caller can test for it whatever the text.
// ParseProxyGroup refuses an empty type earlier and does not get here with one.
Error UnsupportedType(std::string_view name, std::string_view type) {
  if (type.empty()) return kErrFormat;
  if (type == "relay") {
    return Errorf("%w: The group [%s] with relay type was removed, please using dialer-proxy "
                  "instead",
                  kErrUnsupportedType, name);
  }
  return Errorf("%w: %s", kErrUnsupportedType, type);
}

Result<constant::ProxyAdapterPtr> ParseProxyGroup(const value::Value& mapping, GroupContext& ctx) {
  // 1. the common keys
  auto decoded = DecodeGroupOption(mapping);
  // Only kErrFormat is wrapped here; the decoder's error goes in as text.
  if (!decoded) return Fail(Errorf("%w: %s", kErrFormat, decoded.error()));
  GroupOption o = std::move(*decoded);
  if (o.Name.empty() || o.Type.empty()) return Fail(kErrFormat);
  // A reference into o, used in messages down to the last line. o.Name must therefore not be moved
  // from; base.Name below takes a copy.
  const std::string& name = o.Name;

  // 2. keys that belong on proxies
  if (mapping->Find("routing-mark")) {
    // This key and the next two are only logged. GroupOption has no field for them, and the group
    // is still built without their effect.
    log::Errorln("The group [%s] with routing-mark configuration was removed, please set it "
                 "directly on the proxy instead",
                 name);
  }
  if (mapping->Find("interface-name")) {
    log::Errorln("The group [%s] with interface-name configuration was removed, please set it "
                 "directly on the proxy instead",
                 name);
  }
  if (mapping->Find("dialer-proxy")) {
    log::Errorln("The group [%s] with dialer-proxy configuration is not allowed, please set it "
                 "directly on the proxy instead",
                 name);
  }

  // 3. the member used when there is none
  if (o.EmptyFallback.empty()) o.EmptyFallback = "COMPATIBLE";
  auto fb = ctx.Proxies.find(o.EmptyFallback);
  // Checked for every group, even one that has members, so a wrong fallback name shows at load
  // time. A group is refused with the same "not found" text as an unknown name.
  if (fb == ctx.Proxies.end() || isGroup(*fb->second)) {
    return Fail(Errorf("%s: empty fallback proxy '%s' not found", name, o.EmptyFallback));
  }
  ProxyPtr emptyFallback = fb->second;

  // 4. include-all
  if (o.IncludeAll) o.IncludeAllProxies = o.IncludeAllProviders = true;
  // Assigned, not appended: the full provider list takes the place of whatever "use" named. The
  // proxies below are appended after the listed ones instead.
  if (o.IncludeAllProviders) o.Use = ctx.AllProviders;
  if (o.IncludeAllProxies) {
    if (o.Filter.empty()) {
      o.Proxies.insert(o.Proxies.end(), ctx.AllProxies.begin(), ctx.AllProxies.end());
    } else {
      // The filter is applied to the names here, and compiled again further down for the group
      // itself, where it also goes with the providers' proxies.
      auto regs = compileAll(o.Filter);
      if (!regs) return Fail(Errorf("%s: %w", name, regs.error()));
      // Each name once, at its first match: a name matching two expressions is still one
      // member.
      for (const auto& n : ctx.AllProxies) {
        // The outer loop runs over the names, so the members keep the order of AllProxies, not
        // that of the expressions: with "b`a" and the names a and b, the result is a, b.
        for (const auto& re : *regs) {
          if (re.Match(n)) {
            o.Proxies.push_back(n);
            break;
          }
        }
      }
    }
    // Reached only with include-all-proxies. A filter that matches nothing, with no providers
    // either, leaves the group holding its fallback instead of failing at step 5.
    if (o.Proxies.empty() && o.Use.empty()) o.Proxies.push_back(o.EmptyFallback);
  }

  // 5.
  if (o.Proxies.empty() && o.Use.empty()) {
    return Fail(Errorf("%s: %w", name, Error("`use` or `proxies` missing")));
  }

  // 6. expected status
  auto ranges = cidr::NewUnsignedRanges<uint16_t>(o.ExpectedStatus);
  if (!ranges) return Fail(Errorf("%s: %w", name, ranges.error()));
  constant::StatusRanges expected;
  for (const auto& r : ranges->Ranges()) expected.emplace_back(r.Start, r.End);
  std::string expectedText(cidr::detail::trimSpace(o.ExpectedStatus));
  // A blank status is shown as "*" in the group's text form; the parsed ranges in expected are
  // kept beside it.
  if (expectedText.empty()) expectedText = "*";

  // 7. providers from "use"
  std::vector<constant::ProxyProviderPtr> providers;
  for (const auto& u : o.Use) {
    auto it = ctx.Providers.find(u);
    // Step 8 files a group's own proxies in this same table under the group's name. This test
    // keeps "use" from reaching such an entry.
    if (it != ctx.Providers.end() &&
        it->second->VehicleType() == constant::VehicleType::Compatible) {
      return Fail(Errorf("%s: %w", name, Errorf("proxy group %s can't contains in `use`", u)));
    }
    if (it == ctx.Providers.end()) {
      // A group that is not built yet has no table entry, so its name is looked up in GroupNames.
      // The message is then the same whatever the build order.
      if (ctx.GroupNames.count(u)) {
        return Fail(Errorf("%s: %w", name, Errorf("proxy group %s can't contains in `use`", u)));
      }
      return Fail(Errorf("%s: %w", name, Errorf("'%s' not found", u)));
    }
    providers.push_back(it->second);
  }
  // A URL of the group's own is registered with the providers it uses. Without one, the first
  // provider in "use" order that has a URL lends it, and nothing is registered.
  if (!o.URL.empty()) {
    for (const auto& p : providers) {
      p->RegisterHealthCheckTask(o.URL, expected, o.Filter, o.Interval);
    }
  } else {
    for (const auto& p : providers) {
      if (auto u = p->HealthCheckURL(); !u.empty()) {
        o.URL = u;
        break;
      }
    }
  }
  if (o.URL.empty()) o.URL = provider::DefaultTestURL();

  // 8. the group's own proxies, as its implicit provider
  if (!o.Proxies.empty()) {
    auto list = std::make_shared<constant::ProxyList>();
    for (const auto& n : o.Proxies) {
      // Groups are found here as well as plain proxies, provided they were built earlier.
      auto it = ctx.Proxies.find(n);
      if (it == ctx.Proxies.end()) return Fail(Errorf("%s: %w", name, Errorf("'%s' not found", n)));
      list->push_back(it->second);
    }
    // Tested before the insert below, which would otherwise replace a provider of the same name
    // without a word.
    if (ctx.Providers.count(name)) {
      return Fail(Errorf("%s: %w", name, Error("duplicate provider name")));
    }
    // Seconds. A "url-test" group without an interval is tested every 300, while a "select" group
    // keeps 0.
    if (o.Interval == 0 && o.Type != "select") o.Interval = 300;
    provider::HealthCheckOptions hco;
    hco.Url = o.URL;
    hco.TimeoutMs = o.TestTimeout;
    hco.Interval = std::chrono::seconds(o.Interval);
    hco.Lazy = o.Lazy;
    hco.Expected = expected;
    hco.Executor = ctx.Executor;
    auto hc = provider::HealthCheck::New(nullptr, std::move(hco));
    auto pd = provider::CompatibleProvider::New(name, std::move(list), std::move(hc));
    if (!pd) return Fail(Errorf("%s: %w", name, pd.error()));
    // The own proxies go in front, so they come before those from "use".
    providers.insert(providers.begin(), *pd);
    ctx.Providers[name] = *pd;
  }

  // 10. (before 9 so that the kinds receive it) the shared part
  GroupBaseOptions base;
  base.Name = name;
  base.Hidden = o.Hidden;
  base.Icon = o.Icon;
  auto filters = compileAll(o.Filter);
  if (!filters) return Fail(Errorf("%s: %w", name, filters.error()));
  base.Filters = std::move(*filters);
  auto excludes = compileAll(o.ExcludeFilter);
  if (!excludes) return Fail(Errorf("%s: %w", name, excludes.error()));
  base.ExcludeFilters = std::move(*excludes);
  if (!o.ExcludeType.empty()) {
    for (auto t : splitOn(o.ExcludeType, '|')) base.ExcludeTypes.emplace_back(t);
  }
  // Moves the list away, so steps 7 and 8 have to be finished with it by now.
  base.Providers = std::move(providers);
  base.TestTimeoutMs = o.TestTimeout;
  base.MaxFailedTimes = o.MaxFailedTimes;
  base.EmptyFallback = emptyFallback;
  base.DisableUDP = o.DisableUDP;
  base.TestURL = o.URL;
  base.ExpectedStatus = expectedText;
  base.Expected = expected;
  base.Executor = ctx.Executor;
  base.MaxConcurrentTests = ctx.MaxConcurrentTests;

  // 9. the kind
  const auto& d = structure::GroupDecoder();
  if (o.Type == "select") {
    selectorDoc sd;
    if (auto st = d.Decode(mapping, sd); !st) return Fail(Errorf("%s: %w", name, st.error()));
    // The default name is passed on as written; it is not compared with the members here.
    return constant::ProxyAdapterPtr(std::make_shared<Selector>(std::move(base), sd.DefaultSelected));
  }
  if (o.Type == "url-test") {
    urlTestDoc ud;
    if (auto st = d.Decode(mapping, ud); !st) return Fail(Errorf("%s: %w", name, st.error()));
    return constant::ProxyAdapterPtr(std::make_shared<URLTestGroup>(std::move(base), ud.Tolerance));
  }
  if (o.Type == "fallback") {
    return constant::ProxyAdapterPtr(std::make_shared<Fallback>(std::move(base)));
  }
  if (o.Type == "load-balance") {
    loadBalanceDoc ld;
    if (auto st = d.Decode(mapping, ld); !st) return Fail(Errorf("%s: %w", name, st.error()));
    auto strategy = ParseStrategy(ld.Strategy);
    if (!strategy) return Fail(Errorf("%s: %w", name, strategy.error()));
    return constant::ProxyAdapterPtr(std::make_shared<LoadBalance>(std::move(base), *strategy));
  }
  return Fail(UnsupportedType(name, o.Type));
}

// Topological sort that fills the result from the back: groups nobody lists are placed last, then
// what they list. With A listing B and C, and B listing C, the counts are A 0, B 1, C 2 and the
// result is C, B, A. Unrelated groups come out reversed: A, B becomes B, A. Only "proxies" makes
// an edge.
Status ProxyGroupsDagSort(std::vector<value::Value>& groups) {
  struct node {
    int indegree = 0;
    int group = -1;  // index into groups, -1 for a plain proxy name
    std::vector<std::string> members;
  };
  // Insertion order matters for the result: names in the order they first appear.
  std::map<std::string, node, std::less<>> graph;
  std::vector<std::string> order;
  // Returns the node for a name, made on first sight. The reference stays valid while other names
  // are added, because std::map does not move its nodes; the loop below relies on that.
  auto get = [&](const std::string& n) -> node& {
    auto [it, fresh] = graph.try_emplace(n);
    if (fresh) order.push_back(n);
    return it->second;
  };
  for (size_t i = 0; i < groups.size(); ++i) {
    auto o = DecodeGroupOption(groups[i]);
    std::string gname;
    if (const value::Node* n = groups[i]->IsMap() ? groups[i]->Find("name") : nullptr;
        n && n->IsScalar()) {
      // Read straight from the map, so that the message can name a group whose options do not
      // decode.
      gname = std::string(n->Text());
    }
    if (!o) return Fail(Errorf("ProxyGroup %s: %s", gname, o.error()));
    node& g = get(o->Name);
    // A name met earlier only as a member still has group -1 and passes; a second map with the
    // same name does not.
    if (g.group >= 0) return Fail(Errorf("ProxyGroup %s: duplicate group name", o->Name));
    g.group = static_cast<int>(i);
    g.members = o->Proxies;
    // A member listed twice counts twice, and is counted down twice later, so the sums agree.
    for (const auto& m : o->Proxies) get(m).indegree++;
  }
  std::vector<value::Value> sorted(groups.size());
  size_t place = groups.size();
  std::deque<std::string> queue;
  for (const auto& n : order) {
    if (graph[n].indegree == 0) queue.push_back(n);
  }
  while (!queue.empty()) {
    std::string n = std::move(queue.front());
    queue.pop_front();
    node& cur = graph[n];
    // A plain proxy name takes no slot. The maps are copied, so the caller's list is untouched if
    // a loop is found afterwards.
    if (cur.group >= 0) sorted[--place] = groups[static_cast<size_t>(cur.group)];
    for (const auto& m : cur.members) {
      if (--graph[m].indegree == 0) queue.push_back(m);
    }
    graph.erase(n);
  }
  if (!graph.empty()) {
    // What is left holds a loop: drop, again and again, the groups that list nothing left;
    // the names that remain are the loop and the groups it passes through.
    for (bool changed = true; changed;) {
      changed = false;
      for (auto it = graph.begin(); it != graph.end();) {
        bool listsLeft = false;
        // For example, A and B list each other and B also lists C: all three are left over, C
        // lists nothing and goes, and A and B are named.
        for (const auto& m : it->second.members) listsLeft = listsLeft || graph.count(m);
        if (!listsLeft) {
          it = graph.erase(it);
          // Dropping one group can leave an already visited one with nothing left to list, hence
          // another pass.
          changed = true;
        } else {
          ++it;
        }
      }
    }
    std::vector<std::string> names;
    // Walks order, not the map, so the names are reported as they first appeared and not
    // alphabetically.
    for (const auto& n : order) {
      if (graph.count(n)) names.push_back(n);
    }
    return Fail(Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: %v",
                       names));
  }
  groups = std::move(sorted);
  return Ok();
}

}  // namespace korvel::outboundgroup
