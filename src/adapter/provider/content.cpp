/*
 * Turns a provider's downloaded bytes or inline list into built proxies. New compiles the filters,
 * name rules and identities once, so that a bad setting fails there. Parse decrypts if needed and
 * reads the content as a YAML mapping or as share links; both ways end in ParseList, which filters
 * the maps, passes each survivor through overridden and hands the result to ParseProxy. Filtering
 * and duplicate detection use the names in the content, before any renaming, and the first proxy
 * that fails to build fails the whole list.
 */
#include "adapter/provider/content.hpp"

#include <unordered_set>

#include "adapter/convert/converter.hpp"
#include "adapter/parser.hpp"
#include "common/format.hpp"

namespace korvel::provider {

namespace {

// Option keys as ParseProxy matches them: case-insensitive, "_" read as "-".
bool sameKey(std::string_view a, std::string_view b) {
  // Both sides are normalized, so "skip_cert_verify" and "Skip-Cert-Verify" are the same key; the
  // replacement is one character for one, which lets differing lengths decide at once.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto norm = [](char c) {
      if (c == '_') return '-';
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    if (norm(a[i]) != norm(b[i])) return false;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Empty parts are kept, and an empty input gives one empty part, which is why New tests each
// option for emptiness before splitting. The views point into s, which must outlive them.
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

// A copy of a node into another document (the source may go before the copy does).
value::Node copyNode(value::Builder& b, const value::Node& n) {
  // Recurses through lists and maps, so no node of the result refers to the source document.
  // Numbers travel as their text, which avoids a conversion here that could round them.
  switch (n.kind()) {
    case value::Kind::kNull: return b.Null();
    case value::Kind::kBool: return b.Bool(n.Bool());
    case value::Kind::kInt:
    case value::Kind::kFloat: return b.Number(n.Text());
    case value::Kind::kString: return b.String(n.Text());
    case value::Kind::kList: {
      std::vector<value::Node> items;
      items.reserve(n.Size());
      for (const auto& item : n) items.push_back(copyNode(b, item));
      return b.List(items);
    }
    case value::Kind::kMap: {
      std::vector<value::Entry> entries;
      entries.reserve(n.Size());
      for (const auto* e = n.Entries(); e != n.EntriesEnd(); ++e) {
        entries.push_back({copyNode(b, e->key), copyNode(b, e->value)});
      }
      return b.Map(entries);
    }
  }
  return b.Null();
}

}  // namespace

// Tests presence, not value: an override of udp to false is still an override and makes this
// return false.
bool Override::Empty() const {
  return !TFO && !MPTCP && !UDP && !UDPOverTCP && !SkipCertVerify && !Up && !Down &&
         !DialerProxy && !Interface && !IPVersion && !RoutingMark && !AdditionalPrefix &&
         !AdditionalSuffix && ProxyName.empty();
}

Result<ContentParser> ContentParser::New(ContentOptions opts) {
  ContentParser p;
  if (!opts.Filter.empty()) {
    for (auto part : splitOn(opts.Filter, '`')) {
      auto re = rules::Regex::Compile(part, false);
      if (!re) return Fail(Errorf("invalid filter regex: %w", re.error()));
      p.filters_.push_back(std::move(*re));
    }
  }
  if (!opts.ExcludeFilter.empty()) {
    for (auto part : splitOn(opts.ExcludeFilter, '`')) {
      auto re = rules::Regex::Compile(part, false);
      if (!re) return Fail(Errorf("invalid excludeFilter regex: %w", re.error()));
      p.excludes_.push_back(std::move(*re));
    }
  }
  if (!opts.ExcludeType.empty()) {
    for (auto part : splitOn(opts.ExcludeType, '|')) p.excludeTypes_.emplace_back(part);
  }
  // The order of the rules is kept, because overridden applies them in turn.
  for (const auto& rule : opts.Override.ProxyName) {
    auto re = rules::Regex::Compile(rule.Pattern, false);
    if (!re) return Fail(Errorf("invalid proxy-name pattern: %w", re.error()));
    p.nameRules_.push_back({std::move(*re), rule.Target});
  }
  if (!opts.AgeSecretKey.empty()) {
    auto ids = ParseAgeIdentities(opts.AgeSecretKey);
    if (!ids) return Fail(Errorf("invalid age-secret-key: %w", ids.error()));
    p.identities_ = std::move(*ids);
  }
  // Must come last: the loops above read opts, and the parts from splitOn are views into its
  // strings.
  p.o_ = std::move(opts);
  return p;
}

Result<constant::ProxyList> ContentParser::Parse(std::string_view bytes) const {
  // Declared outside the branch because bytes is pointed at it and is read until the end of the
  // function.
  std::string decrypted;
  if (IsAgeArmored(bytes)) {
    auto plain = DecryptAgeArmored(bytes, identities_);
    if (!plain) return Fail(Errorf("decrypt config error: %w", plain.error()));
    decrypted = std::move(*plain);
    bytes = decrypted;
  }
  // A YAML mapping with "proxies"; anything else (a base64 blob is a YAML scalar) is read
  // as share links.
  Error yamlErr("yaml: the content is not a mapping");
  if (auto doc = value::Document::ParseYAML(bytes); doc) {
    value::Value root(*doc, &(*doc)->Root());
    if (root->IsMap()) {
      value::Value list = root.Get("proxies");
      // A mapping without "proxies" is an error at once and is not tried as share links.
      if (!list) return Fail("file must have a `proxies` field");
      return ParseList(list);
    }
    yamlErr = Errorf("yaml: cannot read a %s as a proxies document", value::KindName(root->kind()));
  } else {
    yamlErr = doc.error();
  }
  auto links = convert::ConvertsV2Ray(bytes);
  // Both errors are reported, since it is unknown which of the two formats the content was meant
  // to be.
  if (!links) return Fail(Errorf("%w, %w", yamlErr, links.error()));
  return ParseList(*links);
}

// Builds a new document with the settings written in, or returns m itself when there are none. The
// caller must have checked that m has a string "name", because the Find result is dereferenced
// untested; index serves only the error text.
Result<value::Value> ContentParser::overridden(const value::Value& m, size_t index) const {
  const Override& ov = o_.Override;
  const bool dialer = !o_.DialerProxy.empty();
  if (ov.Empty() && !dialer) return m;
  value::Builder b;
  struct set {
    std::string_view Key;
    value::Node Val;
  };
  std::vector<set> sets;
  // Pushed first, so that a dialer-proxy among the overrides comes later and wins in the final
  // loop.
  if (dialer) sets.push_back({"dialer-proxy", b.String(o_.DialerProxy)});
  auto flag = [&](std::string_view key, const std::optional<bool>& v) {
    if (v) sets.push_back({key, b.Bool(*v)});
  };
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) sets.push_back({key, b.String(*v)});
  };
  flag("tfo", ov.TFO);
  flag("mptcp", ov.MPTCP);
  flag("udp", ov.UDP);
  flag("udp-over-tcp", ov.UDPOverTCP);
  flag("skip-cert-verify", ov.SkipCertVerify);
  text("up", ov.Up);
  text("down", ov.Down);
  text("dialer-proxy", ov.DialerProxy);
  text("interface-name", ov.Interface);
  text("ip-version", ov.IPVersion);
  if (ov.RoutingMark) sets.push_back({"routing-mark", b.Int(*ov.RoutingMark)});

  std::string name(m->Find("name")->Text());
  const bool renames = !ov.ProxyName.empty() || ov.AdditionalPrefix || ov.AdditionalSuffix;
  if (renames) {
    // Each rule works on the output of the one before, and prefix and suffix are added last, out
    // of the rules' reach. "HK 01" with a rule from "HK" to "Hong Kong" and the prefix "A-"
    // becomes "A-Hong Kong 01".
    for (const auto& rule : nameRules_) {
      auto r = rule.Pattern.ReplaceAll(name, rule.Target);
      if (!r) {
        return Fail(Errorf("proxy %d override error: %w", index,
                           Errorf("proxy name replace error: %w", r.error())));
      }
      name = std::move(*r);
    }
    if (ov.AdditionalPrefix) name = *ov.AdditionalPrefix + name;
    if (ov.AdditionalSuffix) name += *ov.AdditionalSuffix;
    sets.push_back({"name", b.String(name)});
  }

  std::vector<value::Entry> entries;
  entries.reserve(m->Size() + sets.size());
  for (const auto* e = m->Entries(); e != m->EntriesEnd(); ++e) {
    bool replaced = false;
    // Drops the map's own entry for each key being set, in any spelling sameKey accepts, so the
    // new map does not carry two versions of one option. "name" is compared exactly, and entries
    // whose key is not a scalar are kept.
    if (e->key.IsScalar()) {
      for (const auto& s : sets) {
        replaced = replaced || (s.Key == "name" ? e->key.Text() == "name"
                                                : sameKey(e->key.Text(), s.Key));
      }
    }
    if (!replaced) entries.push_back({copyNode(b, e->key), copyNode(b, e->value)});
  }
  // A later setting of the same key (dialer-proxy from the provider and from the overrides)
  // wins.
  for (size_t i = 0; i < sets.size(); ++i) {
    bool later = false;
    // Quadratic, but sets holds a handful of entries at most. With dialer-proxy at index 0 and
    // again further on, index 0 is skipped.
    for (size_t j = i + 1; j < sets.size(); ++j) later = later || sets[j].Key == sets[i].Key;
    if (!later) entries.push_back({b.String(sets[i].Key), sets[i].Val});
  }
  return b.Finish(b.Map(entries));
}

Result<constant::ProxyList> ContentParser::ParseList(const value::Value& list) const {
  constant::ProxyList out;
  if (!list || list->IsNull()) return Fail(o_.Filter.empty() ? "file doesn't have any proxy"
                                                    : "doesn't match any proxy, please check your filter");
  if (!list->IsList()) {
    return Fail(Errorf("proxies: want a list of proxy maps, got %s", value::KindName(list->kind())));
  }
  // Every element is checked before any proxy is built, so a stray scalar at the end fails the
  // list even if filters would have passed over it.
  for (size_t i = 0; i < list->Size(); ++i) {
    if (!list.node()[i].IsMap()) {
      return Fail(Errorf("proxy %d error: %w", i,
                         Errorf("want a map, got %s", value::KindName(list.node()[i].kind()))));
    }
  }
  out.reserve(list->Size());
  // Holds views of the original names, which live as long as list. It stops a proxy that matches
  // several filters from being built twice, and also drops a later entry that repeats a name.
  std::unordered_set<std::string_view> taken;
  taken.reserve(list->Size());
  const size_t passes = filters_.empty() ? 1 : filters_.size();
  // One pass per filter gives the order: with "HK`US" and the names US1, HK1, US2 the result is
  // HK1, US1, US2. Without filters a single pass takes everything in content order.
  for (size_t f = 0; f < passes; ++f) {
    const rules::Regex* filter = filters_.empty() ? nullptr : &filters_[f];
    for (size_t i = 0; i < list->Size(); ++i) {
      const value::Node& m = list.node()[i];
      if (!excludeTypes_.empty()) {
        const value::Node* t = m.Find("type");
        // With exclude-type set, a map without a string type is skipped silently; otherwise it
        // goes on to ParseProxy.
        if (!t || t->kind() != value::Kind::kString) continue;
        bool excluded = false;
        for (const auto& x : excludeTypes_) excluded = excluded || equalFold(t->Text(), x);
        if (excluded) continue;
      }
      const value::Node* n = m.Find("name");
      if (!n || n->kind() != value::Kind::kString) continue;
      std::string_view name = n->Text();
      bool excluded = false;
      for (const auto& x : excludes_) excluded = excluded || x.Match(name);
      if (excluded) continue;
      if (taken.count(name)) continue;
      if (filter && !filter->Match(name)) continue;
      auto mapping = overridden(list.Child(m), i);
      if (!mapping) return Fail(mapping.error());
      auto p = adapter::ParseProxy(*mapping, {.TunnelForAPI = o_.Tunnel,
                                              .ProviderName = o_.ProviderName});
      if (!p) return Fail(Errorf("proxy %d error: %w", i, p.error()));
      // Recorded under the name before overrides, the same one the taken test above looks up.
      taken.insert(name);
      out.push_back(std::move(*p));
    }
  }
  if (out.empty()) {
    if (!o_.Filter.empty()) return Fail("doesn't match any proxy, please check your filter");
    return Fail("file doesn't have any proxy");
  }
  return out;
}

}  // namespace korvel::provider
