/*
 * Passes a match to the wrapped rule and records a hit or a miss with its time, unless the wrapper
 * is disabled or the caller abandoned the match.
 */
#include "rules/wrapper/wrapper.hpp"

namespace korvel::rules {

constant::RuleMatch RuleWrapper::Match(constant::Metadata& m,
                                       const constant::RuleMatchHelper& helper) const {
  if (IsDisabled()) return {};
  constant::RuleMatch r = rule_->Match(m, helper);
  if (helper.Abandoned && *helper.Abandoned) return r;  // matched again after the lookup
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (r.Matched) {
    // Count and time are separate relaxed atomics, so a reader may briefly see the new count with
    // the old time.
    hitCount_.fetch_add(1, std::memory_order_relaxed);
    hitAt_.store(now, std::memory_order_relaxed);
  } else {
    missCount_.fetch_add(1, std::memory_order_relaxed);
    missAt_.store(now, std::memory_order_relaxed);
  }
  return r;
}

}  // namespace korvel::rules
