#pragma once
// IpCidrSet: a set of IPv4 and IPv6 address ranges built from prefixes, merged once and then
// answered by binary search. Build single-threaded (Add..., Merge), then read from many
// threads. IPv4 and IPv6 are kept apart: ::ffff:1.2.3.4 is not in 1.2.3.0/24.
//
// Binary form (big-endian): version byte 1; int64 range count; per range the 16-byte first
// and last address (IPv4 written as ::ffff:a.b.c.d).

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"

namespace korvel::cidr {

inline const Error kErrVersionInvalid{"version is invalid"};
inline const Error kErrLengthInvalid{"length is invalid"};
inline const Error kErrUnexpectedEOF{"unexpected EOF"};
inline const Error kErrRangeInvalid{"ipcidr range is invalid"};

class IpCidrSet {
 public:
  // Parses "10.0.0.0/8" or "2001:db8::/32" (host bits are ignored) and adds it.
  Status AddIpCidrForString(std::string_view text);
  // Adds the prefix's range without merging; fails with "not valid ipcidr range: %s".
  Status AddIpCidr(const Prefix& prefix);
  // Adds [first, last] of one family; first must not be above last.
  Status AddRange(const IpAddr& first, const IpAddr& last);
  // Sorts and joins overlapping and adjacent ranges. Call before lookups.
  void Merge();

  // The address (zone stripped) lies in a range.
  bool IsContain(const IpAddr& ip) const;
  bool MatchIp(const IpAddr& ip) const { return IsContain(ip); }
  bool IsContainForString(std::string_view text) const;
  bool IsEmpty() const { return v4_.empty() && v6_.empty(); }
  size_t RangeCount() const { return v4_.size() + v6_.size(); }

  // Calls f on each prefix of the smallest prefix cover of the ranges; stops on false.
  void Foreach(const std::function<bool(const Prefix&)>& f) const;
  // The covering prefixes as a list.
  std::vector<Prefix> ToIPSet() const;

  Status WriteBin(std::ostream& out) const;
  std::string ToBin() const;

 private:
  friend Result<IpCidrSet> ReadIpCidrSet(std::span<const uint8_t> data);
  __extension__ using U128 = unsigned __int128;
  struct R4 {
    uint32_t first, last;
  };
  struct R6 {
    U128 first, last;
  };
  std::vector<R4> v4_;
  std::vector<R6> v6_;
};

Result<IpCidrSet> ReadIpCidrSet(std::span<const uint8_t> data);
Result<IpCidrSet> ReadIpCidrSet(std::istream& in);

}  // namespace korvel::cidr
