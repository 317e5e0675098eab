#pragma once
// A compiled regular expression: PCRE2, UTF-8, caseless for rules (proxy-name filters ask for
// case-sensitive ones), JIT-compiled when the machine supports it, with a match limit so that a pathological pattern cannot stall a
// connection task. Immutable after Compile; Match is safe from many threads (each thread
// keeps its own match data).

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvel::rules {

class Regex {
 public:
  // Backtracking steps allowed per match before it counts as "no match".
  static constexpr uint32_t kMatchLimit = 1'000'000;

  static Result<Regex> Compile(std::string_view pattern, bool caseless = true);

  // True when the expression matches anywhere in text. A subject that is not valid UTF-8,
  // or a match that exceeds the limit, does not match.
  bool Match(std::string_view text) const;
  const std::string& Pattern() const { return pattern_; }
  // Every match in text replaced by replacement, which may name groups ($1, ${1}, ${name}).
  Result<std::string> ReplaceAll(std::string_view text, std::string_view replacement) const;

 private:
  struct Code;
  std::string pattern_;
  std::shared_ptr<const Code> code_;
};

}  // namespace korvel::rules
