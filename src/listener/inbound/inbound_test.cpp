/*
 * Checks the inbound helpers of the listener: authentication, UDP associations, admission by
 * address, listen addresses, and the parsing of port ranges, tunnels and named listeners. Most
 * cases call the functions directly and compare values or exact error texts, so rewording an error
 * breaks them. The shared authentication store and the inbound settings outlive a single test, so
 * the tests that change them put back an empty state at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "listener/inbound/assoc.hpp"
#include "listener/inbound/auth.hpp"
#include "listener/inbound/settings.hpp"
#include "listener/registry.hpp"
#include "log/log.hpp"

namespace korvel::listener {
namespace {

TEST(Authentication, EntriesWithoutColonAreReportedAndAllBadIsRefused) {
  // The subscription comes before the parse so that the warning logged during it can be received.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  // Three entries give two users: the first keeps the colons inside its password, the second is
  // skipped, and the third has an empty password.
  auto users = ParseAuthentication({"alice:pw:with:colons", "typo-no-colon", "bob:"});
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0], (AuthUser{"alice", "pw:with:colons"}));
  EXPECT_EQ((*users)[1], (AuthUser{"bob", ""}));
  bool warned = false;
  while (auto ev = (*sub)->TryReceive()) {
    if (ev->LogLevel == log::Level::kWarning) {
      warned = true;
      // The skipped text may be a password: it is never printed.
      EXPECT_EQ(ev->Payload.find("typo-no-colon"), std::string::npos) << ev->Payload;
    }
  }
  EXPECT_TRUE(warned);
  log::UnSubscribe(*sub);

  // Entries that are all unusable give an error, while no entries at all give an empty list, so
  // the two cases stay distinguishable.
  auto none = ParseAuthentication({"secret1", "secret2"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNoValidAuthentication));
  auto empty = ParseAuthentication({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Authentication, VerifyAndStores) {
  // The repeated "u" replaces the password "p" with "q" but stays in the name list twice, which
  // the checks below rely on.
  auto a = NewAuthenticator({{"u", "p"}, {"v", "1"}, {"u", "q"}});
  EXPECT_TRUE(a->Verify("u", "q"));  // a later duplicate wins
  EXPECT_FALSE(a->Verify("u", "p"));
  EXPECT_FALSE(a->Verify("U", "q"));
  EXPECT_FALSE(a->Verify("u", "Q"));
  EXPECT_FALSE(a->Verify("nobody", ""));
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"u", "v", "u"}));
  EXPECT_EQ(NewAuthenticator({}), nullptr);

  auto pass = PassThroughAuthStore();
  pass->SetAuthenticator(a);
  EXPECT_EQ(pass->Authenticator(), nullptr);
  SetAuthUsers({{"x", "y"}});
  ASSERT_NE(SharedAuthStore()->Authenticator(), nullptr);
  EXPECT_TRUE(SharedAuthStore()->Authenticator()->Verify("x", "y"));
  // Clears the process-wide store, so tests that run later do not inherit user "x".
  SetAuthUsers({});
  EXPECT_EQ(SharedAuthStore()->Authenticator(), nullptr);
}

// Follows associations from Add through Find to Remove. The lookups in the table matter beyond
// their own checks, because they record the senders that Remove is later expected to return.
TEST(UDPAssociations, SendersFindTheirAssociationAndItsEnd) {
  namespace ip = boost::asio::ip;
  auto at = [](const char* a, uint16_t port) { return ip::udp::endpoint(ip::make_address(a), port); };
  UDPAssociations t;
  uint64_t named = t.Add(ip::make_address("127.0.0.1"), 5000, "named");
  uint64_t any = t.Add(ip::make_address("::ffff:127.0.0.1"), 0, "any");
  uint64_t other = t.Add(ip::make_address("::1"), 5000, "v6");
  struct Case {
    ip::udp::endpoint sender;
    const char* user;  // nullptr: no association
  };
  const Case cases[] = {
      {at("127.0.0.1", 5000), "named"},         // the port it named, before the any-port one
      {at("::ffff:127.0.0.1", 5000), "named"},  // a mapped sender is the same client
      {at("127.0.0.1", 6000), "any"},
      {at("127.0.0.1", 6001), "any"},
      {at("::1", 5000), "v6"},
      {at("::1", 5001), nullptr},
      {at("127.0.0.2", 5000), nullptr},
  };
  for (const auto& c : cases) {
    auto a = t.Find(c.sender);
    if (!c.user) {
      EXPECT_EQ(a, nullptr) << c.sender;
      continue;
    }
    ASSERT_NE(a, nullptr) << c.sender;
    EXPECT_EQ(a->User, c.user) << c.sender;
  }

  // Ending one gives the senders it served, and ends it for them.
  auto anyAssoc = t.Find(at("127.0.0.1", 6000));
  // Ports 6000 and 6001 were recorded by the lookups above. Port 5000 is missing because the named
  // association answered it.
  auto sent = t.Remove(any);
  // The senders come out of an unordered set, so they are sorted before the comparison.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<ip::udp::endpoint>{at("127.0.0.1", 6000), at("127.0.0.1", 6001)}));
  EXPECT_FALSE(anyAssoc->Live);
  EXPECT_EQ(t.Find(at("127.0.0.1", 6000)), nullptr);
  // A named port is returned from the entry's own key, and the second Remove of the same id finds
  // nothing.
  EXPECT_EQ(t.Remove(named), (std::vector<ip::udp::endpoint>{at("127.0.0.1", 5000)}));
  EXPECT_TRUE(t.Remove(named).empty());
  EXPECT_TRUE(t.Find(at("::1", 5000))->Live);
  t.Remove(other);
  EXPECT_EQ(t.Size(), 0u);

  // Two associations of one client and port: the later one still serves after the first ends.
  uint64_t first = t.Add(ip::make_address("127.0.0.1"), 7000, "first");
  t.Add(ip::make_address("127.0.0.1"), 7000, "second");
  t.Remove(first);
  // Both ids sat in one list under port 7000. Removing the first must leave the second in place
  // rather than drop the whole key.
  ASSERT_NE(t.Find(at("127.0.0.1", 7000)), nullptr);
  EXPECT_EQ(t.Find(at("127.0.0.1", 7000))->User, "second");

  // Many at once: each sender still finds its own.
  UDPAssociations many;
  for (uint16_t p = 1; p <= 6000; ++p) many.Add(ip::make_address("127.0.0.1"), p, std::to_string(p));
  for (uint16_t p : {1, 2999, 6000}) EXPECT_EQ(many.Find(at("127.0.0.1", p))->User, std::to_string(p));
  EXPECT_EQ(many.Find(at("127.0.0.1", 6001)), nullptr);
}

TEST(InboundSettings, Admission) {
  namespace ip = boost::asio::ip;
  InboundSettings s;
  s.LanAllowedIPs = {*Prefix::Parse("192.168.0.0/16"), *Prefix::Parse("::/0")};
  s.LanDisAllowedIPs = {*Prefix::Parse("192.168.1.0/24")};
  s.SkipAuthPrefixes = {*Prefix::Parse("10.0.0.0/8")};
  SetSettings(s);
  struct Case {
    std::string ip;
    bool admitted, skip;
  } cases[] = {
      {"192.168.2.3", true, false},         {"192.168.1.3", false, false},
      {"::ffff:192.168.2.3", true, false},  // mapped addresses are unmapped first
      {"::ffff:192.168.1.3", false, false}, {"10.1.1.1", false, true},
      {"2001:db8::1", true, false},
  };
  for (const auto& c : cases) {
    auto a = ip::make_address(c.ip);
    EXPECT_EQ(IsRemoteAddrDisAllowed(a), c.admitted) << c.ip;
    EXPECT_EQ(SkipAuthRemoteAddr(a), c.skip) << c.ip;
  }
  // Restores default settings for later tests and also serves as the empty-list case.
  SetSettings({});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(ip::make_address("127.0.0.1")));  // empty list: nobody
}

TEST(InboundSettings, AddressesOfFixedPorts) {
  EXPECT_EQ(GenAddr("*", 7890, true), ":7890");
  EXPECT_EQ(GenAddr("192.168.1.2", 7890, true), "192.168.1.2:7890");
  // With the last argument false the given host is ignored and the loopback address is used.
  EXPECT_EQ(GenAddr("192.168.1.2", 7890, false), "127.0.0.1:7890");
  EXPECT_TRUE(PortIsZero("127.0.0.1:0"));
  // An address without a port counts as port zero, while ":7890" without a host does not.
  EXPECT_TRUE(PortIsZero("127.0.0.1"));
  EXPECT_FALSE(PortIsZero(":7890"));

  auto lh = ResolveListenAddr("localhost:80");
  ASSERT_TRUE(lh);
  EXPECT_EQ(lh->address().to_string(), "127.0.0.1");
  // The second argument selects the IPv6 loopback for "localhost"; other host names, such as
  // example.com, are refused.
  auto lh6 = ResolveListenAddr("localhost:80", true);
  ASSERT_TRUE(lh6);
  EXPECT_EQ(lh6->address().to_string(), "::1");
  auto bad = ResolveListenAddr("example.com:80");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid network address: example.com:80");
}

TEST(Registry, PortRangesAndTunnelEntries) {
  // Slash and comma both separate ranges, while spaces and brackets are dropped. A single port
  // becomes a range of one, and the reversed 9001-9000 is put in ascending order.
  auto r = ParsePortRanges("7000-7002/ 7005 ,[9001]-(9000)");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<PortRange>{{7000, 7002}, {7005, 7005}, {9000, 9001}}));
  EXPECT_TRUE(ParsePortRanges("*")->empty());
  EXPECT_EQ(ParsePortRanges("1,x").error().Text(), "invalid range: x");
  std::string many;
  // Builds 29 ranges, one above the limit of 28, and then drops the trailing comma.
  for (int i = 0; i < 29; ++i) many += std::to_string(1000 + i) + ",";
  many.pop_back();
  EXPECT_EQ(ParsePortRanges(many).error().Text(),
            "intRanges error, too many ranges to use, maximum support 28 ranges");

  // Three fields without a proxy: the network splits at the slash, surrounding spaces are trimmed,
  // and Proxy stays empty.
  auto t = ParseTunnel(" tcp/udp , 127.0.0.1:5353 , 8.8.8.8:53 ");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(t->Address, "127.0.0.1:5353");
  EXPECT_EQ(t->Proxy, "");
  EXPECT_EQ(ParseTunnel("tcp,1:2").error().Text(), "invalid tunnel config tcp,1:2");
  EXPECT_EQ(ParseTunnel("sctp,127.0.0.1:1,1.1.1.1:2").error().Text(),
            "invalid tunnel network sctp");
  // The address has no port, so the error names that field rather than the whole entry.
  EXPECT_EQ(ParseTunnel("tcp,127.0.0.1,1.1.1.1:2").error().Text(),
            "invalid tunnel target or address 127.0.0.1");
}

TEST(Registry, NamedListenerOptions) {
  ProxyOption o;
  o.Type = "mixed";
  o.Base.NameStr = "in";
  o.Base.Listen = "::1";
  o.Base.Port = "7000-7002,7005";
  auto l = NewProxyListener(o);
  ASSERT_TRUE(l);
  // The range expands to one address per port, and the IPv6 host is bracketed in each.
  EXPECT_EQ((*l)->RawAddress(), "[::1]:7000,[::1]:7001,[::1]:7002,[::1]:7005");
  // Equality goes by the options and not by object identity, so a second listener built from the
  // same options matches until SpecialRules changes.
  auto same = NewProxyListener(o);
  EXPECT_TRUE((*l)->Equal(**same));
  o.Base.SpecialRules = "sub";
  EXPECT_FALSE((*l)->Equal(**NewProxyListener(o)));
  o.Base.Port = "";
  o.Base.Listen = "";
  EXPECT_EQ((*NewProxyListener(o))->RawAddress(), "0.0.0.0:0");
  // A host name is refused here, even "localhost", which ResolveListenAddr accepts.
  o.Base.Listen = "localhost";
  EXPECT_FALSE(NewProxyListener(o));
  o.Base.Listen = "";
  o.Type = "vmess";
  EXPECT_EQ(NewProxyListener(o).error().Text(), "unsupport proxy type: vmess");
}

}  // namespace
}  // namespace korvel::listener
