/*
 * Checks the address syntax through ParseNameServers and the records it returns. A table covers
 * single addresses with their expected record or exact error text. Separate tests cover what needs
 * a list or the record's own methods: the index in errors, dropped duplicates, the HTTP/3
 * preference and boolean parameters. Error texts are compared whole, so rewording a message in the
 * parser means changing the expected text here.
 */
#include "dns/nameserver.hpp"

#include <gtest/gtest.h>

namespace korvel::dns {
namespace {

// Rows fill these fields by position and leave out the trailing ones, so a new field belongs at
// the end; one in the middle would shift the values of existing rows.
struct Case {
  std::string in;
  bool respectRules = false;
  // Expected result, or the error text.
  std::string net, addr, proxy;
  // Left out means that no parameters are expected, since the comparison covers the whole map.
  std::map<std::string, std::string> params;
  // A non-empty text makes the row a failure case, and its net, addr, proxy and params are then
  // not looked at.
  std::string err;
};

TEST(NameServer, Syntax) {
  const Case cases[] = {
      {"8.8.8.8", false, "", "8.8.8.8:53"},
      {"8.8.8.8:5353", false, "", "8.8.8.8:5353"},
      {"2001:db8::1", false, "", "[2001:db8::1]:53"},
      {"[2001:db8::1]:54", false, "", "[2001:db8::1]:54"},
      {"dns.example", false, "", "dns.example:53"},
      {"udp://1.1.1.1", false, "", "1.1.1.1:53"},
      {"tcp://1.1.1.1", false, "tcp", "1.1.1.1:53"},
      {"tcp://1.1.1.1:5353#DIRECT", false, "tcp", "1.1.1.1:5353", "DIRECT"},
      {"tls://1.1.1.1", false, "tls", "1.1.1.1:853"},
      {"tls://dns.example:8853#skip-cert-verify=true&disable-reuse=true", false, "tls",
       "dns.example:8853", "", {{"skip-cert-verify", "true"}, {"disable-reuse", "true"}}},
      {"quic://dns.example", false, "quic", "dns.example:853"},
      {"https://1.1.1.1/dns-query#RULES&h3=true", false, "https", "https://1.1.1.1:443/dns-query",
       "RULES", {{"h3", "true"}}},
      {"https://dns.example:8443/q?x=1#p1&p2", false, "https", "https://dns.example:8443/q", "p2"},
      {"https://user:pw@dns.example/dns-query", false, "https",
       "https://user:pw@dns.example:443/dns-query"},
      {"http://127.0.0.1/dns-query", false, "https", "http://127.0.0.1:80/dns-query"},
      {"dhcp://eth0", false, "dhcp", "eth0"},
      {"dhcp://system", false, "system", ""},
      {"system", false, "system", ""},
      {"system://", false, "system", ""},
      {"rcode://refused", false, "rcode", "refused"},
      {"rcode://success", false, "rcode", "success"},
      // The respect-rules flag names "RULES" only when no outbound is given.
      {"1.1.1.1", true, "", "1.1.1.1:53", "RULES"},
      {"tls://1.1.1.1#proxy-a", true, "tls", "1.1.1.1:853", "proxy-a"},
      {"tls://1.1.1.1#%E8%8A%82%E7%82%B9", false, "tls", "1.1.1.1:853", "\xe8\x8a\x82\xe7\x82\xb9"},
      {"tls://1.1.1.1#ecs=1.2.3.0/24&ecs-override=true", false, "tls", "1.1.1.1:853", "",
       {{"ecs", "1.2.3.0/24"}, {"ecs-override", "true"}}},
      // Errors.
      {"rcode://teapot", false, "", "", "", {}, "unsupported RCode type: teapot"},
      {"ftp://1.1.1.1", false, "", "", "", {}, "DNS NameServer[0] unsupport scheme: ftp"},
      {"tailscale://ts-node", false, "", "", "", {}, "DNS NameServer[0] unsupport scheme: tailscale"},
      {"ts://ts-node", false, "", "", "", {}, "DNS NameServer[0] unsupport scheme: ts"},
      {"tcp://1.1.1.1:abc", false, "", "", "", {},
       "DNS NameServer[0] format error: parse \"tcp://1.1.1.1:abc\": invalid port \":abc\" after host"},
      {"tls://[::1", false, "", "", "", {},
       "DNS NameServer[0] format error: parse \"tls://[::1\": missing ']' in host"},
      {"tls://1.1.1.1#bad%zz", false, "", "", "", {},
       "DNS NameServer[0] format error: parse \"tls://1.1.1.1#bad%zz\": invalid URL escape \"%zz\""},
      {"tcp://:53", false, "", "", "", {}, "DNS NameServer[0] format error: missing host"},
      {"dhcp://", false, "", "", "", {}, "DNS NameServer[0] format error: missing interface name"},
      {"tcp://1.1.1.1:70000", false, "", "", "", {},
       "DNS NameServer[0] format error: invalid port \"70000\""},
  };
  for (const auto& c : cases) {
    // Each address is parsed as a list of its own, which is why the expected errors name index 0.
    std::vector<std::string> in{c.in};
    auto r = ParseNameServers(in, c.respectRules, false);
    if (!c.err.empty()) {
      // An ASSERT ends the whole test, so the rows after a wrongly accepted address are not run.
      // The EXPECT checks let the loop go on.
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    // Guards the call to front() below, which needs a record to be there.
    ASSERT_EQ(r->size(), 1u) << c.in;
    const auto& ns = r->front();
    EXPECT_EQ(ns.Net, c.net) << c.in;
    EXPECT_EQ(ns.Addr, c.addr) << c.in;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.in;
    EXPECT_EQ(ns.Params, c.params) << c.in;
  }
}

TEST(NameServer, ListIndexDedupAndPreferH3) {
  std::vector<std::string> in{"1.1.1.1", "udp://1.1.1.1:53", "tcp://1.1.1.1", "rcode://nope"};
  auto bad = ParseNameServers(in, false, false);
  ASSERT_FALSE(bad);
  // This message carries no index, unlike the scheme error below.
  EXPECT_EQ(bad.error().Text(), "unsupported RCode type: nope");

  in.pop_back();
  in.push_back("ftp://x");
  bad = ParseNameServers(in, false, false);
  ASSERT_FALSE(bad);
  // The index counts the entries given, not the records kept: the second entry repeats the first
  // and is dropped, yet the fourth is still reported as 3.
  EXPECT_EQ(bad.error().Text(), "DNS NameServer[3] unsupport scheme: ftp");

  // Takes the bad entry off again, leaving three good ones of which two are equal.
  in.pop_back();
  auto ok = ParseNameServers(in, false, true);
  ASSERT_TRUE(ok);
  // The first two are the same server.
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].Net, "");
  EXPECT_EQ((*ok)[1].Net, "tcp");
  // The preference is copied to records of other kinds too, here a UDP one.
  EXPECT_TRUE((*ok)[0].PreferH3);

  // Parameters take part in equality; their order does not.
  std::vector<std::string> params{"tls://1.1.1.1#a=1&b=2", "tls://1.1.1.1#b=2&a=1",
                                  "tls://1.1.1.1#a=1"};
  ok = ParseNameServers(params, false, false);
  ASSERT_TRUE(ok);
  // Params is a map sorted by key, so "a=1&b=2" and "b=2&a=1" give equal records. "a=1" alone
  // differs and stays, which makes two.
  EXPECT_EQ(ok->size(), 2u);
}

TEST(NameServer, FlagsNeedExactTrue) {
  std::vector<std::string> in{"tls://1.1.1.1#skip-cert-verify=TRUE&disable-reuse=true"};
  auto r = ParseNameServers(in, false, false);
  ASSERT_TRUE(r);
  // The parser stores "TRUE" as written, and Flag compares it with "true" letter for letter, so it
  // reads as off, just like an absent parameter.
  EXPECT_FALSE(r->front().Flag("skip-cert-verify"));
  EXPECT_TRUE(r->front().Flag("disable-reuse"));
}

}  // namespace
}  // namespace korvel::dns
