// GEOIP, SRC-GEOIP, GEOSITE, IP-ASN and SRC-IP-ASN.

#include "common/format.hpp"
#include "component/geodata/geodata.hpp"
#include "component/geodata/settings.hpp"
#include "log/log.hpp"
#include "rules/common/basic.hpp"
#include "rules/wrapper/wrapper.hpp"

namespace korvel::rules {

namespace {

// Rules that stand for a loaded list report its size to the controller.
class RecordCounter {
 public:
  virtual ~RecordCounter() = default;
  // Kept apart from Rule: GetRecodeSize finds it with a dynamic_cast, so a rule class reports a
  // size simply by inheriting this as well.
  virtual size_t RecordCount() const = 0;
};

// Tests the address by itself and neither reads nor fills the country codes in the record, which
// is why it needs no database.
class GeoIPLan final : public BaseRule, public RecordCounter {
 public:
  GeoIPLan(std::string adapter, bool isSrc, bool noResolve)
      : BaseRule(isSrc ? RuleType::SrcGeoIP : RuleType::GeoIP, "lan", std::move(adapter)),
        isSrc_(isSrc),
        noResolve_(noResolve) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const override {
    // May resolve the host first, for a destination rule without no-resolve. A null result means
    // that side has no valid address, and the rule then misses.
    const IpAddr* ip = testedAddress(m, helper, isSrc_, noResolve_);
    return hit(ip && geodata::IsLAN(*ip));
  }
  size_t RecordCount() const override { return 0; }

 private:
  bool isSrc_, noResolve_;
};

// Works in one of two modes, fixed at construction by whether a list was given. Both keep their
// findings in the connection's record, but a code absent from the record means something different
// in each.
class GeoIP final : public BaseRule, public RecordCounter {
 public:
  // list: the country's matcher in geodata mode; null in database mode.
  GeoIP(std::string country, std::string adapter, bool isSrc, bool noResolve,
        geodata::IPListMatcherPtr list)
      : BaseRule(isSrc ? RuleType::SrcGeoIP : RuleType::GeoIP, std::move(country),
                 std::move(adapter)),
        isSrc_(isSrc),
        noResolve_(noResolve),
        list_(std::move(list)) {}

  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const override {
    const IpAddr* ip = testedAddress(m, helper, isSrc_, noResolve_);
    if (!ip) return {};
    // A reference into the record, so what is stored here is seen by later rules testing the same
    // side.
    auto& codes = isSrc_ ? m.SrcGeoIP : m.DstGeoIP;
    if (list_) {
      // In this mode the record holds just the codes whose lists have accepted the address, so a
      // missing code proves nothing. After a "us" rule has stored "us", a "de" rule must still ask
      // its own list; a miss is not recorded.
      if (codes && geodata::HasCode(*codes, payload_)) return hit(true);
      if (!list_->MatchIP(*ip)) return {};
      if (!codes) codes.emplace();
      codes->push_back(payload_);
      return hit(true);
    }
    // One lookup per connection side serves every later GEOIP rule.
    if (!codes) {
      // Set before the lookup, so an address without a country leaves an empty list instead of
      // none, and later rules do not search again.
      codes.emplace();
      geodata::LookupCode(*ip, *codes);
    }
    return hit(geodata::HasCode(*codes, payload_));
  }
  size_t RecordCount() const override { return list_ ? list_->Count() : 0; }

 private:
  bool isSrc_, noResolve_;
  geodata::IPListMatcherPtr list_;
};

class GeoSite final : public BaseRule, public RecordCounter {
 public:
  GeoSite(std::string payload, std::string adapter, geodata::SiteMatcherPtr matcher)
      : BaseRule(RuleType::GeoSite, std::move(payload), std::move(adapter)),
        matcher_(std::move(matcher)) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) const override {
    // An empty host is turned away before the matcher, so a connection known only by its address
    // cannot satisfy even a negated list.
    const std::string& host = m.RuleHost();
    return hit(!host.empty() && matcher_->MatchDomain(host));
  }
  size_t RecordCount() const override { return matcher_->Count(); }

 private:
  geodata::SiteMatcherPtr matcher_;
};

class IPASN final : public BaseRule {
 public:
  IPASN(std::string payload, std::string adapter, bool isSrc, bool noResolve)
      : BaseRule(isSrc ? RuleType::SrcIPASN : RuleType::IPASN, std::move(payload),
                 std::move(adapter)),
        isSrc_(isSrc),
        noResolve_(noResolve) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const override {
    const IpAddr* ip = testedAddress(m, helper, isSrc_, noResolve_);
    if (!ip) return {};
    std::string& stored = isSrc_ ? m.SrcIPASN : m.DstIPASN;
    // "number organisation", kept by the first IP-ASN rule that looked this side up.
    if (stored.empty()) {
      mmdb::ASN asn = geodata::LookupASN(*ip);
      // A miss is not stored, so the next IP-ASN rule looks the address up again.
      if (asn.Number.empty()) return {};
      stored = asn.Number + " " + asn.Organization;
    }
    // For "64500 Example Net" this is "64500"; cutting at the first space leaves spaces in the
    // organisation harmless. The comparison is of text, so a payload of "064500" would not match.
    std::string_view number = std::string_view(stored).substr(0, stored.find(' '));
    return hit(number == payload_);
  }

 private:
  bool isSrc_, noResolve_;
};

}  // namespace

Result<RulePtr> NewGeoIP(std::string_view payload, std::string adapter, bool isSrc,
                         bool noResolve) {
  std::string country = ToLowerAscii(payload);
  // Decided before InitGeoIP, so a "lan" rule can be built even when no geo database can be
  // loaded.
  if (country == "lan") return std::make_shared<GeoIPLan>(std::move(adapter), isSrc, noResolve);
  if (auto st = geodata::InitGeoIP(); !st) {
    log::Errorln("can't initial GeoIP: %s", st.error());
    return Fail(Errorf("can't initial GeoIP: %w", st.error()));
  }
  geodata::IPListMatcherPtr list;
  // Outside geodata mode the list stays null, and that is how GeoIP::Match knows to use the
  // database.
  if (geodata::GeodataMode()) {
    auto m = geodata::LoadGeoIPMatcher(country);
    if (!m) return Fail(Errorf("load GeoIP data error, %w", m.error()));
    list = *m;
    // Logged before the rule is made, because country, adapter and list are moved from below.
    log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", country, adapter,
                list->Count());
  }
  return std::make_shared<GeoIP>(std::move(country), std::move(adapter), isSrc, noResolve,
                                 std::move(list));
}

Result<RulePtr> NewGeoSite(std::string_view payload, std::string adapter) {
  if (auto st = geodata::InitGeoSite(); !st) {
    log::Errorln("can't initial GeoSite: %s", st.error());
    return Fail(Errorf("can't initial GeoSite: %w", st.error()));
  }
  // The payload is passed on unchanged, so "!" and "@attr" are left to the loader. The list is
  // fetched now, and a failure becomes the rule's parse error.
  auto m = geodata::LoadGeoSiteMatcher(payload);
  if (!m) return Fail(Errorf("load GeoSite data error, %w", m.error()));
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", payload, adapter,
              (*m)->Count());
  return std::make_shared<GeoSite>(std::string(payload), std::move(adapter), std::move(*m));
}

Result<RulePtr> NewIPASN(std::string_view payload, std::string adapter, bool isSrc,
                         bool noResolve) {
  // Prepared while the rule is built, so that a failure shows up as a parse error and not at the
  // first match.
  if (auto st = geodata::InitASN(); !st) {
    log::Errorln("can't initial ASN: %s", st.error());
    return Fail(Errorf("can't initial ASN: %w", st.error()));
  }
  return std::make_shared<IPASN>(std::string(payload), std::move(adapter), isSrc, noResolve);
}

// Looks through one RuleWrapper, then casts sideways from Rule to RecordCounter, which works
// because a counting rule derives from both. A rule without that base, IPASN for one, gives a null
// cast and so 0.
size_t GetRecodeSize(const constant::Rule& rule) {
  const constant::Rule* r = &rule;
  if (auto* w = dynamic_cast<const RuleWrapper*>(r)) r = w->Unwrap().get();
  auto* c = dynamic_cast<const RecordCounter*>(r);
  return c ? c->RecordCount() : 0;
}

}  // namespace korvel::rules
