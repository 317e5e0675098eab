#pragma once
// Logic rules: AND, OR and NOT over parenthesised operand lists, and SUB-RULE, which tests
// one condition and then matches a named sub-rule list. Immutable after construction; every
// operand gets the same match helper, so DNS and process lookups run at most once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "rules/parser.hpp"

namespace korvel::rules {

class Logic final : public BaseRule {
 public:
  // A SUB-RULE of the main list holds its table (strong); one inside a sub-rule list refers
  // to the table that contains it (weak), which keeps the ownership free of cycles.
  Logic(RuleType type, std::string payload, std::string adapter, std::vector<RulePtr> rules,
        constant::SubRuleTablePtr strongTable = nullptr,
        std::weak_ptr<const constant::SubRuleTable> weakTable = {});

  RuleMatch Match(Metadata& m, const RuleMatchHelper& helper) const override;
  std::vector<std::string> ProviderNames() const override;
  // SUB-RULE only: whether the condition holds (the list is not consulted).
  bool MatchCondition(Metadata& m, const RuleMatchHelper& helper) const;
  const std::vector<RulePtr>& Rules() const { return rules_; }

 private:
  std::vector<RulePtr> rules_;
  constant::SubRuleTablePtr strongTable_;
  std::weak_ptr<const constant::SubRuleTable> weakTable_;
};

Result<RulePtr> NewAND(std::string_view payload, std::string adapter, const ParseFunc& parse);
Result<RulePtr> NewOR(std::string_view payload, std::string adapter, const ParseFunc& parse);
Result<RulePtr> NewNOT(std::string_view payload, std::string adapter, const ParseFunc& parse);
// insideTable: the rule belongs to one of the table's own lists (see Logic).
Result<RulePtr> NewSubRule(std::string_view payload, std::string listName,
                           const constant::SubRuleTablePtr& subRules, const ParseFunc& parse,
                           bool insideTable = false);

// Matches the named sub-rule list: the first matching rule decides, except that a target of
// "PASS-RULE" (or one CheckPassRule reports) continues with the next rule. The tunnel uses
// the returned adapter as the outbound name.
RuleMatch MatchSubRules(Metadata& m, const RuleMatchHelper& helper, std::string_view listName,
                        const constant::SubRuleTable& table);

// Parentheses may nest this deep in one logic payload (operands included).
inline constexpr size_t kMaxLogicDepth = 64;

// The top-level parenthesised operand texts of a logic payload.
Result<std::vector<std::string_view>> SplitLogicPayload(std::string_view payload);

}  // namespace korvel::rules
