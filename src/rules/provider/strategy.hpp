#pragma once
// The content of a rule provider, one kind per behaviour: a succinct domain set ("domain"),
// merged address ranges ("ipcidr") or a list of parsed rules ("classical").
//
// A strategy is filled on one thread (Reset, Insert for every line, FinishInsert, or FromQbx)
// and is then immutable: providers publish it whole and match it from many threads at once.
// Matching allocates nothing.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "constant/rule_provider.hpp"
#include "rules/parser.hpp"

namespace korvel::rules::provider {

using constant::RuleBehavior;
using constant::RuleFormat;

inline const Error kErrNilDomainSet{"nil domainSet"};
inline const Error kErrNilCidrSet{"nil cidrSet"};
inline const Error kErrInvalidFormat{"invalid format"};

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  // Entries accepted (for a binary file: the count it states).
  virtual size_t Count() const = 0;
  virtual void Reset() = 0;
  // One line of content; a line that does not fit is logged at warning level and skipped.
  virtual void Insert(std::string_view line) = 0;
  virtual void FinishInsert() = 0;
  virtual bool Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const = 0;
  virtual bool MatchDomain(std::string_view host) const = 0;

  // The binary form ("qbx"): only the domain and ipcidr strategies have one.
  virtual bool HasBinaryForm() const { return false; }
  // Loads the set from its binary form (the part of a qbx file after the header).
  virtual Status FromQbx(std::span<const uint8_t> data, int64_t count) {
    return Fail(kErrInvalidFormat);
  }
  // The set's binary form.
  virtual Result<std::string> WriteQbx() const { return Fail(kErrInvalidFormat); }
  // The entries as text lines: domains sorted (a name left out when "+." and that name is
  // also present), address sets as the prefixes that cover them.
  virtual std::vector<std::string> DumpQbx() const { return {}; }
};
using RuleStrategyPtr = std::shared_ptr<const RuleStrategy>;

// parse: the rule parser of classical sets (ParseRule without a sub-rule table); unused by
// the other behaviours.
std::unique_ptr<RuleStrategy> NewStrategy(RuleBehavior behavior, ParseFunc parse);

}  // namespace korvel::rules::provider
