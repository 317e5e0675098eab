#pragma once
// Which names get their real address instead of a fake one ("fake-ip-filter"): in blacklist
// mode the names any matcher matches, in whitelist mode the names none matches, in rule mode
// the first matching rule decides ("real-ip" skips, "fake-ip" does not). The pool's reserved
// state keys are always skipped. Immutable once built; read from many threads.

#include <string_view>
#include <vector>

#include "constant/matcher.hpp"
#include "constant/rule.hpp"

namespace korvel::fakeip {

enum class FilterMode { kBlackList = 0, kWhiteList = 1, kRule = 2 };

struct Skipper {
  FilterMode Mode = FilterMode::kBlackList;
  std::vector<constant::DomainMatcherPtr> Host;
  std::vector<constant::RulePtr> Rules;

  // host without trailing dot.
  bool ShouldSkipped(std::string_view host) const;
};

}  // namespace korvel::fakeip
