#pragma once
// Constructors of the basic rule types. Each returns the rule or the parse error whose text
// the configuration loader shows; params are the extra items of the rule line.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "rules/common/base.hpp"

namespace korvel::rules {

// GEOIP (other than "lan"), GEOSITE and IP-ASN need the geo databases, RULE-SET a provider
// table; until those are wired in, such lines fail to parse with these causes instead of
// silently never matching.
inline const Error kErrGeoUnavailable{"geo database is not available yet"};
inline const Error kErrProviderUnavailable{"rule providers are not available yet"};

Result<RulePtr> NewDomain(std::string_view payload, std::string adapter);
Result<RulePtr> NewDomainSuffix(std::string_view payload, std::string adapter);
Result<RulePtr> NewDomainKeyword(std::string_view payload, std::string adapter);
Result<RulePtr> NewDomainRegex(std::string_view payload, std::string adapter);
Result<RulePtr> NewDomainWildcard(std::string_view payload, std::string adapter);

// IP-CIDR / IP-CIDR6 / SRC-IP-CIDR: isSrc tests SrcIP; noResolve never triggers DNS.
Result<RulePtr> NewIPCIDR(std::string_view payload, std::string adapter, bool isSrc,
                          bool noResolve);
Result<RulePtr> NewIPSuffix(std::string_view payload, std::string adapter, bool isSrc,
                            bool noResolve);
// GEOIP: only the country "lan" (private, loopback, link-local, multicast and unspecified
// addresses) is answered without a geo database.
Result<RulePtr> NewGeoIP(std::string_view payload, std::string adapter, bool isSrc, bool noResolve);
Result<RulePtr> NewGeoSite(std::string_view payload, std::string adapter);
Result<RulePtr> NewIPASN(std::string_view payload, std::string adapter, bool isSrc, bool noResolve);

enum class PortKind { kSrc, kDst, kIn };
Result<RulePtr> NewPort(std::string_view payload, std::string adapter, PortKind kind);
Result<RulePtr> NewDSCP(std::string_view payload, std::string adapter);
Result<RulePtr> NewInName(std::string_view payload, std::string adapter);
Result<RulePtr> NewInUser(std::string_view payload, std::string adapter);
Result<RulePtr> NewInType(std::string_view payload, std::string adapter);
Result<RulePtr> NewRematchName(std::string_view payload, std::string adapter);
Result<RulePtr> NewNetwork(std::string_view payload, std::string adapter);
Result<RulePtr> NewMatch(std::string adapter);

enum class ProcessField { kName, kPath };
Result<RulePtr> NewProcess(std::string_view payload, std::string adapter, ProcessField field);
Result<RulePtr> NewProcessRegex(std::string_view payload, std::string adapter, ProcessField field);
Result<RulePtr> NewProcessWildcard(std::string_view payload, std::string adapter,
                                   ProcessField field);
Result<RulePtr> NewUid(std::string_view payload, std::string adapter);

// What a RULE-SET rule asks of a rule provider.
class RuleSetMatcher {
 public:
  virtual ~RuleSetMatcher() = default;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) const = 0;
};
// Finds the named provider in the tunnel's current table at match time (nullptr: unknown).
using RuleProviderLookup =
    std::function<std::shared_ptr<const RuleSetMatcher>(std::string_view name)>;
// Without a lookup the rule cannot work and construction fails.
Result<RulePtr> NewRuleSet(std::string_view payload, std::string adapter, bool isSrc,
                           bool noResolve, RuleProviderLookup lookup);

// Wildcard test of DOMAIN-WILDCARD and the process wildcard rules: "*" matches everything,
// an empty pattern only an empty text, otherwise equality or a glob match.
bool WildcardMatches(std::string_view pattern, std::string_view text);

}  // namespace korvel::rules
