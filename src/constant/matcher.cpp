#include "constant/matcher.hpp"

#include <mutex>

namespace korvel::constant {

namespace {

std::mutex gMu;
MatcherFactories gFactories;

}  // namespace

void SetMatcherFactories(MatcherFactories f) {
  std::lock_guard l(gMu);
  if (f.GeoSite) gFactories.GeoSite = std::move(f.GeoSite);
  if (f.GeoIP) gFactories.GeoIP = std::move(f.GeoIP);
  if (f.RuleSet) gFactories.RuleSet = std::move(f.RuleSet);
}

Result<DomainMatcherPtr> NewGeoSiteMatcher(std::string_view code) {
  decltype(gFactories.GeoSite) f;
  {
    std::lock_guard l(gMu);
    f = gFactories.GeoSite;
  }
  if (!f) return Fail(kErrGeoDataUnavailable);
  return f(code);
}

Result<IPMatcherPtr> NewGeoIPMatcher(std::string_view country) {
  decltype(gFactories.GeoIP) f;
  {
    std::lock_guard l(gMu);
    f = gFactories.GeoIP;
  }
  if (!f) return Fail(kErrGeoDataUnavailable);
  return f(country);
}

Result<DomainMatcherPtr> NewRuleSetMatcher(std::string_view provider) {
  decltype(gFactories.RuleSet) f;
  {
    std::lock_guard l(gMu);
    f = gFactories.RuleSet;
  }
  if (!f) return Fail(kErrRuleProvidersUnavailable);
  return f(provider);
}

}  // namespace korvel::constant
