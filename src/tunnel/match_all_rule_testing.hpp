/*
 * Answers each match with the target fixed at construction, reading neither the connection nor the
 * helper, so the rule walk never pauses here for an address or process lookup.
 */
#pragma once
// For tests: a rule that matches every connection and names an outbound.

#include <string>

#include "constant/rule.hpp"

namespace korvel::tunnel::testing {

class AllRule final : public constant::Rule {
 public:
  explicit AllRule(std::string target, std::string payload = "")
      : target_(std::move(target)), payload_(std::move(payload)) {}
  constant::RuleType Type() const override { return constant::RuleType::Match; }
  // A target missing from the proxy table does not end the walk: resolveMetadata goes on to the
  // next rule.
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) const override {
    return constant::RuleMatch{true, target_};
  }
  const std::string& Adapter() const override { return target_; }
  const std::string& Payload() const override { return payload_; }

 private:
  std::string target_, payload_;
};

}  // namespace korvel::tunnel::testing
