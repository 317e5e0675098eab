/*
 * Turns lines of text or a binary image into something that can be matched, in three forms chosen
 * by NewStrategy. Text goes through Insert line by line and takes effect for matching once
 * FinishInsert has built or merged the set; FromQbx replaces the set in one step instead. The
 * domain and address forms count accepted entries apart from the set, while the classical form
 * counts its rules directly. A set that was never filled matches nothing.
 */
#include "rules/provider/strategy.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/format.hpp"
#include "component/cidr/ip_cidr_set.hpp"
#include "component/trie/domain_set.hpp"
#include "log/log.hpp"

namespace korvel::rules::provider {

namespace {

// Filling and matching use different objects: builder_ collects patterns, and FinishInsert turns
// them into the read-only set_. Matching looks only at set_, so patterns still in the builder have
// no effect.
class DomainStrategy final : public RuleStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
  size_t Count() const override { return count_; }
  void Reset() override {
    count_ = 0;
    set_.reset();
    builder_ = std::make_unique<trie::DomainSetBuilder>();
  }
  void Insert(std::string_view line) override {
    // The builder is gone after FinishInsert or FromQbx. An Insert after that starts a new set
    // from zero and drops the old one; it does not extend it.
    if (!builder_) Reset();
    if (line.find('/') != std::string_view::npos || !builder_->AddPattern(line)) {
      log::Warnln("invalid domain:[%s]", line);
      return;
    }
    ++count_;
  }
  void FinishInsert() override {
    // With no accepted pattern set_ stays null after a Reset, so Match returns false and WriteQbx
    // fails with kErrNilDomainSet.
    if (builder_ && builder_->KeyCount() > 0) {
      set_ = std::make_shared<const trie::DomainSet>(builder_->Build());
    }
    builder_.reset();
  }
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper&) const override {
    return set_ && set_->Has(m.RuleHost());
  }
  bool MatchDomain(std::string_view host) const override { return set_ && set_->Has(host); }

  bool HasBinaryForm() const override { return true; }
  Status FromQbx(std::span<const uint8_t> data, int64_t count) override {
    // The members change only after the data has been read, so a failed load keeps the earlier set
    // and count.
    auto set = trie::ReadDomainSetBin(data);
    if (!set) return Fail(set.error());
    set_ = std::make_shared<const trie::DomainSet>(std::move(*set));
    builder_.reset();
    // The count comes from the caller and is not checked against the set.
    count_ = static_cast<size_t>(count);
    return Ok();
  }
  Result<std::string> WriteQbx() const override {
    if (!set_) return Fail(kErrNilDomainSet);
    return set_->ToBin();
  }
  std::vector<std::string> DumpQbx() const override {
    std::vector<std::string> keys;
    if (!set_) return keys;
    set_->Foreach([&](const std::string& k) {
      keys.push_back(k);
      return true;
    });
    // The views point into the strings of keys, so keys must not change while this set is in use.
    std::unordered_set<std::string_view> subdomains;
    for (const auto& k : keys) {
      // With "+.example.com" and "example.com" in keys, "example.com" is stored here, and the loop
      // below then skips the plain name. The size test leaves out a bare "+.", which has no name
      // after it.
      if (k.size() > 2 && k.compare(0, 2, "+.") == 0) subdomains.insert(std::string_view(k).substr(2));
    }
    std::vector<std::string> out;
    out.reserve(keys.size());
    for (const auto& k : keys) {
      if (subdomains.count(k)) continue;  // written once, as "+.name"
      out.push_back(k);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  size_t count_ = 0;
  std::unique_ptr<trie::DomainSetBuilder> builder_;
  std::shared_ptr<const trie::DomainSet> set_;
};

// Unlike the domain form, one object is both filled and matched, so FinishInsert has to merge it
// in place before it is shared.
class IpCidrStrategy final : public RuleStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::IPCIDR; }
  size_t Count() const override { return count_; }
  void Reset() override {
    count_ = 0;
    // Starts with an empty set, not a null one, so WriteQbx after a Reset encodes an empty set
    // where the domain form would fail.
    set_ = std::make_shared<cidr::IpCidrSet>();
  }
  void Insert(std::string_view line) override {
    if (!set_) Reset();
    if (!set_->AddIpCidrForString(line)) {
      log::Warnln("invalid Ipcidr:[%s]", line);
      return;
    }
    ++count_;
  }
  void FinishInsert() override {
    if (set_) set_->Merge();
  }
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override {
    // The hook runs before DstIP is read, so an address it fills in takes part in this match. If
    // DstIP is still invalid afterwards, contains() returns false.
    if (helper.ResolveIP) helper.ResolveIP();
    return contains(m.DstIP);
  }
  // A host name alone carries no address to look up.
  bool MatchDomain(std::string_view) const override { return false; }

  bool HasBinaryForm() const override { return true; }
  Status FromQbx(std::span<const uint8_t> data, int64_t count) override {
    auto set = cidr::ReadIpCidrSet(data);
    if (!set) return Fail(set.error());
    set_ = std::make_shared<cidr::IpCidrSet>(std::move(*set));
    count_ = static_cast<size_t>(count);
    return Ok();
  }
  Result<std::string> WriteQbx() const override {
    if (!set_) return Fail(kErrNilCidrSet);
    return set_->ToBin();
  }
  std::vector<std::string> DumpQbx() const override {
    std::vector<std::string> out;
    if (!set_) return out;
    set_->Foreach([&](const Prefix& p) {
      out.push_back(p.String());
      return true;
    });
    return out;
  }

 private:
  bool contains(const IpAddr& ip) const {
    if (!set_ || !ip.IsValid()) return false;
    // Dual-stack sockets show IPv4 peers as ::ffff:a.b.c.d; the set keeps them as IPv4.
    return set_->IsContain(ip.Is4In6() ? ip.Unmap() : ip);
  }

  size_t count_ = 0;
  std::shared_ptr<cidr::IpCidrSet> set_;
};

// Keeps the rules in line order and tries them one after another, so a match costs time in
// proportion to the list, up to the first hit.
class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(ParseFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::Classical; }
  size_t Count() const override { return rules_.size(); }
  void Reset() override { rules_.clear(); }
  void Insert(std::string_view line) override {
    auto r = parse(line);
    if (!r) {
      log::Warnln("parse classical rule [%s] error: %s", line, r.error());
      return;
    }
    rules_.push_back(std::move(*r));
  }
  void FinishInsert() override { rules_.shrink_to_fit(); }
  bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const override {
    for (const auto& r : rules_) {
      // A hit is returned before the abandoned flag is looked at. A false after abandonment says
      // nothing about the remaining rules, which were not tried.
      if (r->Match(m, helper)) return true;
      // The caller gave up on this match (it resolves the name first and comes back).
      if (helper.Abandoned && *helper.Abandoned) return false;
    }
    return false;
  }
  bool MatchDomain(std::string_view host) const override {
    constant::Metadata m;
    m.Host.assign(host);
    // Only Host is set and the helper is empty, so rules that look at other metadata see default
    // values.
    return Match(m, {});
  }

 private:
  Result<RulePtr> parse(std::string_view line) const {
    RulePayload p = ParseRulePayload(line, false);
    // These types are refused before parse_ is consulted, so they give this message even when no
    // parser was supplied.
    if (p.Type == "RULE-SET" || p.Type == "SUB-RULE" || p.Type == "MATCH") {
      return Fail(Errorf("unsupported rule type on classical rule-set: %s", p.Type));
    }
    // Without a parser each line fails here, Insert logs it, and the set stays empty.
    if (!parse_) return Fail(Errorf("unsupported rule type: %s", p.Type));
    return parse_(p.Type, p.Payload, "", p.Params);
  }

  ParseFunc parse_;
  std::vector<RulePtr> rules_;
};

}  // namespace

std::unique_ptr<RuleStrategy> NewStrategy(RuleBehavior behavior, ParseFunc parse) {
  std::unique_ptr<RuleStrategy> s;
  switch (behavior) {
    case RuleBehavior::Domain:
      s = std::make_unique<DomainStrategy>();
      break;
    case RuleBehavior::IPCIDR:
      s = std::make_unique<IpCidrStrategy>();
      break;
    case RuleBehavior::Classical:
      s = std::make_unique<ClassicalStrategy>(std::move(parse));
      break;
  }
  // A behaviour outside the three cases leaves s null, and the caller gets that null. Otherwise
  // Reset makes the strategy ready for Insert.
  if (s) s->Reset();
  return s;
}

}  // namespace korvel::rules::provider
