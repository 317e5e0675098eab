/*
 * Keeps one process-wide set of matcher factories behind a mutex and answers a request by copying
 * the wanted factory under the lock and calling the copy afterwards, so a factory may itself
 * request another matcher without deadlocking.
 */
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

namespace {

// The factory as it is now; it runs outside the lock.
template <class Fn>
Fn Current(const Fn& slot) {
  std::lock_guard l(gMu);
  return slot;
}

}  // namespace

Result<DomainMatcherPtr> NewGeoSiteMatcher(std::string_view code) {
  auto f = Current(gFactories.GeoSite);
  // An empty std::function throws when called, so a slot that was never filled becomes an error
  // result here.
  if (!f) return Fail(kErrGeoDataUnavailable);
  return f(code);
}

Result<IPMatcherPtr> NewGeoIPMatcher(std::string_view country) {
  auto f = Current(gFactories.GeoIP);
  if (!f) return Fail(kErrGeoDataUnavailable);
  return f(country);
}

Result<DomainMatcherPtr> NewRuleSetMatcher(std::string_view provider) {
  auto f = Current(gFactories.RuleSet);
  if (!f) return Fail(kErrRuleProvidersUnavailable);
  return f(provider);
}

}  // namespace korvel::constant
