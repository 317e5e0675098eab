#pragma once
// Byte-wise glob matching for wildcard rules: "*" matches any run of bytes (also none),
// "?" exactly one byte, every other byte itself. Linear backtracking to the latest "*",
// so a pattern never costs more than O(pattern * text).

#include <cstddef>
#include <string_view>

namespace korvel::trie {

inline bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace korvel::trie
