/*
 * Turns the raw sniffer section into a sniffer::Config, or returns the first error. ParseSniffer
 * fills the table of sniffers from one of two config forms, then builds the domain and address
 * lists through two shared helpers. Each helper gathers plain entries into a single matcher and
 * puts it ahead of the ones made from prefixed entries. Errors carry the setting's name, and for
 * list entries also the index and text. The lists are validated even when sniffing is disabled.
 */
#include "config/parse_sniffer.hpp"

#include <strings.h>

#include "common/format.hpp"
#include "component/cidr/ip_cidr_set.hpp"
#include "dns/matchers.hpp"
#include "log/log.hpp"

namespace korvel::config {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Tries the names of the known types without regard to case. Both views are copied into strings
// because strcasecmp needs null-terminated text. An unknown name gives nullopt, which the callers
// report as an error.
std::optional<sniffer::Type> snifferType(std::string_view name) {
  for (auto t : sniffer::kAllTypes) {
    if (strcasecmp(std::string(name).c_str(), std::string(sniffer::Text(t)).c_str()) == 0) return t;
  }
  return std::nullopt;
}

// Collects the ranges of the separate texts into one vector and merges once at the end, since
// ranges from different texts may overlap. An empty list gives an empty set of ranges, not an
// error.
Result<cidr::IntRanges<uint16_t>> parsePorts(const std::vector<std::string>& texts,
                                             std::string_view label) {
  std::vector<cidr::Range<uint16_t>> all;
  for (const auto& t : texts) {
    auto r = cidr::NewUnsignedRanges<uint16_t>(t);
    if (!r) return Fail(Errorf("%s: %w", label, r.error()));
    all.insert(all.end(), r->Ranges().begin(), r->Ranges().end());
  }
  cidr::IntRanges<uint16_t> out(std::move(all));
  out.Merge();
  return out;
}

// Domain patterns, "geosite:" lists and "rule-set:" providers.
Result<std::vector<constant::DomainMatcherPtr>> parseDomains(const std::vector<std::string>& list,
                                                             std::string_view label,
                                                             const RawConfig& raw) {
  std::vector<constant::DomainMatcherPtr> out;
  auto trie = std::make_shared<dns::PatternTrie>();
  for (size_t i = 0; i < list.size(); ++i) {
    std::string_view entry = list[i];
    if (startsWithNoCase(entry, "geosite:")) {
      // What follows the 8 characters of "geosite:" is taken as one name. Commas are not split
      // here, so several lists need several entries.
      auto m = constant::NewGeoSiteMatcher(entry.substr(8));
      if (!m) return Fail(Errorf("%s[%d] %s: %w", label, i, entry, m.error()));
      out.push_back(*m);
    } else if (startsWithNoCase(entry, "rule-set:")) {
      std::string name(entry.substr(9));
      if (!raw.RuleProvider.Find(name)) {
        return Fail(Errorf("%s[%d] %s: rule-set %s not found", label, i, entry, name));
      }
      auto m = constant::NewRuleSetMatcher(name);
      if (!m) return Fail(Errorf("%s[%d] %s: %w", label, i, entry, m.error()));
      out.push_back(*m);
    } else if (auto st = trie->Insert(entry, {}); !st) {
      // The insert happens in the else-if condition above, so a plain pattern that is accepted has
      // nothing left to do in a body.
      return Fail(Errorf("%s[%d] %s: %w", label, i, entry, st.error()));
    }
  }
  if (!trie->IsEmpty()) {
    // Optimize must wait until the loop has inserted its last pattern. With only prefixed entries
    // the trie is empty and no matcher is made for it.
    trie->Optimize();
    out.insert(out.begin(), dns::NewTrieMatcher(trie));
  }
  return out;
}

// Address prefixes and "geoip:" countries.
Result<std::vector<constant::IPMatcherPtr>> parseAddresses(const std::vector<std::string>& list,
                                                           std::string_view label) {
  std::vector<constant::IPMatcherPtr> out;
  auto set = std::make_shared<cidr::IpCidrSet>();
  // Records whether at least one prefix went into the set, so a list holding only "geoip:" entries
  // does not get a CIDR matcher over an empty set.
  bool any = false;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string_view entry = list[i];
    if (startsWithNoCase(entry, "geoip:")) {
      auto m = constant::NewGeoIPMatcher(entry.substr(6));
      if (!m) return Fail(Errorf("%s[%d] %s: %w", label, i, entry, m.error()));
      out.push_back(*m);
      continue;
    }
    if (auto st = set->AddIpCidrForString(entry); !st) {
      return Fail(Errorf("%s[%d] %s: %w", label, i, entry, st.error()));
    }
    any = true;
  }
  if (any) {
    set->Merge();
    out.insert(out.begin(), dns::NewCidrMatcher(set));
  }
  return out;
}

}  // namespace

Result<sniffer::Config> ParseSniffer(const RawConfig& raw) {
  const RawSniffer& r = raw.Sniffer;
  sniffer::Config c;
  c.Enable = r.Enable;
  c.ForceDnsMapping = r.ForceDnsMapping;
  c.ParsePureIp = r.ParsePureIp;
  if (!r.Sniffing.empty() && r.Enable) log::Warnln("Deprecated: Use Sniff instead");
  // The "sniff" map takes precedence: if it has entries, the older "sniffing" list and its ports
  // are ignored, not combined with it.
  if (!r.Sniff.empty()) {
    for (const auto& [name, sc] : r.Sniff) {
      auto t = snifferType(name);
      if (!t) return Fail(Errorf("not find the sniffer[%s]", name));
      auto ports = parsePorts(sc.Ports, Sprintf("sniffer.sniff.%s.ports", name));
      if (!ports) return Fail(ports.error());
      // A sniffer's own override flag wins, and the section-wide one fills in when it is absent.
      // Names differing only in case resolve to the same type, so the later entry replaces the
      // earlier.
      c.Sniffers[*t] = {sc.OverrideDest.value_or(r.OverrideDest), std::move(*ports)};
    }
  } else if (!r.Sniffing.empty()) {
    // The older form has one port list, parsed once and copied to each named sniffer, so it is
    // copied below where the map form moves.
    auto ports = parsePorts(r.Ports, "sniffer.port-whitelist");
    if (!ports) return Fail(ports.error());
    for (const auto& name : r.Sniffing) {
      auto t = snifferType(name);
      if (!t) return Fail(Errorf("not find the sniffer[%s]", name));
      c.Sniffers[*t] = {r.OverrideDest, *ports};
    }
  }
  auto force = parseDomains(r.ForceDomain, "sniffer.force-domain", raw);
  // The outer text wraps an error that already holds the label, index and entry, so the message
  // names the setting twice.
  if (!force) return Fail(Errorf("error in force-domain, error:%w", force.error()));
  c.ForceDomain = std::move(*force);
  auto src = parseAddresses(r.SkipSrcAddress, "sniffer.skip-src-address");
  if (!src) return Fail(Errorf("error in skip-src-address, error:%w", src.error()));
  c.SkipSrcAddress = std::move(*src);
  auto dst = parseAddresses(r.SkipDstAddress, "sniffer.skip-dst-address");
  if (!dst) return Fail(Errorf("error in skip-dst-address, error:%w", dst.error()));
  c.SkipDstAddress = std::move(*dst);
  auto skip = parseDomains(r.SkipDomain, "sniffer.skip-domain", raw);
  if (!skip) return Fail(Errorf("error in skip-domain, error:%w", skip.error()));
  c.SkipDomain = std::move(*skip);
  return c;
}

}  // namespace korvel::config
