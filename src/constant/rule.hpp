#pragma once
// The routing rule interface shared by the tunnel, the rule parser, rule providers and the
// controller. A Rule is immutable after parsing and is matched concurrently from many
// connection tasks; the only state a match may change is the connection's own Metadata
// (the match helper's lookups write DstIP / process fields, geo rules cache country codes).
// Header only: the tunnel codes its match loop against this file alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "constant/metadata.hpp"

namespace korvel::constant {

enum class RuleType : int32_t {
  Domain = 0,
  DomainSuffix = 1,
  DomainKeyword = 2,
  DomainRegex = 3,
  DomainWildcard = 4,
  GeoSite = 5,
  GeoIP = 6,
  SrcGeoIP = 7,
  IPASN = 8,
  SrcIPASN = 9,
  IPCIDR = 10,
  SrcIPCIDR = 11,
  IPSuffix = 12,
  SrcIPSuffix = 13,
  SrcPort = 14,
  DstPort = 15,
  InPort = 16,
  DSCP = 17,
  InUser = 18,
  InName = 19,
  InType = 20,
  ProcessName = 21,
  ProcessPath = 22,
  ProcessNameRegex = 23,
  ProcessPathRegex = 24,
  ProcessNameWildcard = 25,
  ProcessPathWildcard = 26,
  RematchName = 27,
  RuleSet = 28,
  Network = 29,
  Uid = 30,
  SubRules = 31,
  Match = 32,
  AND = 33,
  OR = 34,
  NOT = 35,
};

// The text form used in log lines, the connection snapshot field "rule" and the controller.
constexpr std::string_view RuleTypeString(RuleType t) {
  constexpr std::string_view kNames[] = {
      "Domain",
      "DomainSuffix",
      "DomainKeyword",
      "DomainRegex",
      "DomainWildcard",
      "GeoSite",
      "GeoIP",
      "SrcGeoIP",
      "IPASN",
      "SrcIPASN",
      "IPCIDR",
      "SrcIPCIDR",
      "IPSuffix",
      "SrcIPSuffix",
      "SrcPort",
      "DstPort",
      "InPort",
      "DSCP",
      "InUser",
      "InName",
      "InType",
      "ProcessName",
      "ProcessPath",
      "ProcessNameRegex",
      "ProcessPathRegex",
      "ProcessNameWildcard",
      "ProcessPathWildcard",
      "RematchName",
      "RuleSet",
      "Network",
      "Uid",
      "SubRules",
      "Match",
      "AND",
      "OR",
      "NOT",
  };
  auto i = static_cast<int32_t>(t);
  if (i < 0 || i >= static_cast<int32_t>(std::size(kNames))) return "Unknown";
  return kNames[i];
}
// Lets Sprintf("%s", type) print the text form.
inline std::string ToString(RuleType t) { return std::string(RuleTypeString(t)); }

// The target name that makes sub-rule matching continue with the next rule of its list.
inline constexpr std::string_view kPassRuleTarget = "PASS-RULE";

// Callbacks the tunnel hands into every match; any of them may be empty. They act on the
// connection being matched (the tunnel binds them to its Metadata), so each runs its lookup
// at most once per connection however many rules call it.
struct RuleMatchHelper {
  // Resolves the connection's host into DstIP if that has not happened yet.
  std::function<void()> ResolveIP;
  // Looks up the client process (fills Process, ProcessPath, Uid) once per connection.
  std::function<void()> FindProcess;
  // True when the named outbound is, or resolves through groups to, a PassRule outbound.
  std::function<bool(std::string_view)> CheckPassRule;
  // When set and true after a rule's match, the caller abandons that match (a lookup it asked
  // for must run first, then the rule is matched again): the result counts for nothing.
  const bool* Abandoned = nullptr;
};

// Result of Rule::Match. Adapter is meaningful only when Matched; it points into the rule
// that matched (rules outlive every match made on the snapshot holding them).
struct RuleMatch {
  bool Matched = false;
  std::string_view Adapter;
  explicit operator bool() const { return Matched; }
};

class Rule {
 public:
  virtual ~Rule() = default;
  // The RuleType of this rule (the operation the text calls "RuleType").
  virtual RuleType Type() const = 0;
  // Tests the connection. Never fails: a lookup error simply means no match.
  virtual RuleMatch Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  // The outbound named on the rule's line (for SUB-RULE the sub-rule list name).
  virtual const std::string& Adapter() const = 0;
  // The payload text for logs, statistics and the controller.
  virtual const std::string& Payload() const = 0;
  // Rule providers this rule depends on (RULE-SET and logic rules containing one).
  virtual std::vector<std::string> ProviderNames() const { return {}; }
};

using RulePtr = std::shared_ptr<Rule>;
// Named secondary rule lists ("sub-rules" in the configuration).
using SubRuleTable = std::unordered_map<std::string, std::vector<RulePtr>>;
using SubRuleTablePtr = std::shared_ptr<const SubRuleTable>;

}  // namespace korvel::constant
