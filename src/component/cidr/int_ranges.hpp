/*
 * Turns range text into a list of ranges, tests values against it and prints it again.
 * NewUnsignedRanges splits the text into items and bounds, and detail::parseValue vets each
 * number. Ranges stay in written order, overlaps included, until Merge rewrites the list in place,
 * so call Merge before sharing the object between threads. Check gives the same answer either way,
 * while String and equality depend on the stored order.
 */
#pragma once
// IntRanges<T>: a list of inclusive unsigned ranges such as 80/443/1000-2000, used by port,
// DSCP and status-code options and rules. An empty list matches every value. Immutable after
// parsing; safe to read from many threads.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/format.hpp"

namespace korvel::cidr {

inline const Error kErrIntRanges{"intRanges error"};
// The parser's error text spells this number out, so change both together.
inline constexpr size_t kMaxRanges = 28;

// Expects Start <= End; a reversed range contains nothing.
template <typename T>
struct Range {
  T Start = 0;
  T End = 0;
  bool Contains(T v) const { return v >= Start && v <= End; }
  bool operator==(const Range&) const = default;
};

namespace detail {
inline std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}
// Runs on each bound after the split, so "[1000 - 2000]" arrives as "[1000 " and " 2000]" and both
// come out bare. Brackets need not pair up.
inline std::string_view trimBrackets(std::string_view s) {
  auto br = [](char c) { return c == '[' || c == ' ' || c == ']'; };
  while (!s.empty() && br(s.front())) s.remove_prefix(1);
  while (!s.empty() && br(s.back())) s.remove_suffix(1);
  return s;
}
template <typename T>
bool parseValue(std::string_view s, T& out) {
  s = trimBrackets(s);
  if (s.empty()) return false;
  // Signs and inner spaces are refused here, so "8 0" fails.
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Catches numbers too large even for 64 bits, before the check against T.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  // Values wider than the list are refused rather than truncated (70000 is no port).
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}
}  // namespace detail

template <typename T>
class IntRanges {
  static_assert(std::is_unsigned_v<T>);

 public:
  IntRanges() = default;
  // Takes the ranges as given, without ordering the bounds or applying the limit of 28.
  explicit IntRanges(std::vector<Range<T>> r) : ranges_(std::move(r)) {}

  const std::vector<Range<T>>& Ranges() const { return ranges_; }
  bool Empty() const { return ranges_.empty(); }

  // True when the list is empty or one range holds v.
  bool Check(T v) const {
    if (ranges_.empty()) return true;
    for (const auto& r : ranges_) {
      if (r.Contains(v)) return true;
    }
    return false;
  }

  // Sorts by start and joins ranges that overlap or touch.
  IntRanges& Merge() {
    if (ranges_.size() < 2) return *this;
    // The single pass below relies on this order: a range can then join no earlier output than the
    // last one.
    std::sort(ranges_.begin(), ranges_.end(),
              [](const Range<T>& a, const Range<T>& b) { return a.Start < b.Start; });
    std::vector<Range<T>> out;
    out.push_back(ranges_[0]);
    for (size_t i = 1; i < ranges_.size(); ++i) {
      auto& last = out.back();
      const auto& r = ranges_[i];
      // The test for the maximum comes first because End + 1 could wrap to 0 in a wide T. With
      // 80-90, 85-100 and 101, the first two overlap and 101 touches, giving 80-101.
      if (last.End == std::numeric_limits<T>::max() || r.Start <= last.End + 1) {
        // A range may lie wholly inside the previous one: 10-100 followed by 20-30 must keep 100.
        last.End = std::max(last.End, r.End);
      } else {
        out.push_back(r);
      }
    }
    ranges_ = std::move(out);
    return *this;
  }

  // "*" for an empty list, else "80/443/1000-2000".
  std::string String() const {
    if (ranges_.empty()) return "*";
    std::string out;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      if (i) out.push_back('/');
      out += std::to_string(ranges_[i].Start);
      if (ranges_[i].End != ranges_[i].Start) {
        out.push_back('-');
        out += std::to_string(ranges_[i].End);
      }
    }
    return out;
  }

  // Compares range by range in order, so 80/443 and 443/80 differ although they match the same
  // values.
  bool operator==(const IntRanges&) const = default;

 private:
  std::vector<Range<T>> ranges_;
};

// Parses "80,443", "80/443", "1000-2000", "[1000 - 2000]"; "" and "*" give the empty list.
// At most 28 items; a range written high-to-low is stored low-to-high.
template <typename T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  text = detail::trimSpace(text);
  if (text.empty() || text == "*") return IntRanges<T>{};
  // The items below are views into this copy, so it must stay alive and unchanged while they are
  // read.
  std::string s(text);
  std::replace(s.begin(), s.end(), ',', '/');
  std::vector<std::string_view> items;
  std::string_view rest = s;
  for (;;) {
    size_t slash = rest.find('/');
    items.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Empty items still count here: "80,,443" is three items, though it yields two ranges.
  if (items.size() > kMaxRanges) {
    return Fail(Errorf("%w, too many ranges to use, maximum support 28 ranges", kErrIntRanges));
  }
  std::vector<Range<T>> ranges;
  for (std::string_view raw : items) {
    std::string_view item = detail::trimSpace(raw);
    // Text made up of separators alone therefore ends as the empty list.
    if (item.empty()) continue;
    std::vector<std::string_view> parts;
    std::string_view r = item;
    for (;;) {
      size_t dash = r.find('-');
      parts.push_back(r.substr(0, dash));
      if (dash == std::string_view::npos) break;
      r.remove_prefix(dash + 1);
    }
    Range<T> range;
    // "1-2-3" has too many parts, and "-5" splits into an empty part and "5", so both are refused.
    // A "*" among other items fails as well.
    bool ok = parts.size() <= 2 && detail::parseValue(parts[0], range.Start);
    if (ok && parts.size() == 2) {
      ok = detail::parseValue(parts[1], range.End);
    } else {
      range.End = range.Start;
    }
    if (!ok) return Fail(Errorf("invalid range: %s", item));
    if (range.Start > range.End) std::swap(range.Start, range.End);
    ranges.push_back(range);
  }
  return IntRanges<T>(std::move(ranges));
}

}  // namespace korvel::cidr
