/*
 * Exercises the address set through its public calls: lookups in both families, merging and prefix
 * covers, and the binary form. The tests start from makeSet, which adds prefixes and merges them
 * so that lookups can follow. The binary test writes one valid buffer and then damages copies of
 * it, one field at a time, to reach the different errors.
 */
#include "component/cidr/ip_cidr_set.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace korvel::cidr {
namespace {

// The span does not own the bytes; a temporary string passed here lives until the end of the full
// expression, long enough for the read.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

IpCidrSet makeSet(std::initializer_list<const char*> prefixes) {
  IpCidrSet s;
  for (const char* p : prefixes) EXPECT_TRUE(s.AddIpCidrForString(p)) << p;
  s.Merge();
  return s;
}

TEST(IpCidrSet, ContainsAcrossFamilies) {
  auto s = makeSet({"10.0.0.0/8", "192.168.1.7/24", "2001:db8::/32", "0.0.0.0/32",
                    "255.255.255.255/32", "ff00::/8"});
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},      {"11.0.0.0", false},        {"192.168.1.255", true},
      {"192.168.2.0", false},  {"2001:db8::1", true},      {"2001:db9::", false},
      {"fe80::1%eth0", false}, {"2001:db8::1%eth0", true}, {"::ffff:10.0.0.1", false},
      {"0.0.0.0", true},       {"255.255.255.255", true},  {"ffff::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(s.IsContainForString(c.ip), c.want) << c.ip;
  EXPECT_FALSE(s.IsContain(IpAddr()));
  EXPECT_FALSE(s.IsContainForString("not an ip"));
}

TEST(IpCidrSet, MergeJoinsAdjacentAndCoverIsMinimal) {
  auto s =
      makeSet({"10.0.0.0/25", "10.0.0.128/25", "10.0.1.0/24", "10.0.0.5/32", "::/1", "8000::/1"});
  EXPECT_EQ(s.RangeCount(), 2u);
  std::vector<std::string> got;
  for (const auto& p : s.ToIPSet()) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/23", "::/0"}));
  // These join into one range, .1 to .4, yet alignment still forces three prefixes.
  auto odd = makeSet({"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/32"});
  got.clear();
  for (const auto& p : odd.ToIPSet()) got.push_back(p.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/32"}));
  IpCidrSet bad;
  EXPECT_EQ(bad.AddIpCidr(Prefix{}).error().Text(), "not valid ipcidr range: invalid Prefix");
  EXPECT_FALSE(bad.AddIpCidrForString("10.0.0.0/33"));
  EXPECT_TRUE(bad.IsEmpty());
}

TEST(IpCidrSet, BinaryFormRoundTripsAndRefusesBadInput) {
  auto s = makeSet({"1.2.3.0/24", "2001:db8::/48", "0.0.0.0/0"});
  std::stringstream ss;
  ASSERT_TRUE(s.WriteBin(ss));
  std::string bin = ss.str();
  EXPECT_EQ(bin.size(), 1 + 8 + 2 * 32u);
  // IPv4 is written IPv4-mapped.
  EXPECT_EQ(static_cast<uint8_t>(bin[9 + 10]), 0xff);
  auto back = ReadIpCidrSet(ss);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToBin(), bin);
  EXPECT_TRUE(back->IsContainForString("9.9.9.9"));
  EXPECT_TRUE(back->IsContainForString("2001:db8::5"));
  EXPECT_FALSE(back->IsContainForString("2001:db9::5"));

  std::string v2 = bin;
  v2[0] = 2;
  EXPECT_EQ(ReadIpCidrSet(bytes(v2)).error().Text(), "version is invalid");
  std::string zero = bin.substr(0, 1) + std::string(8, '\0');
  EXPECT_EQ(ReadIpCidrSet(bytes(zero)).error().Text(), "length is invalid");
  std::string huge = bin;
  // Sets the top byte of the count while leaving it positive, so the size check refuses it and not
  // the sign check.
  huge[1] = 0x10;
  EXPECT_EQ(ReadIpCidrSet(bytes(huge)).error().Text(), "unexpected EOF");
  for (size_t cut = 0; cut < bin.size(); ++cut)
    EXPECT_FALSE(ReadIpCidrSet(bytes(bin.substr(0, cut))));
  // A range whose ends are of different families, or reversed, is refused.
  std::string mixed = bin;
  // Breaks the ::ffff marker in the first range's last address, which then reads as IPv6 while its
  // first address stays IPv4.
  mixed[9 + 16 + 10] = 0;
  EXPECT_EQ(ReadIpCidrSet(bytes(mixed)).error().Text(), "ipcidr range is invalid");
}

}  // namespace
}  // namespace korvel::cidr
