#pragma once
// Matchers the DNS settings build from their own lists: domain patterns (a trie, or a domain
// set for large lists), address ranges, and the LAN test of the fallback filter.
// Immutable; matched from many threads.

#include <memory>

#include "component/cidr/ip_cidr_set.hpp"
#include "component/trie/domain_set.hpp"
#include "component/trie/domain_trie.hpp"
#include "constant/matcher.hpp"

namespace korvel::dns {

using PatternTrie = trie::DomainTrie<trie::Empty>;

constant::DomainMatcherPtr NewTrieMatcher(std::shared_ptr<const PatternTrie> t);
constant::DomainMatcherPtr NewDomainSetMatcher(std::shared_ptr<const trie::DomainSet> s);
constant::IPMatcherPtr NewCidrMatcher(std::shared_ptr<const cidr::IpCidrSet> s);

// Private, loopback, link-local, unspecified and multicast addresses.
bool IsLAN(const IpAddr& ip);
// The fallback filter of "geoip": a valid address that is not a LAN address and not in the
// country (country null: every valid non-LAN address, the code "lan").
constant::IPMatcherPtr NewOutsideCountryMatcher(constant::IPMatcherPtr country);

}  // namespace korvel::dns
