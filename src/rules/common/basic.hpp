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
// GEOIP: the country "lan" (private, loopback, link-local, multicast and unspecified
// addresses) needs no database; any other code initialises the geo database in force (the
// IP list in geodata mode, whose country matcher is loaded at once, else the country
// database). Codes compare ignoring case; the codes found are kept in the connection's
// record, so several GEOIP rules look the address up once.
Result<RulePtr> NewGeoIP(std::string_view payload, std::string adapter, bool isSrc, bool noResolve);
// GEOSITE: the named site list (loaded at once); "!name" negates, "name@attr" filters.
Result<RulePtr> NewGeoSite(std::string_view payload, std::string adapter);
// IP-ASN: the AS number of the address equals the payload; the number and organisation are
// kept in the record.
Result<RulePtr> NewIPASN(std::string_view payload, std::string adapter, bool isSrc, bool noResolve);
// The number of entries behind a GEOIP (geodata mode) or GEOSITE rule, for the controller;
// 0 for every other rule and for "lan".
size_t GetRecodeSize(const constant::Rule& rule);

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

// Matches the named provider of the current table (the tunnel's) against the connection;
// false when the table has no provider of that name.
using RuleProviderLookup =
    std::function<bool(std::string_view name, Metadata& metadata, const RuleMatchHelper& helper)>;
// The lookup RULE-SET rules use when their parse was given none: the tunnel's table once the
// engine installs it; before that, nothing matches.
void SetDefaultRuleProviderLookup(RuleProviderLookup lookup);
Result<RulePtr> NewRuleSet(std::string_view payload, std::string adapter, bool isSrc,
                           bool noResolve, RuleProviderLookup lookup);

// Wildcard test of DOMAIN-WILDCARD and the process wildcard rules: "*" matches everything,
// an empty pattern only an empty text, otherwise equality or a glob match.
bool WildcardMatches(std::string_view pattern, std::string_view text);

}  // namespace korvel::rules
