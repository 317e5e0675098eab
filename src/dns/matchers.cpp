/*
 * Wraps tries, domain sets and address sets in the engine's matcher interfaces. The classes stay
 * private to this unit, and callers get them from the New functions as shared interface pointers.
 * Each matcher shares ownership of its data, which therefore lives at least as long as the
 * matcher.
 */
#include "dns/matchers.hpp"

namespace korvel::dns {

namespace {

class trieMatcher final : public constant::DomainMatcher {
 public:
  explicit trieMatcher(std::shared_ptr<const PatternTrie> t) : t_(std::move(t)) {}
  bool MatchDomain(std::string_view host) const override { return t_->Search(host) != nullptr; }

 private:
  std::shared_ptr<const PatternTrie> t_;
};

class setMatcher final : public constant::DomainMatcher {
 public:
  explicit setMatcher(std::shared_ptr<const trie::DomainSet> s) : s_(std::move(s)) {}
  // A null set matches nothing.
  bool MatchDomain(std::string_view host) const override { return s_ && s_->Has(host); }

 private:
  std::shared_ptr<const trie::DomainSet> s_;
};

class cidrMatcher final : public constant::IPMatcher {
 public:
  explicit cidrMatcher(std::shared_ptr<const cidr::IpCidrSet> s) : s_(std::move(s)) {}
  bool MatchIP(const IpAddr& ip) const override { return s_->IsContain(ip.Unmap()); }

 private:
  std::shared_ptr<const cidr::IpCidrSet> s_;
};

class outsideMatcher final : public constant::IPMatcher {
 public:
  explicit outsideMatcher(constant::IPMatcherPtr country) : country_(std::move(country)) {}
  bool MatchIP(const IpAddr& ip) const override {
    IpAddr u = ip.Unmap();
    // Tested before the country, so an invalid or LAN address gives false even when country_ is
    // null.
    if (!u.IsValid() || IsLAN(u)) return false;
    return !country_ || !country_->MatchIP(u);
  }

 private:
  constant::IPMatcherPtr country_;
};

}  // namespace

constant::DomainMatcherPtr NewTrieMatcher(std::shared_ptr<const PatternTrie> t) {
  return std::make_shared<trieMatcher>(std::move(t));
}
constant::DomainMatcherPtr NewDomainSetMatcher(std::shared_ptr<const trie::DomainSet> s) {
  return std::make_shared<setMatcher>(std::move(s));
}
constant::IPMatcherPtr NewCidrMatcher(std::shared_ptr<const cidr::IpCidrSet> s) {
  return std::make_shared<cidrMatcher>(std::move(s));
}
constant::IPMatcherPtr NewOutsideCountryMatcher(constant::IPMatcherPtr country) {
  return std::make_shared<outsideMatcher>(std::move(country));
}

bool IsLAN(const IpAddr& ip) {
  IpAddr u = ip.Unmap();
  return u.IsPrivate() || u.IsLoopback() || u.IsLinkLocalUnicast() || u.IsLinkLocalMulticast() ||
         u.IsUnspecified() || u.IsMulticast();
}

}  // namespace korvel::dns
