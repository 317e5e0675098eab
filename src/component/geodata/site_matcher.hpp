#pragma once
// Matchers over the domains of one site list. Entry types: Full (the name exactly), Domain
// (the name and its subdomains), Plain (a substring) and Regex (a case-insensitive expression).
// Two builds give the same answers:
// - succinct: Full and Domain names in a DomainSet, Plain and Regex tested after it;
// - mph: Full and Domain names in one flat hash table probed for the host and each of its
//   parent names, Plain substrings in one Aho-Corasick automaton, then the expressions.
// Hosts compare ignoring ASCII case. Names that are not valid literal domain names (an empty
// label, a leading dot, '*' or '+') are left out of both, so the two builds never disagree
// on them. Immutable; matched from many threads without allocating.

#include <memory>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "component/geodata/geolist.hpp"
#include "constant/matcher.hpp"

namespace korvel::geodata {

class SiteMatcher : public constant::DomainMatcher {
 public:
  // The number of list entries the matcher was built from.
  virtual size_t Count() const = 0;
  bool ApplyDomain(std::string_view host) const { return MatchDomain(host); }
};
using SiteMatcherPtr = std::shared_ptr<const SiteMatcher>;

// Fail with "unsupported domain type %v" for a type other than the four.
Result<SiteMatcherPtr> NewSuccinctMatcher(const std::vector<SiteDomain>& domains);
Result<SiteMatcherPtr> NewMphMatcher(const std::vector<SiteDomain>& domains);
// The same matcher answering the opposite.
SiteMatcherPtr NegateSiteMatcher(SiteMatcherPtr m);

}  // namespace korvel::geodata
