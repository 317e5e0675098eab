/*
 * Combines rules with AND, OR and NOT, and sends connections into named lists of rules. A payload
 * is split into its outermost bracketed operands, and each is handed to the caller's parse
 * function, which may come back here for nested logic. Matching evaluates operands in order and
 * stops once the answer is known. For a sub-rule the single operand is a condition and the adapter
 * is the name of the list to search. That search walks one table throughout, including lists that
 * refer to further lists.
 */
#include "rules/logic/logic.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace korvel::rules {

namespace {

// Rebuilds the text from the parsed operands, so spacing in the input does not matter. Two
// operands of types T and U with payloads p and q give "((T,p) && (U,q))" for AND, and a negated
// one gives "(!(T,p))".
std::string canonicalPayload(RuleType type, const std::vector<RulePtr>& rules) {
  auto piece = [](const RulePtr& r) {
    return Sprintf("(%s,%s)", constant::RuleTypeString(r->Type()), r->Payload());
  };
  if (type == RuleType::NOT) {
    return rules.empty() ? "(!())" : Sprintf("(!%s)", piece(rules[0]));
  }
  std::string out = "(";
  const char* sep = type == RuleType::AND ? " && " : " || ";
  for (size_t i = 0; i < rules.size(); ++i) {
    if (i) out += sep;
    out += piece(rules[i]);
  }
  out += ")";
  return out;
}

Result<std::vector<RulePtr>> parseOperands(std::string_view payload, const ParseFunc& parse) {
  auto texts = SplitLogicPayload(payload);
  if (!texts) return Fail(texts.error());
  std::vector<RulePtr> rules;
  for (std::string_view text : *texts) {
    RulePayload p = ParseRulePayload(text, false);
    if (p.Type.empty()) return Fail(Errorf("[%s] format is error", text));
    // Operands only answer yes or no, so types that stand for a final choice or a jump to another
    // list are refused.
    if (p.Type == "MATCH" || p.Type == "SUB-RULE") {
      return Fail(Errorf("unsupported rule type [%s] on logic rule", p.Type));
    }
    // The target is empty because an operand has none; the enclosing rule supplies the adapter.
    // The first operand that fails ends the parsing.
    auto r = parse(p.Type, p.Payload, "", p.Params);
    if (!r) return Fail(r.error());
    rules.push_back(std::move(*r));
  }
  return rules;
}

}  // namespace

// Returns views into payload, so that text must outlive them. "((A,x),(B,y))" has the spans 0-12,
// 1-5 and 7-11; the outer one is dropped and the result is "A,x" and "B,y".
Result<std::vector<std::string_view>> SplitLogicPayload(std::string_view payload) {
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')') {
    return Fail("payload format error");
  }
  struct Span {
    size_t start, end;
  };
  std::vector<size_t> open;
  std::vector<Span> ranges;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      // Operands are parsed recursively; a bound on nesting bounds the stack.
      if (open.size() >= kMaxLogicDepth) return Fail("logic rule is nested too deeply");
      open.push_back(i);
    } else if (payload[i] == ')') {
      if (open.empty()) return Fail("missing '('");
      // A closing bracket belongs to the latest one still open, so inner spans are recorded before
      // the span around them.
      ranges.push_back({open.back(), i});
      open.pop_back();
    }
  }
  if (!open.empty()) return Fail("format error is missing )");
  // Ordering by start puts each span ahead of those nested in it, which lets the loop below
  // compare with the last kept span only.
  std::sort(ranges.begin(), ranges.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  std::vector<std::string_view> out;
  const Span* kept = nullptr;
  for (const auto& r : ranges) {
    if (r.start == 0 && r.end == payload.size() - 1) continue;
    // A nested span stays inside its operand's text and is split later, when that operand is
    // parsed. The pointer stays valid because ranges is not changed any more.
    if (kept && r.start > kept->start && r.end < kept->end) continue;
    kept = &r;
    out.push_back(payload.substr(r.start + 1, r.end - r.start - 1));
  }
  return out;
}

Logic::Logic(RuleType type, std::string payload, std::string adapter, std::vector<RulePtr> rules,
             constant::SubRuleTablePtr strongTable,
             std::weak_ptr<const constant::SubRuleTable> weakTable)
    : BaseRule(type, std::move(payload), std::move(adapter)),
      rules_(std::move(rules)),
      strongTable_(std::move(strongTable)),
      weakTable_(std::move(weakTable)) {
  // The canonical text is fixed by the operands, so it is computed once here.
  if (type_ != RuleType::SubRules) payload_ = canonicalPayload(type_, rules_);
}

// Tests only the first operand, apart from the list lookup, so that MatchSubRules can check the
// condition and then continue in its own table.
bool Logic::MatchCondition(Metadata& m, const RuleMatchHelper& helper) const {
  return !rules_.empty() && rules_[0]->Match(m, helper).Matched;
}

RuleMatch Logic::Match(Metadata& m, const RuleMatchHelper& helper) const {
  switch (type_) {
    case RuleType::AND:
      // Later operands are not evaluated after a failure, so any address or process lookup they
      // would cause is also skipped. Order therefore affects cost.
      for (const auto& r : rules_) {
        if (!r->Match(m, helper).Matched) return {};
      }
      return hit(true);
    case RuleType::OR:
      for (const auto& r : rules_) {
        if (r->Match(m, helper).Matched) return hit(true);
      }
      return {};
    case RuleType::NOT:
      // An operand that could not be tested, such as a prefix rule without an address, reports no
      // match, and NOT turns that into a match.
      return hit(!rules_.empty() && !rules_[0]->Match(m, helper).Matched);
    case RuleType::SubRules: {
      if (!MatchCondition(m, helper)) return {};
      if (strongTable_) return MatchSubRules(m, helper, adapter_, *strongTable_);
      // Locking keeps the table alive for the duration of the search. If it is already gone, the
      // rule simply does not match.
      auto table = weakTable_.lock();
      if (!table) return {};
      return MatchSubRules(m, helper, adapter_, *table);
    }
    default:
      return {};
  }
}

// Names are gathered in operand order, nested rules included; a provider used twice appears twice.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> out;
  for (const auto& r : rules_) {
    auto names = r->ProviderNames();
    out.insert(out.end(), names.begin(), names.end());
  }
  return out;
}

// Returns the first match in the named list that is not passed over; an unknown name counts as no
// match.
RuleMatch MatchSubRules(Metadata& m, const RuleMatchHelper& helper, std::string_view listName,
                        const constant::SubRuleTable& table) {
  auto it = table.find(std::string(listName));
  if (it == table.end()) return {};
  for (const auto& rule : it->second) {
    RuleMatch result;
    if (rule->Type() == RuleType::SubRules) {
      // Nested sub-rules are followed here and not through their Match, so the search stays in the
      // table it was given. A condition that fails moves on to the next rule.
      const auto* sub = dynamic_cast<const Logic*>(rule.get());
      if (!sub || !sub->MatchCondition(m, helper)) continue;
      result = MatchSubRules(m, helper, sub->Adapter(), table);
    } else {
      result = rule->Match(m, helper);
      if (!result.Matched) continue;
    }
    // A match whose target means "pass", or that the helper says to pass, is ignored and the list
    // continues.
    if (result.Matched && (result.Adapter == constant::kPassRuleTarget ||
                           (helper.CheckPassRule && helper.CheckPassRule(result.Adapter)))) {
      continue;
    }
    // The result can be unmatched here: when a nested condition held but its list found nothing,
    // the current list ends too, without trying its remaining rules.
    return result;
  }
  return {};
}

Result<RulePtr> NewAND(std::string_view payload, std::string adapter, const ParseFunc& parse) {
  auto rules = parseOperands(payload, parse);
  if (!rules) return Fail(rules.error());
  return std::make_shared<Logic>(RuleType::AND, std::string(payload), std::move(adapter),
                                 std::move(*rules));
}

Result<RulePtr> NewOR(std::string_view payload, std::string adapter, const ParseFunc& parse) {
  auto rules = parseOperands(payload, parse);
  if (!rules) return Fail(rules.error());
  return std::make_shared<Logic>(RuleType::OR, std::string(payload), std::move(adapter),
                                 std::move(*rules));
}

Result<RulePtr> NewNOT(std::string_view payload, std::string adapter, const ParseFunc& parse) {
  auto rules = parseOperands(payload, parse);
  if (!rules) return Fail(rules.error());
  // Negation is defined for one operand; "((A,x),(B,y))" would be ambiguous and is refused.
  if (rules->size() != 1) return Fail("not rule must contain one rule");
  return std::make_shared<Logic>(RuleType::NOT, std::string(payload), std::move(adapter),
                                 std::move(*rules));
}

Result<RulePtr> NewSubRule(std::string_view payload, std::string listName,
                           const constant::SubRuleTablePtr& subRules, const ParseFunc& parse,
                           bool insideTable) {
  // The extra brackets make the condition an operand. "(A,x)" alone would be taken as the outer
  // pair and yield nothing, while "((A,x))" yields "A,x".
  auto rules = parseOperands(Sprintf("(%s)", payload), parse);
  if (!rules) return Fail(rules.error());
  if (rules->size() != 1) return Fail("Sub-Rule rule must contain one rule");
  // A rule stored in the table holds it weakly: a strong pointer would form a cycle of table and
  // rule, and neither would be freed. A rule outside takes a strong one and keeps the table alive.
  if (insideTable) {
    return std::make_shared<Logic>(RuleType::SubRules, std::string(payload), std::move(listName),
                                   std::move(*rules), nullptr, subRules);
  }
  return std::make_shared<Logic>(RuleType::SubRules, std::string(payload), std::move(listName),
                                 std::move(*rules), subRules);
}

}  // namespace korvel::rules
