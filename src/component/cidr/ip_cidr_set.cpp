/*
 * Keeps two vectors of inclusive integer ranges, one for each address family, and answers
 * membership by binary search. Adding only appends, so Merge has to run before lookups, which need
 * sorted and disjoint ranges. Prefixes become first and last addresses on the way in and are
 * rebuilt as aligned blocks on the way out. The binary writer emits the ranges as they stand,
 * while the reader checks each one and merges again.
 */
#include "component/cidr/ip_cidr_set.hpp"

#include <algorithm>
#include <iterator>

#include "common/format.hpp"

namespace korvel::cidr {

namespace {

__extension__ using U128 = unsigned __int128;
constexpr uint8_t kVersion = 1;

// Byte 0 ends up most significant, so comparing the integers gives the same order as comparing the
// addresses.
U128 toU128(const std::array<uint8_t, 16>& b) {
  U128 v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}
std::array<uint8_t, 16> fromU128(U128 v) {
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return b;
}
std::array<uint8_t, 16> mapped(uint32_t v4) {
  std::array<uint8_t, 16> b{};
  b[10] = b[11] = 0xff;
  b[12] = static_cast<uint8_t>(v4 >> 24);
  b[13] = static_cast<uint8_t>(v4 >> 16);
  b[14] = static_cast<uint8_t>(v4 >> 8);
  b[15] = static_cast<uint8_t>(v4);
  return b;
}
void put(std::string& out, const std::array<uint8_t, 16>& b) {
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

template <typename R, typename V>
void mergeRanges(std::vector<R>& rr) {
  if (rr.size() < 2) return;
  std::sort(rr.begin(), rr.end(), [](const R& a, const R& b) {
    return a.first < b.first || (a.first == b.first && a.last < b.last);
  });
  std::vector<R> out;
  out.push_back(rr[0]);
  for (size_t i = 1; i < rr.size(); ++i) {
    R& last = out.back();
    const R& r = rr[i];
    // The maximum is tested first because last.last + 1 would wrap to 0 there. After sorting,
    // whatever follows a range that ends at the top starts inside it, so joining is right.
    if (last.last == static_cast<V>(~V{0}) || r.first <= last.last + 1) {
      last.last = std::max(last.last, r.last);
    } else {
      out.push_back(r);
    }
  }
  rr = std::move(out);
}

// Needs merged ranges: their last addresses then ascend too, and the one range found is the sole
// candidate for v.
template <typename R, typename V>
bool contains(const std::vector<R>& rr, V v) {
  // The first range whose last address is not below v.
  auto it = std::lower_bound(rr.begin(), rr.end(), v, [](const R& r, V x) { return r.last < x; });
  return it != rr.end() && it->first <= v;
}

// Splits [first, last] into the fewest aligned prefixes of a width-bit family.
template <typename V>
bool coverRange(V first, V last, int width, const std::function<bool(V, int)>& f) {
  // Shifting by the full width is undefined in C++, so that mask is made by inversion instead.
  auto lowMask = [width](int bits) -> V {
    return bits == width ? static_cast<V>(~V{0}) : static_cast<V>((V{1} << bits) - 1);
  };
  for (;;) {
    int hostBits = 0;
    while (hostBits < width) {
      V mask = lowMask(hostBits + 1);
      if ((first & mask) != 0 || static_cast<V>(first | mask) > last) break;
      ++hostBits;
    }
    if (!f(first, width - hostBits)) return false;
    V blockLast = static_cast<V>(first | lowMask(hostBits));
    // Returns before the increment, which would wrap to 0 after the highest address and never end
    // the loop.
    if (blockLast >= last) return true;
    first = blockLast + 1;
  }
}

}  // namespace

Status IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto p = Prefix::Parse(text);
  if (!p) return Fail(Errorf("invalid prefix: %q", text));
  return AddIpCidr(*p);
}

Status IpCidrSet::AddIpCidr(const Prefix& prefix) {
  if (!prefix.IsValid()) return Fail(Errorf("not valid ipcidr range: %s", prefix.String()));
  Prefix m = prefix.Masked();
  if (m.Addr.Is4()) {
    uint32_t first = m.Addr.V4Uint();
    // A /24 leaves 0xff. The /32 case is spelled out because shifting a 32-bit value by 32 is
    // undefined.
    uint32_t hostMask = m.Bits == 0 ? 0xffffffffu : m.Bits == 32 ? 0u : 0xffffffffu >> m.Bits;
    uint32_t last = first | hostMask;
    v4_.push_back({first, last});
  } else {
    U128 first = toU128(m.Addr.As16());
    U128 hostMask = m.Bits == 0 ? ~U128{0} : m.Bits == 128 ? U128{0} : (~U128{0}) >> m.Bits;
    v6_.push_back({first, first | hostMask});
  }
  return Ok();
}

Status IpCidrSet::AddRange(const IpAddr& first, const IpAddr& last) {
  if (!first.IsValid() || first.Is4() != last.Is4() || last < first) {
    return Fail(Errorf("not valid ipcidr range: %s-%s", first.String(), last.String()));
  }
  if (first.Is4()) {
    v4_.push_back({first.V4Uint(), last.V4Uint()});
  } else {
    v6_.push_back({toU128(first.As16()), toU128(last.As16())});
  }
  return Ok();
}

void IpCidrSet::Merge() {
  mergeRanges<R4, uint32_t>(v4_);
  mergeRanges<R6, U128>(v6_);
}

bool IpCidrSet::IsContain(const IpAddr& ip) const {
  if (ip.Is4()) return contains<R4, uint32_t>(v4_, ip.V4Uint());
  if (ip.Is6()) return contains<R6, U128>(v6_, toU128(ip.As16()));
  // An address of neither family, such as a default-constructed one, is in no range.
  return false;
}

bool IpCidrSet::IsContainForString(std::string_view text) const {
  auto ip = IpAddr::Parse(text);
  return ip && IsContain(*ip);
}

void IpCidrSet::Foreach(const std::function<bool(const Prefix&)>& f) const {
  // Each stored range is covered on its own, IPv4 first, so the cover is smallest only after
  // Merge.
  for (const auto& r : v4_) {
    bool more = coverRange<uint32_t>(r.first, r.last, 32, [&](uint32_t a, int bits) {
      return f(Prefix{IpAddr::FromV4Uint(a), bits});
    });
    if (!more) return;
  }
  for (const auto& r : v6_) {
    bool more = coverRange<U128>(r.first, r.last, 128, [&](U128 a, int bits) {
      return f(Prefix{IpAddr::V6(fromU128(a)), bits});
    });
    if (!more) return;
  }
}

std::vector<Prefix> IpCidrSet::ToIPSet() const {
  std::vector<Prefix> out;
  Foreach([&](const Prefix& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

std::string IpCidrSet::ToBin() const {
  std::string out;
  out.reserve(9 + RangeCount() * 32);
  out.push_back(static_cast<char>(kVersion));
  uint64_t n = RangeCount();
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  for (const auto& r : v4_) {
    put(out, mapped(r.first));
    put(out, mapped(r.last));
  }
  for (const auto& r : v6_) {
    put(out, fromU128(r.first));
    put(out, fromU128(r.last));
  }
  return out;
}

Status IpCidrSet::WriteBin(std::ostream& out) const {
  std::string bin = ToBin();
  out.write(bin.data(), static_cast<std::streamsize>(bin.size()));
  if (!out) return Fail("write ipcidr set failed");
  return Ok();
}

Result<IpCidrSet> ReadIpCidrSet(std::span<const uint8_t> data) {
  if (data.empty()) return Fail(kErrUnexpectedEOF);
  // Checked before the header length, so a single byte with another version reports the version
  // and not a short input.
  if (data[0] != kVersion) return Fail(kErrVersionInvalid);
  if (data.size() < 9) return Fail(kErrUnexpectedEOF);
  uint64_t raw = 0;
  for (int i = 1; i <= 8; ++i) raw = (raw << 8) | data[i];
  auto n = static_cast<int64_t>(raw);
  // A count with its top bit set turns negative as int64 and is refused here along with zero.
  if (n <= 0) return Fail(kErrLengthInvalid);
  // Dividing the bytes present avoids the overflow that n * 32 could have, and keeps the loop
  // within data. Bytes after the last range are ignored.
  if (static_cast<uint64_t>(n) > (data.size() - 9) / 32) return Fail(kErrUnexpectedEOF);
  IpCidrSet set;
  const uint8_t* p = data.data() + 9;
  for (int64_t i = 0; i < n; ++i, p += 32) {
    std::array<uint8_t, 16> a{}, b{};
    std::copy(p, p + 16, a.begin());
    std::copy(p + 16, p + 32, b.begin());
    IpAddr first = IpAddr::V6(a).Unmap();
    IpAddr last = IpAddr::V6(b).Unmap();
    if (first.Is4() != last.Is4() || last < first) return Fail(kErrRangeInvalid);
    if (first.Is4()) {
      set.v4_.push_back({first.V4Uint(), last.V4Uint()});
    } else {
      set.v6_.push_back({toU128(a), toU128(b)});
    }
  }
  // Written sets are already merged; merging again keeps lookups right for any input.
  set.Merge();
  return set;
}

Result<IpCidrSet> ReadIpCidrSet(std::istream& in) {
  // The parentheses around the first iterator stop the line from being read as a function
  // declaration.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("read ipcidr set failed");
  return ReadIpCidrSet(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(all.data()), all.size()));
}

}  // namespace korvel::cidr
