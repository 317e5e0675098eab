/*
 * Address rules compare a connection's source or destination with a prefix or with trailing bits,
 * and a rule-set rule passes the whole question to a provider lookup. The factory functions parse
 * the payload once, so that matching works on ready values. The address rules get their address
 * from testedAddress and treat a null result as no match. A rule set uses the lookup it was built
 * with, or else a process-wide one that can be replaced while rules exist.
 */
#include "common/format.hpp"
#include "common/snapshot_cell.hpp"
#include "log/log.hpp"
#include "rules/common/basic.hpp"

namespace korvel::rules {

namespace {

// The cell is created on first use and deliberately never freed, so static destruction at exit
// cannot take it away from a thread that is still matching.
SnapshotCell<RuleProviderLookup>& defaultCell() {
  static SnapshotCell<RuleProviderLookup>* cell = new SnapshotCell<RuleProviderLookup>();
  return *cell;
}

bool defaultLookup(std::string_view name, Metadata& m, const RuleMatchHelper& helper) {
  // Two empty states are covered: nothing stored yet gives a null pointer, and a stored function
  // may itself be empty. Both count as no match.
  return defaultCell().Read(
      [&](const RuleProviderLookup* f) { return f && *f && (*f)(name, m, helper); });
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
    // The zone is dropped before the comparison, so fe80::1%eth0 is tested as fe80::1.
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
    // The array has room for either family; len_ records whether 4 or 16 bytes of it are in use.
    auto b = prefix.Addr.Bytes();
    len_ = b.size();
    std::copy(b.begin(), b.end(), bytes_.begin());
  }
  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const override {
    const IpAddr* ip = testedAddress(m, helper, isSrc_, noResolve_);
    if (!ip) return {};
    auto b = ip->Bytes();
    // Addresses of different byte lengths have no common suffix to compare, and the loops below
    // index both arrays by len_.
    if (b.size() != len_) return {};
    size_t whole = static_cast<size_t>(bits_) / 8;
    for (size_t i = 1; i <= whole; ++i) {
      if (b[len_ - i] != bytes_[len_ - i]) return {};
    }
    int rest = bits_ % 8;
    // When the length is a multiple of 8 no partial byte is left. For a /32 on IPv4 this test also
    // keeps the index below from wrapping, as len_ - whole is then 0.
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

class RuleSet final : public BaseRule {
 public:
  RuleSet(std::string name, std::string adapter, bool isSrc, bool noResolve,
          RuleProviderLookup lookup)
      : BaseRule(RuleType::RuleSet, std::move(name), std::move(adapter)),
        isSrc_(isSrc),
        noResolve_(noResolve),
        lookup_(std::move(lookup)) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const override {
    if (isSrc_) {
      // The provider tests the destination fields; present the source there for this match.
      RuleMatchHelper inner = helper;
      // The resolver is cleared in a copy, so the caller's helper still has it for later rules.
      inner.ResolveIP = nullptr;
      // The metadata belongs to the caller and is read by later rules, so the second swap must
      // follow on the normal path before returning.
      m.SwapSrcDst();
      bool matched = match(m, inner);
      m.SwapSrcDst();
      return hit(matched);
    }
    if (noResolve_) {
      RuleMatchHelper inner = helper;
      inner.ResolveIP = nullptr;
      return hit(match(m, inner));
    }
    return hit(match(m, helper));
  }
  // The payload of this rule is the provider's name, so it can be reported without consulting the
  // provider.
  std::vector<std::string> ProviderNames() const override { return {payload_}; }

 private:
  bool match(Metadata& m, const RuleMatchHelper& helper) const {
    if (lookup_) return lookup_(payload_, m, helper);
    return defaultLookup(payload_, m, helper);
  }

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
  // The prefix is passed unmasked because masking would clear the very low bits that this rule
  // compares.
  return std::make_shared<IPSuffix>(std::string(payload), *p, std::move(adapter), isSrc, noResolve);
}

// Rules without their own lookup read the cell at each match, so this may be called before or
// after they are built.
void SetDefaultRuleProviderLookup(RuleProviderLookup lookup) {
  defaultCell().Store(std::make_shared<const RuleProviderLookup>(std::move(lookup)));
}

// The provider name is not checked here. An empty lookup is accepted and means that the default
// one is consulted at match time.
Result<RulePtr> NewRuleSet(std::string_view payload, std::string adapter, bool isSrc,
                           bool noResolve, RuleProviderLookup lookup) {
  return std::make_shared<RuleSet>(std::string(payload), std::move(adapter), isSrc, noResolve,
                                   std::move(lookup));
}

}  // namespace korvel::rules
