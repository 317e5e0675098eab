/*
 * Tests a connection's host against a domain payload as an exact name, suffix, keyword, regular
 * expression or wildcard. Apart from the regular expression, payloads are lower-cased once when
 * the rule is built and hosts pass through LowerHost at match time, so both sides meet in the same
 * case. Compiling a regular expression is the one step here that can refuse a payload.
 */
#include "component/trie/glob.hpp"
#include "rules/common/basic.hpp"
#include "rules/common/regex.hpp"

namespace korvel::rules {

// Hosts are compared ASCII-lower-cased: payloads are stored lower-cased and a host written
// EXAMPLE.com must not escape a rule written example.com.

namespace {

class Domain final : public BaseRule {
 public:
  using BaseRule::BaseRule;
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) const override {
    return hit(LowerHost(m.RuleHost()).View() == payload_);
  }
};

class DomainSuffix final : public BaseRule {
 public:
  using BaseRule::BaseRule;
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) const override {
    LowerHost h(m.RuleHost());
    std::string_view host = h.View();
    // With payload example.com (11 characters), a.example.com has a dot at index 13 - 11 - 1 = 1
    // and matches, while badexample.com has a "d" at index 2 and does not. The size test comes
    // first so that the index cannot wrap below zero.
    if (host.size() == payload_.size()) return hit(host == payload_);
    return hit(host.size() > payload_.size() && host.ends_with(payload_) &&
               host[host.size() - payload_.size() - 1] == '.');
  }
};

class DomainKeyword final : public BaseRule {
 public:
  using BaseRule::BaseRule;
  // The keyword may sit anywhere, even across a dot; an empty one is found at position 0 and so
  // matches every host.
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) const override {
    return hit(LowerHost(m.RuleHost()).View().find(payload_) != std::string_view::npos);
  }
};

class DomainRegex final : public BaseRule {
 public:
  DomainRegex(std::string payload, std::string adapter, Regex re)
      : BaseRule(RuleType::DomainRegex, std::move(payload), std::move(adapter)),
        re_(std::move(re)) {}
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) const override {
    // The host goes in without LowerHost and the payload was compiled unchanged, so letter case is
    // left to the expression.
    return hit(re_.Match(m.RuleHost()));
  }

 private:
  Regex re_;
};

class DomainWildcard final : public BaseRule {
 public:
  using BaseRule::BaseRule;
  // The destination host as the client gave it, not a sniffed one.
  RuleMatch Match(Metadata& m, const RuleMatchHelper&) const override {
    return hit(WildcardMatches(payload_, LowerHost(m.Host).View()));
  }
};

}  // namespace

// Neither side is lower-cased here, so a caller that wants case ignored must fold both first. The
// equality test lets a text identical to the pattern match without consulting the glob matcher.
bool WildcardMatches(std::string_view pattern, std::string_view text) {
  if (pattern == "*") return true;
  if (pattern.empty()) return text.empty();
  return pattern == text || trie::GlobMatch(pattern, text);
}

Result<RulePtr> NewDomain(std::string_view payload, std::string adapter) {
  return std::make_shared<Domain>(RuleType::Domain, ToLowerAscii(payload), std::move(adapter));
}
Result<RulePtr> NewDomainSuffix(std::string_view payload, std::string adapter) {
  return std::make_shared<DomainSuffix>(RuleType::DomainSuffix, ToLowerAscii(payload),
                                        std::move(adapter));
}
Result<RulePtr> NewDomainKeyword(std::string_view payload, std::string adapter) {
  return std::make_shared<DomainKeyword>(RuleType::DomainKeyword, ToLowerAscii(payload),
                                         std::move(adapter));
}
Result<RulePtr> NewDomainRegex(std::string_view payload, std::string adapter) {
  auto re = Regex::Compile(payload);
  if (!re) return Fail(re.error());
  return std::make_shared<DomainRegex>(std::string(payload), std::move(adapter), std::move(*re));
}
Result<RulePtr> NewDomainWildcard(std::string_view payload, std::string adapter) {
  return std::make_shared<DomainWildcard>(RuleType::DomainWildcard, ToLowerAscii(payload),
                                          std::move(adapter));
}

}  // namespace korvel::rules
