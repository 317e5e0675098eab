/*
 * Checks the DHCP builder and parser byte by byte. The request is inspected at fixed offsets,
 * while replies come from a helper that writes op 2, the xid, the cookie and the options a case
 * passes, so that a case can then spoil one byte and expect a refusal.
 */
#include "dns/dhcp.hpp"

#include <gtest/gtest.h>

namespace korvel::dns {
namespace {

TEST(DHCP, InformCarriesClientAndRequest) {
  std::array<uint8_t, 6> mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  auto m = BuildDHCPInform(0xdeadbeef, {10, 9, 8, 7}, mac);
  ASSERT_GE(m.size(), 300u);
  EXPECT_EQ(m[0], 1);  // request
  EXPECT_EQ(m[1], 1);  // Ethernet
  EXPECT_EQ(m[2], 6);
  EXPECT_EQ(m[4], 0xde);
  EXPECT_EQ(m[7], 0xef);
  EXPECT_EQ(m[12], 10);  // ciaddr
  EXPECT_EQ(m[15], 7);
  EXPECT_EQ(m[28], 0x02);  // chaddr
  EXPECT_EQ(m[33], 0x55);
  // Cookie, then option 53 = INFORM.
  EXPECT_EQ(m[236], 99);
  EXPECT_EQ(m[240], 53);
  EXPECT_EQ(m[242], kDHCPInform);
}

std::vector<uint8_t> reply(uint32_t xid, std::vector<uint8_t> options) {
  std::vector<uint8_t> m(236, 0);
  m[0] = 2;
  m[4] = static_cast<uint8_t>(xid >> 24);
  m[5] = static_cast<uint8_t>(xid >> 16);
  m[6] = static_cast<uint8_t>(xid >> 8);
  m[7] = static_cast<uint8_t>(xid);
  m.insert(m.end(), {99, 130, 83, 99});
  m.insert(m.end(), options.begin(), options.end());
  return m;
}

TEST(DHCP, ReplyOptions) {
  // Type 5, one zero pad byte that carries no length, then eight bytes of option 6, which the
  // parser cuts into two addresses.
  auto ok = ParseDHCPReply(reply(7, {53, 1, 5, 0, 6, 8, 10, 0, 0, 1, 10, 0, 0, 2, 255}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Xid, 7u);
  EXPECT_EQ(ok->Type, kDHCPAck);
  ASSERT_EQ(ok->DNS.size(), 2u);
  EXPECT_EQ(ok->DNS[1].String(), "10.0.0.2");

  // An option running past the end, a request instead of a reply, a wrong cookie.
  EXPECT_FALSE(ParseDHCPReply(reply(7, {6, 8, 10, 0, 0, 1})));
  auto req = reply(7, {255});
  req[0] = 1;
  EXPECT_FALSE(ParseDHCPReply(req));
  auto cookie = reply(7, {255});
  cookie[236] = 0;
  EXPECT_FALSE(ParseDHCPReply(cookie));
  // Filled with 2, so the op byte passes and the size, 100 against the needed 240, is what fails.
  EXPECT_FALSE(ParseDHCPReply(std::vector<uint8_t>(100, 2)));
}

}  // namespace
}  // namespace korvel::dns
