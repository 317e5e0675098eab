/*
 * Turns the raw DNS section into a dns::Config, or stops at the first bad entry with an error
 * naming it. ParseDNS checks the settings that depend on each other, copies the scalars, then
 * parses nameserver lists, policies, fallback filters and fake-IP ranges in that order. The order
 * matters: the fallback filters are built only if the fallback list came out non-empty, and the
 * fake-IP skipper reads the parsed fallback servers out of the half-built config. The helpers
 * share no state beyond the raw config and that config, which is returned only after the last step
 * succeeds.
 */
#include "config/parse_dns.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "common/format.hpp"
#include "component/cachefile/cachefile.hpp"
#include "component/cidr/ip_cidr_set.hpp"
#include "component/fakeip/file_store.hpp"
#include "dns/matchers.hpp"
#include "log/log.hpp"
#include "rules/parser.hpp"

namespace korvel::config {

namespace {

// The size check comes first so that strncasecmp never reads past the end of a view, which need
// not be null-terminated. "GeoSite:cn" matches the prefix "geosite:", while "geo" is rejected on
// length alone.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Cuts at each comma, trims spaces (not tabs) from both ends and drops parts that end up empty, so
// "a, ,b " gives "a" and "b". Input made only of commas and spaces gives an empty vector, and the
// callers' loops then do nothing.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    // At the last part c is npos and is passed on as the length, which makes substr take the rest
    // of the text.
    std::string_view part = s.substr(start, c == std::string_view::npos ? c : c - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

// Accepts exactly "1", "t" and "T", plus "true" in any letter case. An unset variable and other
// texts, such as "yes", count as false.
bool envTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || strcasecmp(v, "true") == 0;
}

// A policy value: one address or a list of them.
Result<std::vector<std::string>> serverTexts(const std::string& key, const value::Value& v) {
  std::vector<std::string> out;
  // A value that holds nothing becomes a null pointer here, so both branches below fail their test
  // and it ends in the same error as a value of the wrong shape.
  const value::Node* n = v ? v.operator->() : nullptr;
  if (n && n->IsScalar() && !n->IsNull()) {
    out.emplace_back(n->Text());
  } else if (n && n->IsList()) {
    for (const auto& item : *n) {
      // One null or nested item rejects the whole policy. An empty list passes this loop and
      // yields an empty result, leaving the decision to ParseNameServers.
      if (!item.IsScalar() || item.IsNull()) {
        return Fail(Errorf("DNS NameServerPolicy %s: expected a nameserver address", key));
      }
      out.emplace_back(item.Text());
    }
  } else {
    return Fail(Errorf("DNS NameServerPolicy %s: expected a nameserver address or a list of them",
                       key));
  }
  return out;
}

// Expands each map entry into one dns::Policy per name or pattern, in map order. A policy carries
// either a matcher (geosite and rule-set keys) or a null matcher with the domain pattern as its
// text. An absent map gives an empty list, not an error.
Result<std::vector<dns::Policy>> parsePolicies(const std::optional<PolicyMap>& map,
                                               const RawConfig& raw, bool respectRules,
                                               bool preferH3) {
  std::vector<dns::Policy> out;
  if (!map) return out;
  for (const auto& [key, v] : *map) {
    auto texts = serverTexts(key, v);
    if (!texts) return Fail(texts.error());
    // The servers are parsed once per key, before the kind of key is looked at, and each policy
    // made from the key gets its own copy of the list.
    auto servers = dns::ParseNameServers(*texts, respectRules, preferH3);
    if (!servers) return Fail(servers.error());
    if (startsWithNoCase(key, "geosite:")) {
      // 8 is the length of "geosite:". The key "geosite:a,b" gives two policies with different
      // matchers, and both keep the full key "geosite:a,b" as their text.
      for (const auto& name : splitComma(std::string_view(key).substr(8))) {
        auto m = constant::NewGeoSiteMatcher(name);
        if (!m) return Fail(Errorf("DNS NameServerPolicy %s: %w", key, m.error()));
        out.push_back(dns::Policy{key, *m, *servers});
      }
      continue;
    }
    if (startsWithNoCase(key, "rule-set:")) {
      for (const auto& name : splitComma(std::string_view(key).substr(9))) {
        // The provider must be declared in the same raw config. Looking it up first gives an error
        // that names the missing set, before a matcher is requested for it.
        if (!raw.RuleProvider.Find(name)) {
          return Fail(Errorf("DNS NameServerPolicy %s: rule-set %s not found", key, name));
        }
        auto m = constant::NewRuleSetMatcher(name);
        if (!m) return Fail(Errorf("DNS NameServerPolicy %s: %w", key, m.error()));
        out.push_back(dns::Policy{key, *m, *servers});
      }
      continue;
    }
    std::vector<std::string> patterns;
    // Only a key with a comma goes through splitComma. A single pattern is taken as written,
    // untrimmed, so an empty key still reaches the syntax check below instead of vanishing.
    if (key.find(',') != std::string::npos) {
      patterns = splitComma(key);
    } else {
      patterns.push_back(key);
    }
    for (const auto& p : patterns) {
      // This trie exists only to test whether the pattern is accepted and is thrown away at once.
      // The policy keeps the pattern text, and a fresh trie per pattern keeps the checks
      // independent of each other.
      dns::PatternTrie check;
      if (!check.Insert(p, {})) return Fail(Errorf("DNS ResoverRule invalid domain: %s", p));
      out.push_back(dns::Policy{p, nullptr, *servers});
    }
  }
  return out;
}

// Every default nameserver must be reachable without a name: an address, or a URL whose host
// is one ("system" aside).
bool pureIP(const dns::NameServer& ns) {
  if (ns.Net == "system") return true;
  // Handles the plain "host:port" form. A URL normally fails this test and is taken apart below.
  if (auto hp = SplitHostPort(ns.Addr); hp && IpAddr::Parse(hp->first)) return true;
  std::string_view a = ns.Addr;
  size_t sep = a.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view rest = a.substr(sep + 3);
  // The path is cut before the user part is looked for, because a path may itself contain '@'. For
  // "user@host:443/path" the steps leave "user@host:443", then "host:443", then "host". Without a
  // slash, find returns npos and the text stays whole.
  rest = rest.substr(0, rest.find('/'));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // The bare address is tried before splitting off a port, since an IPv6 address contains colons
  // of its own.
  if (IpAddr::Parse(rest)) return true;
  auto hp = SplitHostPort(rest);
  return hp && IpAddr::Parse(hp->first);
}

// Appends to the two filter lists of c: GeoIP and CIDR matchers go to FallbackIPFilter, domain and
// geosite matchers to FallbackDomainFilter. ParseDNS calls it only when there are fallback
// servers, so without them a malformed filter is not reported.
Status parseFallbackFilter(const RawDNS& d, dns::Config& c) {
  const auto& f = d.FallbackFilter;
  if (f.GeoIP) {
    std::string code = f.GeoIPCode;
    // The cast to unsigned char is required: tolower has undefined behaviour for negative char
    // values other than EOF.
    for (char& ch : code) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    constant::IPMatcherPtr country;
    // For "lan" no country data is loaded and the outside-country matcher is built with a null
    // country, so that constructor has to keep accepting null.
    if (code != "lan") {
      auto m = constant::NewGeoIPMatcher(code);
      if (!m) return Fail(Errorf("load GeoIP dns fallback filter error, %w", m.error()));
      country = *m;
    }
    c.FallbackIPFilter.push_back(dns::NewOutsideCountryMatcher(country));
  }
  if (!f.IPCIDR.empty()) {
    auto set = std::make_shared<cidr::IpCidrSet>();
    for (size_t i = 0; i < f.IPCIDR.size(); ++i) {
      if (auto st = set->AddIpCidrForString(f.IPCIDR[i]); !st) {
        return Fail(Errorf("DNS FallbackIP[%d] format error: %w", i, st.error()));
      }
    }
    // Merge runs once, after the last prefix is added and before the set is shared with the
    // matcher.
    set->Merge();
    c.FallbackIPFilter.push_back(dns::NewCidrMatcher(set));
  }
  if (!f.Domain.empty()) {
    dns::PatternTrie t;
    for (size_t i = 0; i < f.Domain.size(); ++i) {
      if (auto st = t.Insert(f.Domain[i], {}); !st) {
        return Fail(Errorf("DNS FallbackDomain[%d] format error: %w", i, st.error()));
      }
    }
    c.FallbackDomainFilter.push_back(dns::NewDomainSetMatcher(t.NewDomainSet()));
  }
  if (!f.GeoSite.empty()) {
    log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
    for (size_t i = 0; i < f.GeoSite.size(); ++i) {
      auto m = constant::NewGeoSiteMatcher(f.GeoSite[i]);
      if (!m) return Fail(Errorf("DNS FallbackGeosite[%d] format error: %w", i, m.error()));
      c.FallbackDomainFilter.push_back(*m);
    }
  }
  return Ok();
}

// The comparison is exact and case-sensitive. A rule type added to this list becomes usable in the
// rule form of the fake-IP filter.
bool domainRuleType(std::string_view t) {
  static constexpr std::string_view kTypes[] = {"DOMAIN",         "DOMAIN-SUFFIX", "DOMAIN-KEYWORD",
                                                "DOMAIN-REGEX",   "DOMAIN-WILDCARD", "GEOSITE",
                                                "RULE-SET",       "MATCH"};
  for (auto k : kTypes) {
    if (k == t) return true;
  }
  return false;
}

// Builds the skipper in one of two forms: an ordered list of rules, or a list of host matchers. It
// reads c.Fallback, so it must run after the fallback list has been parsed.
Result<std::shared_ptr<const fakeip::Skipper>> parseSkipper(const RawDNS& d, const RawConfig& raw,
                                                            const dns::Config& c) {
  auto s = std::make_shared<fakeip::Skipper>();
  // The cast goes through int, so the raw config's filter mode and fakeip::FilterMode must keep
  // the same numeric values. Reordering one of them alone would silently select another mode.
  s->Mode = static_cast<fakeip::FilterMode>(static_cast<int>(d.FakeIPFilterMode));
  if (s->Mode == fakeip::FilterMode::kRule) {
    for (size_t i = 0; i < d.FakeIPFilter.size(); ++i) {
      const std::string& line = d.FakeIPFilter[i];
      auto p = rules::ParseRulePayload(line, true);
      // The reason is appended after formatting, so a '%' that came from the configuration is not
      // read as a format directive. The lambda captures i and line by reference and is used only
      // within this iteration.
      auto fail = [&](const std::string& why) {
        return Fail(Error(Sprintf("dns.fake-ip-filter[%d] [%s] error: ", i, line) + why));
      };
      if (strcasecmp(p.Target.c_str(), "fake-ip") != 0 &&
          strcasecmp(p.Target.c_str(), "real-ip") != 0) {
        return fail(Sprintf("invalid action '%s', must be 'fake-ip' or 'real-ip'", p.Target));
      }
      if (!domainRuleType(p.Type)) {
        return fail(Sprintf("rule type '%s' not supported, only domain-based rules allowed", p.Type));
      }
      if (p.Type == "RULE-SET" && !raw.RuleProvider.Find(p.Payload)) {
        return fail(Sprintf("rule-set '%s' not found", p.Payload));
      }
      // The rule is parsed with an empty ParseContext, so the checks of action, type and rule-set
      // name above must come first. They use the raw config, which ParseRule is not given.
      auto r = rules::ParseRule(p.Type, p.Payload, p.Target, p.Params, rules::ParseContext{});
      if (!r) {
        return Fail(Errorf("dns.fake-ip-filter[%d] [%s] error: %w", i, line, r.error()));
      }
      s->Rules.push_back(*r);
    }
    // Rule mode ends here: the fallback server names collected below are not added to a rule list.
    return std::shared_ptr<const fakeip::Skipper>(std::move(s));
  }
  auto t = std::make_shared<dns::PatternTrie>();
  // The fallback servers reached by name get their real addresses.
  for (const auto& ns : c.Fallback) {
    std::string host = ns.Addr;
    if (size_t sep = host.find("://"); sep != std::string::npos) {
      host = host.substr(sep + 3);
      host = host.substr(0, host.find('/'));
    }
    if (auto hp = SplitHostPort(host)) host = hp->first;
    if (IpAddr::Parse(host)) continue;
    (void)t->Insert(host, {});
  }
  for (const auto& entry : d.FakeIPFilter) {
    if (startsWithNoCase(entry, "geosite:")) {
      for (const auto& name : splitComma(std::string_view(entry).substr(8))) {
        auto m = constant::NewGeoSiteMatcher(name);
        if (!m) return Fail(Errorf("dns.fake-ip-filter: %w", m.error()));
        s->Host.push_back(*m);
      }
      continue;
    }
    if (startsWithNoCase(entry, "rule-set:")) {
      for (const auto& name : splitComma(std::string_view(entry).substr(9))) {
        if (!raw.RuleProvider.Find(name)) {
          return Fail(Errorf("dns.fake-ip-filter: rule-set %s not found", name));
        }
        auto m = constant::NewRuleSetMatcher(name);
        if (!m) return Fail(Errorf("dns.fake-ip-filter: %w", m.error()));
        s->Host.push_back(*m);
      }
      continue;
    }
    // Plain entries share one trie with the fallback hosts. Unlike those, a pattern the trie
    // refuses here fails the whole parse.
    if (auto st = t->Insert(entry, {}); !st) return Fail(st.error());
  }
  // Optimize comes after the last insert. The trie matcher is placed at the front, ahead of the
  // geosite and rule-set matchers, and an empty trie adds no matcher at all.
  if (!t->IsEmpty()) {
    t->Optimize();
    s->Host.insert(s->Host.begin(), dns::NewTrieMatcher(t));
  }
  return std::shared_ptr<const fakeip::Skipper>(std::move(s));
}

}  // namespace

// Walks the interface list until the first address that qualifies. IPv4-mapped addresses do not
// count, because they say nothing about IPv6 connectivity.
bool VerifyIP6() {
  if (envTrue("SKIP_SYSTEM_IPV6_CHECK")) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return true;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface can be listed without an address, so the null test must precede the read of the
    // family.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6) continue;
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    IpAddr ip = IpAddr::V6(b);
    found = !ip.Is4In6() && ip.IsGlobalUnicast();
  }
  // The loop stops through found instead of returning, so the list is freed on both outcomes.
  freeifaddrs(list);
  return found;
}

Result<dns::Config> ParseDNS(const RawConfig& raw) {
  const RawDNS& d = raw.DNS;
  if (d.Enable && d.NameServer.empty()) {
    return Fail(Error("if DNS configuration is turned on, NameServer cannot be empty"));
  }
  // This check and the next apply even when DNS is disabled; only the NameServer check above
  // depends on Enable.
  if (d.RespectRules && d.ProxyServerNameserver.empty()) {
    return Fail(
        Error("if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty"));
  }
  if (d.ProxyServerNameserverPolicy && !d.ProxyServerNameserverPolicy->empty() &&
      d.ProxyServerNameserver.empty()) {
    return Fail(Error(
        "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"));
  }
  dns::Config c;
  c.Enable = d.Enable;
  c.PreferH3 = d.PreferH3;
  c.IPv6 = d.IPv6;
  c.IPv6Timeout = d.IPv6Timeout;
  c.UseHosts = d.UseHosts;
  c.UseSystemHosts = d.UseSystemHosts;
  c.RespectRules = d.RespectRules;
  c.FallbackLazyQuery = d.FallbackLazyQuery;
  c.Listen = d.Listen;
  c.ListenRoutingMark = static_cast<int>(d.ListenRoutingMark);
  c.EnhancedMode = d.EnhancedMode;
  c.FakeIPTTL = d.FakeIPTTL;
  c.CacheAlgorithm = d.CacheAlgorithm;
  c.CacheMaxSize = d.CacheMaxSize;
  c.DirectFollowPolicy = d.DirectNameServerFollowPolicy;

  // Parses into a temporary and moves it into out only on success. The respect flag is a parameter
  // because only the main and fallback lists follow RespectRules; the proxy-server, direct and
  // default lists pass false.
  auto list = [&](const std::vector<std::string>& texts, bool respect,
                  std::vector<dns::NameServer>& out) -> Status {
    auto r = dns::ParseNameServers(texts, respect, d.PreferH3);
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return Ok();
  };
  if (auto st = list(d.NameServer, d.RespectRules, c.NameServers); !st) return Fail(st.error());
  if (auto st = list(d.Fallback, d.RespectRules, c.Fallback); !st) return Fail(st.error());
  if (auto st = list(d.ProxyServerNameserver, false, c.ProxyServerNameservers); !st) {
    return Fail(st.error());
  }
  if (auto st = list(d.DirectNameServer, false, c.DirectNameservers); !st) return Fail(st.error());
  // Required whether or not DNS is enabled, so a config without default nameservers is rejected
  // here.
  if (d.DefaultNameserver.empty()) {
    return Fail(Error("default nameserver should have at least one nameserver"));
  }
  if (auto st = list(d.DefaultNameserver, false, c.DefaultNameservers); !st) {
    return Fail(st.error());
  }
  for (const auto& ns : c.DefaultNameservers) {
    if (!pureIP(ns)) return Fail(Error("default nameserver should be pure IP"));
  }

  auto policy = parsePolicies(d.NameServerPolicy, raw, d.RespectRules, d.PreferH3);
  if (!policy) return Fail(policy.error());
  c.NameServerPolicy = std::move(*policy);
  // Passes false for respectRules, matching the treatment of the proxy-server nameserver list.
  auto proxyPolicy = parsePolicies(d.ProxyServerNameserverPolicy, raw, false, d.PreferH3);
  if (!proxyPolicy) return Fail(proxyPolicy.error());
  c.ProxyServerPolicy = std::move(*proxyPolicy);

  if (!c.Fallback.empty()) {
    if (auto st = parseFallbackFilter(d, c); !st) return Fail(st.error());
  }

  std::optional<Prefix> range4, range6;
  if (!d.FakeIPRange.empty()) {
    range4 = Prefix::Parse(d.FakeIPRange);
    if (!range4 || !range4->Addr.Is4()) {
      return Fail(Error("dns.fake-ip-range must be a IPv4 prefix"));
    }
  }
  // No IPv6 range without IPv6.
  std::string range6Text = raw.IPv6 && VerifyIP6() ? d.FakeIPRange6 : std::string();
  // The text is also empty when IPv6 is unusable, so a malformed IPv6 range is an error only where
  // it would be used. With raw.IPv6 off, the interfaces are not even queried.
  if (!range6Text.empty()) {
    range6 = Prefix::Parse(range6Text);
    if (!range6 || !range6->Addr.Is6()) {
      return Fail(Error("dns.fake-ip-range6 must be a IPv6 prefix"));
    }
  }
  // The ranges were validated above in each mode, but the skipper and pools are built only for
  // fake-IP mode. One usable range is enough, and a pool left out stays unset in the config.
  if (d.EnhancedMode == constant::DNSMode::kFakeIP) {
    if (!range4 && !range6) {
      return Fail(Error("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"));
    }
    auto skipper = parseSkipper(d, raw, c);
    if (!skipper) return Fail(skipper.error());
    c.FakeIPSkipper = *skipper;
    // "store-fake-ip": the mappings live in the cache file (opened here on first use).
    auto store = [&](bool v6) -> fakeip::StorePtr {
      // Without persistence the pool receives a null store, and the cache file is not touched.
      if (!raw.Profile.StoreFakeIP) return nullptr;
      auto& cache = cachefile::Cache();
      return std::make_shared<fakeip::FileStore>(v6 ? cache.FakeIp6() : cache.FakeIp());
    };
    if (range4) {
      auto p = fakeip::Pool::New(*range4, 1000, store(false));
      if (!p) return Fail(p.error());
      c.FakeIPRange = *p;
    }
    if (range6) {
      auto p = fakeip::Pool::New(*range6, 1000, store(true));
      if (!p) return Fail(p.error());
      c.FakeIPRange6 = *p;
    }
  }
  return c;
}

}  // namespace korvel::config
