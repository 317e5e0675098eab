#include "common/format.hpp"
#include "log/log.hpp"
#include "rules/common/basic.hpp"

namespace korvel::rules {

namespace {

// The address an address rule tests, after the optional resolution; absent never matches.
const IpAddr* testedAddress(Metadata& m, const RuleMatchHelper& helper, bool isSrc,
                            bool noResolve) {
  if (!isSrc && !noResolve && helper.ResolveIP) helper.ResolveIP();
  const IpAddr& ip = isSrc ? m.SrcIP : m.DstIP;
  return ip.IsValid() ? &ip : nullptr;
}

class IPCIDR final : public BaseRule {
 public:
  IPCIDR(Prefix prefix, std::string adapter, bool isSrc, bool noResolve)
      : BaseRule(isSrc ? RuleType::SrcIPCIDR : RuleType::IPCIDR, prefix.String(),
                 std::move(adapter)),
        prefix_(prefix),
        isSrc_(isSrc),
        noResolve_(noResolve) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const override {
    const IpAddr* ip = testedAddress(m, helper, isSrc_, noResolve_);
    if (!ip) return {};
    IpAddr a = ip->Zone().empty() ? *ip : ip->WithZone("");
    // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; an IPv4 prefix means them.
    if (prefix_.Addr.Is4() && a.Is4In6()) a = a.Unmap();
    return hit(prefix_.Contains(a));
  }

 private:
  Prefix prefix_;
  bool isSrc_, noResolve_;
};

class IPSuffix final : public BaseRule {
 public:
  IPSuffix(std::string payload, Prefix prefix, std::string adapter, bool isSrc, bool noResolve)
      : BaseRule(isSrc ? RuleType::SrcIPSuffix : RuleType::IPSuffix, std::move(payload),
                 std::move(adapter)),
        isSrc_(isSrc),
        noResolve_(noResolve),
        bits_(prefix.Bits) {
    auto b = prefix.Addr.Bytes();
    len_ = b.size();
    std::copy(b.begin(), b.end(), bytes_.begin());
  }
  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const override {
    const IpAddr* ip = testedAddress(m, helper, isSrc_, noResolve_);
    if (!ip) return {};
    auto b = ip->Bytes();
    if (b.size() != len_) return {};
    size_t whole = static_cast<size_t>(bits_) / 8;
    for (size_t i = 1; i <= whole; ++i) {
      if (b[len_ - i] != bytes_[len_ - i]) return {};
    }
    int rest = bits_ % 8;
    if (rest != 0) {
      auto mask = static_cast<uint8_t>((1u << rest) - 1);
      size_t at = len_ - whole - 1;
      if ((b[at] & mask) != (bytes_[at] & mask)) return {};
    }
    return hit(true);
  }

 private:
  bool isSrc_, noResolve_;
  int bits_;
  size_t len_ = 0;
  std::array<uint8_t, 16> bytes_{};
};

class GeoIPLan final : public BaseRule {
 public:
  GeoIPLan(std::string adapter, bool isSrc, bool noResolve)
      : BaseRule(isSrc ? RuleType::SrcGeoIP : RuleType::GeoIP, "lan", std::move(adapter)),
        isSrc_(isSrc),
        noResolve_(noResolve) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const override {
    const IpAddr* ip = testedAddress(m, helper, isSrc_, noResolve_);
    if (!ip) return {};
    IpAddr a = ip->Unmap();
    return hit(a.IsPrivate() || a.IsUnspecified() || a.IsLoopback() || a.IsMulticast() ||
               a.IsLinkLocalUnicast());
  }

 private:
  bool isSrc_, noResolve_;
};

class RuleSet final : public BaseRule {
 public:
  RuleSet(std::string name, std::string adapter, bool isSrc, bool noResolve,
          RuleProviderLookup lookup)
      : BaseRule(RuleType::RuleSet, std::move(name), std::move(adapter)),
        isSrc_(isSrc),
        noResolve_(noResolve),
        lookup_(std::move(lookup)) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const override {
    auto provider = lookup_(payload_);
    if (!provider) return {};
    if (isSrc_) {
      // The provider tests the destination fields; present the source there for this match.
      RuleMatchHelper inner{nullptr, helper.FindProcess, helper.CheckPassRule};
      m.SwapSrcDst();
      bool matched = provider->Match(m, inner);
      m.SwapSrcDst();
      return hit(matched);
    }
    if (noResolve_) {
      RuleMatchHelper inner{nullptr, helper.FindProcess, helper.CheckPassRule};
      return hit(provider->Match(m, inner));
    }
    return hit(provider->Match(m, helper));
  }
  std::vector<std::string> ProviderNames() const override { return {payload_}; }

 private:
  bool isSrc_, noResolve_;
  RuleProviderLookup lookup_;
};

}  // namespace

Result<RulePtr> NewIPCIDR(std::string_view payload, std::string adapter, bool isSrc,
                          bool noResolve) {
  auto p = Prefix::Parse(payload);
  if (!p) return Fail(Errorf("invalid IP prefix: %s", payload));
  return std::make_shared<IPCIDR>(p->Masked(), std::move(adapter), isSrc, noResolve);
}

Result<RulePtr> NewIPSuffix(std::string_view payload, std::string adapter, bool isSrc,
                            bool noResolve) {
  auto p = Prefix::Parse(payload);
  if (!p) return Fail(Errorf("invalid IP suffix: %s", payload));
  return std::make_shared<IPSuffix>(std::string(payload), *p, std::move(adapter), isSrc, noResolve);
}

Result<RulePtr> NewGeoIP(std::string_view payload, std::string adapter, bool isSrc,
                         bool noResolve) {
  std::string country = ToLowerAscii(payload);
  if (country == "lan") return std::make_shared<GeoIPLan>(std::move(adapter), isSrc, noResolve);
  log::Errorln("can't initial GeoIP: %s", kErrGeoUnavailable);
  return Fail(Errorf("can't initial GeoIP: %w", kErrGeoUnavailable));
}

Result<RulePtr> NewGeoSite(std::string_view payload, std::string adapter) {
  log::Errorln("can't initial GeoSite: %s", kErrGeoUnavailable);
  return Fail(Errorf("can't initial GeoSite: %w", kErrGeoUnavailable));
}

Result<RulePtr> NewIPASN(std::string_view payload, std::string adapter, bool isSrc,
                         bool noResolve) {
  log::Errorln("can't initial ASN: %s", kErrGeoUnavailable);
  return Fail(Errorf("can't initial ASN: %w", kErrGeoUnavailable));
}

Result<RulePtr> NewRuleSet(std::string_view payload, std::string adapter, bool isSrc,
                           bool noResolve, RuleProviderLookup lookup) {
  if (!lookup) return Fail(Errorf("rule set [%s]: %w", payload, kErrProviderUnavailable));
  return std::make_shared<RuleSet>(std::string(payload), std::move(adapter), isSrc, noResolve,
                                   std::move(lookup));
}

}  // namespace korvel::rules
