#pragma once
// Name and address matchers shared by the DNS settings (nameserver policies, fallback
// filters, the fake-IP filter), and the seam through which the geo databases and rule
// providers hand theirs in: until a subsystem installs its factory, asking for such a
// matcher fails with an error (it is never silently ignored).
//
// Matchers are immutable and matched from many threads. The factories are set once at start.

#include <functional>
#include <memory>
#include <string_view>

#include "common/addr.hpp"
#include "common/error.hpp"

namespace korvel::constant {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  // The host without trailing dot, in any letter case.
  virtual bool MatchDomain(std::string_view host) const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool MatchIP(const IpAddr& ip) const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

inline const Error kErrGeoDataUnavailable{"geo database is not available yet"};
inline const Error kErrRuleProvidersUnavailable{"rule providers are not available yet"};

struct MatcherFactories {
  // The names of a geosite list ("cn", "category-ads").
  std::function<Result<DomainMatcherPtr>(std::string_view code)> GeoSite;
  // The addresses located in the country (by the geo database).
  std::function<Result<IPMatcherPtr>(std::string_view country)> GeoIP;
  // The domain rules of the named rule provider.
  std::function<Result<DomainMatcherPtr>(std::string_view provider)> RuleSet;
};
// Installs the factories that are set (others stay as they were).
void SetMatcherFactories(MatcherFactories f);

Result<DomainMatcherPtr> NewGeoSiteMatcher(std::string_view code);
Result<IPMatcherPtr> NewGeoIPMatcher(std::string_view country);
Result<DomainMatcherPtr> NewRuleSetMatcher(std::string_view provider);

}  // namespace korvel::constant
