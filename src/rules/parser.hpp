#pragma once
// Rule lines to rule objects: the line splitter, ParseRule for every rule type, and the
// parsing of whole rule lists (the main "rules" list and the named sub-rule lists) with
// their target checks. Parsing is control-plane work; the results are immutable.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "constant/rule.hpp"
#include "rules/common/basic.hpp"

namespace korvel::rules {

struct RulePayload {
  std::string Type;  // upper-cased keyword
  std::string Payload;
  std::string Target;
  std::vector<std::string> Params;
};

// Splits a rule line at "," (items trimmed of spaces). With needTarget the target is taken
// from the line; without it (operands of logic rules, classical providers) all items after
// the payload are parameters.
RulePayload ParseRulePayload(std::string_view line, bool needTarget);

// What ParseRule needs besides the line: the sub-rule lists for SUB-RULE targets and the
// rule-provider lookup for RULE-SET. Either may be absent; the rule types that need them then
// fail to parse.
struct ParseContext {
  constant::SubRuleTablePtr SubRules;
  RuleProviderLookup Providers;
  // The line belongs to one of SubRules' own lists (set by ParseSubRules).
  bool InSubRuleList = false;
};

Result<RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target,
                          std::span<const std::string> params, const ParseContext& ctx);

// The parse function handed to logic rules: ParseRule without a sub-rule table.
using ParseFunc =
    std::function<Result<RulePtr>(std::string_view type, std::string_view payload,
                                  std::string_view target, std::span<const std::string> params)>;

struct RuleListOptions {
  // True for the name of a configured outbound (proxies, groups and built-ins).
  std::function<bool(std::string_view)> HasProxy;
  // True for the name of a configured rule provider.
  std::function<bool(std::string_view)> HasRuleProvider;
  RuleProviderLookup Providers;
  constant::SubRuleTablePtr SubRules;
  // Wrap every rule in a RuleWrapper (the main list only).
  bool Wrap = false;
  // The list is one of SubRules' own lists (set by ParseSubRules).
  bool InSubRuleList = false;
};

// Parses one list; the first failing line aborts it with "<list>[<i>] [<line>] error: ...".
Result<std::vector<RulePtr>> ParseRuleList(std::string_view listName,
                                           std::span<const std::string> lines,
                                           const RuleListOptions& opts);

// Parses the named sub-rule lists (in the given order) under the list names "sub-rules[%s]"
// and refuses empty names, SUB-RULE targets naming no list and circular references.
// A SUB-RULE of the main list keeps the table alive by itself; SUB-RULE rules inside the
// lists refer to their table weakly (no ownership cycle) and are reached through it.
using SubRuleLines = std::vector<std::pair<std::string, std::vector<std::string>>>;
Result<constant::SubRuleTablePtr> ParseSubRules(const SubRuleLines& lists,
                                                const RuleListOptions& opts);

}  // namespace korvel::rules
