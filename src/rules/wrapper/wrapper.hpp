#pragma once
// RuleWrapper: a rule of the main list with a disabled flag and hit/miss counters that the
// controller reads and sets while the tunnel matches. All state is atomic; safe from any
// thread.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "constant/rule.hpp"

namespace korvel::rules {

class RuleWrapper final : public constant::Rule {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  constant::RuleType Type() const override { return rule_->Type(); }
  // A disabled wrapper never matches and counts nothing; nor does a match the caller abandons
  // (RuleMatchHelper::Abandoned).
  constant::RuleMatch Match(constant::Metadata& m,
                            const constant::RuleMatchHelper& helper) const override;
  const std::string& Adapter() const override { return rule_->Adapter(); }
  const std::string& Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }

  bool IsDisabled() const { return disabled_.load(std::memory_order_relaxed); }
  void SetDisabled(bool v) { disabled_.store(v, std::memory_order_relaxed); }
  uint64_t HitCount() const { return hitCount_.load(std::memory_order_relaxed); }
  uint64_t MissCount() const { return missCount_.load(std::memory_order_relaxed); }
  // The last hit / miss; the Unix epoch when there was none.
  std::chrono::system_clock::time_point HitAt() const { return toTime(hitAt_.load()); }
  std::chrono::system_clock::time_point MissAt() const { return toTime(missAt_.load()); }
  const constant::RulePtr& Unwrap() const { return rule_; }

 private:
  static std::chrono::system_clock::time_point toTime(int64_t ns) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ns)));
  }

  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  mutable std::atomic<uint64_t> hitCount_{0};
  mutable std::atomic<int64_t> hitAt_{0};
  mutable std::atomic<uint64_t> missCount_{0};
  mutable std::atomic<int64_t> missAt_{0};
};

}  // namespace korvel::rules
