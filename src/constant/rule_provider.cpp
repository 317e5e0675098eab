/*
 * Maps rule behaviours and rule formats to display names and parses their configuration spellings.
 * The two directions do not round-trip: RuleFormat::Text prints as "TextRule" but parses only from
 * "text".
 */
#include "constant/rule_provider.hpp"

#include "common/format.hpp"

namespace korvel::constant {

std::string_view RuleBehaviorString(RuleBehavior b) {
  switch (b) {
    case RuleBehavior::Domain:
      return "Domain";
    case RuleBehavior::IPCIDR:
      return "IPCIDR";
    case RuleBehavior::Classical:
      return "Classical";
  }
  // Reached only by a value outside the enumerators, such as one cast from 3.
  return "Unknown";
}

Result<RuleBehavior> ParseRuleBehavior(std::string_view text) {
  if (text == "domain") return RuleBehavior::Domain;
  if (text == "ipcidr") return RuleBehavior::IPCIDR;
  if (text == "classical") return RuleBehavior::Classical;
  // The comparisons are case-sensitive, so "Domain" ends here as an error that quotes the text.
  return Fail(Errorf("unsupported behavior type: %s", text));
}

std::string_view RuleFormatString(RuleFormat f) {
  switch (f) {
    case RuleFormat::Yaml:
      return "YamlRule";
    case RuleFormat::Text:
      return "TextRule";
    case RuleFormat::Qbx:
      return "QbxRule";
  }
  return "Unknown";
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  if (text.empty() || text == "yaml") return RuleFormat::Yaml;
  if (text == "text") return RuleFormat::Text;
  if (text == "qbx") return RuleFormat::Qbx;
  return Fail(Errorf("unsupported format type: %s", text));
}

}  // namespace korvel::constant
