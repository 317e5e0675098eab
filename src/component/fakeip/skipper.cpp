/*
 * Answers whether a name gets its real address: reserved keys first, then the first matching rule
 * in rule mode, else the matcher list.
 */
#include "component/fakeip/skipper.hpp"

#include <strings.h>

#include "component/fakeip/pool.hpp"

namespace korvel::fakeip {

bool Skipper::ShouldSkipped(std::string_view host) const {
  if (IsReservedHost(host)) return true;
  if (Mode == FilterMode::kRule) {
    constant::Metadata md;
    md.Host.assign(host);
    constant::RuleMatchHelper helper;
    for (const auto& r : Rules) {
      if (!r->Match(md, helper)) continue;
      const std::string& target = r->Adapter();
      // The first match ends the search whatever its target; one other than real-ip means not
      // skipped.
      return strcasecmp(target.c_str(), "real-ip") == 0;
    }
    return false;
  }
  bool any = false;
  for (const auto& m : Host) {
    if (m->MatchDomain(host)) {
      any = true;
      break;
    }
  }
  return Mode == FilterMode::kWhiteList ? !any : any;
}

}  // namespace korvel::fakeip
