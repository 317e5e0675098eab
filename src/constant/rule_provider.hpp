#pragma once
// The rule-provider interface shared by the tunnel (which owns the current table of them),
// the RULE-SET rule, the DNS matchers, the control channel and the controller. A provider is
// a named set of rules loaded from a file, a URL or an inline list; RULE-SET tests it as one
// unit. Implementations live in src/rules/provider.
//
// Match, MatchDomain, Count and the accessors are called from many threads at once and never
// block; Initial, Update and SideUpdate run on control tasks, one load at a time per provider.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "constant/metadata.hpp"
#include "constant/provider.hpp"
#include "constant/rule.hpp"

namespace korvel::constant {

enum class RuleBehavior : uint8_t { Domain = 0, IPCIDR = 1, Classical = 2 };
// "Domain", "IPCIDR", "Classical"; any other value "Unknown".
std::string_view RuleBehaviorString(RuleBehavior b);
// The configuration's spelling: "domain", "ipcidr", "classical" (exactly).
Result<RuleBehavior> ParseRuleBehavior(std::string_view text);

enum class RuleFormat : uint8_t { Yaml = 0, Text = 1, Qbx = 2 };
// "YamlRule", "TextRule", "QbxRule"; any other value "Unknown".
std::string_view RuleFormatString(RuleFormat f);
// "yaml" (also the empty text), "text", "qbx" (exactly).
Result<RuleFormat> ParseRuleFormat(std::string_view text);

class RuleProvider {
 public:
  virtual ~RuleProvider() = default;

  virtual const std::string& Name() const = 0;
  ProviderType Type() const { return ProviderType::Rule; }
  virtual constant::VehicleType VehicleType() const = 0;
  virtual RuleBehavior Behavior() const = 0;
  // Entries accepted by the current content.
  virtual size_t Count() const = 0;
  // The current content tests the connection (false while there is none).
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
  // A host name alone, for DNS policies and filters: domain sets test it, classical sets
  // test it as a connection to that host; address sets never match.
  virtual bool MatchDomain(std::string_view host) const = 0;

  // First load (local copy, bundle, download) and the refresh it starts.
  virtual boost::asio::awaitable<Status> Initial() = 0;
  // One refresh from the source.
  virtual boost::asio::awaitable<Status> Update() = 0;
  // Content obtained elsewhere, taken as if downloaded.
  virtual boost::asio::awaitable<Status> SideUpdate(std::string bytes) = 0;
  // Time of the last successful load.
  virtual std::chrono::system_clock::time_point UpdatedAt() const = 0;
  // The JSON object of the controller and the control channel.
  virtual std::string MarshalJSON() const = 0;
  // Stops refreshing; matching keeps answering from the last content.
  virtual void Close() = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;
using RuleProviderTable = std::map<std::string, RuleProviderPtr, std::less<>>;

}  // namespace korvel::constant
