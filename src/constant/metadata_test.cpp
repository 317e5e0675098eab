/*
 * Pins the behaviour of the connection record and its helper types: enumeration texts and parsers,
 * the Chain rendering, and the Metadata methods that render, classify, copy, swap and set
 * addresses. Many tests are tables whose rows give the input and the expected outcome. The setter
 * tests start from filled records where stale data matters, so they show what is cleared as well
 * as what is written. FakeAddr stands in for a network address object and lets a test choose which
 * source SetRemoteAddr finds.
 */
#include "constant/metadata.hpp"

#include <gtest/gtest.h>

#include "common/format.hpp"

namespace korvel::constant {
namespace {

// Dereferences the parse result unchecked, so text must be a valid address literal.
IpAddr ip(const char* text) { return *IpAddr::Parse(text); }

TEST(Enumerations, TextForms) {
  EXPECT_EQ(Text(NetWork::kTCP), "tcp");
  EXPECT_EQ(Text(NetWork::kALLNet), "all");
  // Values outside the enumeration yield a fallback text rather than failing, on both sides of the
  // range.
  EXPECT_EQ(Text(static_cast<NetWork>(7)), "invalid");
  EXPECT_EQ(UpperText(NetWork::kUDP), "UDP");
  EXPECT_EQ(UpperText(static_cast<NetWork>(-1)), "INVALID");
  EXPECT_EQ(ParseNetWork("UDP"), NetWork::kUDP);
  EXPECT_FALSE(ParseNetWork("sctp"));

  EXPECT_EQ(Text(Type::kSOCKS5), "Socks5");
  EXPECT_EQ(Text(Type::kTPROXY), "TProxy");
  EXPECT_EQ(Text(Type::kINNER), "Inner");
  // 20 is one past the last value, 19, that the parsing loop below covers.
  EXPECT_EQ(Text(static_cast<Type>(20)), "Unknown");
  EXPECT_EQ(Text(static_cast<Type>(-1)), "Unknown");
  EXPECT_EQ(Text(AddrType::kDomainName), "DomainName");
  EXPECT_EQ(Text(static_cast<AddrType>(2)), "Unknown");
  // The enumerations are passed to %s directly and must render as their Text form.
  EXPECT_EQ(Sprintf("[%s] %s %s", UpperText(NetWork::kTCP), Type::kHTTPS, DNSMode::kFakeIP),
            "[TCP] HTTPS fake-ip");
}

TEST(Enumerations, ParseTypeTakesExactUpperCaseNames) {
  // Runs through the values 0 to 19 and takes the accepted name from Text itself: kSOCKS5 gives
  // "Socks5", which becomes "SOCKS5" and must parse back to kSOCKS5.
  for (int i = 0; i <= 19; ++i) {
    auto t = static_cast<Type>(i);
    std::string upper(Text(t));
    // toupper is defined for unsigned char values and EOF, hence the cast before the call.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto parsed = ParseType(upper);
    ASSERT_TRUE(parsed) << upper;
    EXPECT_EQ(*parsed, t);
  }
  // Mixed case, lower case, a trailing space and the upper-cased fallback text are all refused;
  // the error repeats the input unchanged.
  for (const char* bad : {"Socks5", "socks5", "HTTP ", "", "UNKNOWN"}) {
    auto r = ParseType(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), std::string("unknown type: ") + bad);
  }
}

TEST(Enumerations, DNSModeParsing) {
  EXPECT_EQ(Text(DNSMode::kMapping), "redir-host");
  EXPECT_EQ(Text(DNSMode::kHosts), "hosts");
  EXPECT_EQ(Text(static_cast<DNSMode>(9)), "unknown");
  // Unlike ParseType, this parser ignores case. "redir-host" is the name of kMapping in both
  // directions.
  EXPECT_EQ(ParseDNSMode("Fake-IP"), DNSMode::kFakeIP);
  EXPECT_EQ(ParseDNSMode("REDIR-HOST"), DNSMode::kMapping);
  EXPECT_EQ(ParseDNSMode("normal"), DNSMode::kNormal);
  // "hosts" is a text form but not an accepted mode.
  for (const char* bad : {"hosts", "unknown", "", "fakeip"}) {
    auto r = ParseDNSMode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid mode");
    // The error can be recognised by identity, so callers need not compare its text.
    EXPECT_TRUE(Is(r.error(), kErrInvalidMode));
  }
}

TEST(Chain, LastAndString) {
  EXPECT_EQ(Chain{}.Last(), "");
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ(Chain{"DIRECT"}.String(), "DIRECT");
  // The first element is the one Last returns, and String puts the final element in front of it in
  // brackets. The middle entry "Auto" does not appear.
  Chain c{"node-a", "Auto", "Proxies"};
  EXPECT_EQ(c.Last(), "node-a");
  EXPECT_EQ(c.String(), "Proxies[node-a]");
}

TEST(Metadata, AddressRenderings) {
  struct Case {
    const char* host;
    const char* dst;  // nullptr: absent
    uint16_t port;
    const char* remote;
    const char* str;
  };
  // A non-empty host takes precedence over the address in both renderings. An absent address
  // prints as "<nil>", and the port is still attached in RemoteAddress.
  const Case cases[] = {
      {"example.com", nullptr, 443, "example.com:443", "example.com"},
      {"example.com", "1.2.3.4", 80, "example.com:80", "example.com"},  // host wins
      {"", "1.2.3.4", 80, "1.2.3.4:80", "1.2.3.4"},
      {"", "2001:db8::1", 443, "[2001:db8::1]:443", "2001:db8::1"},
      {"", "fe80::1%eth0", 53, "[fe80::1%eth0]:53", "fe80::1%eth0"},
      {"", nullptr, 8080, "<nil>:8080", "<nil>"},
      {"::1", nullptr, 1, "[::1]:1", "::1"},  // a host text with colons is bracketed too
  };
  for (const auto& c : cases) {
    Metadata m;
    m.Host = c.host;
    if (c.dst) m.DstIP = ip(c.dst);
    m.DstPort = c.port;
    EXPECT_EQ(m.RemoteAddress(), c.remote);
    EXPECT_EQ(m.String(), c.str);
    EXPECT_EQ(Sprintf("%s", m), c.str);
    // A host or an address is enough for Valid, while Resolved looks at the address alone.
    EXPECT_EQ(m.Valid(), c.host[0] != '\0' || c.dst != nullptr);
    EXPECT_EQ(m.Resolved(), c.dst != nullptr);
  }

  Metadata m;
  // An absent source reads "invalid IP", unlike the "<nil>" of an absent destination.
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  EXPECT_FALSE(m.SourceValid());
  m.SrcIP = ip("::1");
  EXPECT_FALSE(m.SourceValid());  // no port
  m.SrcPort = 5000;
  EXPECT_TRUE(m.SourceValid());
  EXPECT_EQ(m.SourceAddress(), "[::1]:5000");
  // The port is still 5000 here, so this shows that the address is required as well.
  m.SrcIP = IpAddr();
  EXPECT_FALSE(m.SourceValid());
}

TEST(Metadata, SourceDetail) {
  Metadata m;
  m.SrcIP = ip("192.168.1.2");
  m.SrcPort = 5555;
  // With no process name and a default uid the parentheses are left out altogether. The next steps
  // add one part at a time, then remove the process so that uid stands alone without a leading
  // comma.
  EXPECT_EQ(m.SourceDetail(), "192.168.1.2:5555");
  m.Process = "curl";
  EXPECT_EQ(m.SourceDetail(), "192.168.1.2:5555(curl)");
  m.Uid = 1000;
  EXPECT_EQ(m.SourceDetail(), "192.168.1.2:5555(curl, uid=1000)");
  m.Process.clear();
  EXPECT_EQ(m.SourceDetail(), "192.168.1.2:5555(uid=1000)");
  // The inner type replaces the whole detail, although address, port and uid are still set.
  m.Type = Type::kINNER;
  EXPECT_EQ(m.SourceDetail(), "korvel");
  Metadata inner;
  inner.Type = Type::kINNER;
  EXPECT_EQ(inner.SourceDetail(), "korvel");
}

TEST(Metadata, AddrPortsTypeAndHosts) {
  Metadata m;
  m.SrcIP = ip("::ffff:10.0.0.1");
  m.SrcPort = 1;
  m.DstIP = ip("::ffff:1.2.3.4");
  m.DstPort = 443;
  // The AddrPort getters reduce an IPv4-mapped address to plain IPv4, while the record itself
  // keeps the mapped form, as the AddrType check shows.
  EXPECT_EQ(m.SourceAddrPort().String(), "10.0.0.1:1");
  EXPECT_EQ(m.AddrPort().String(), "1.2.3.4:443");
  EXPECT_EQ(m.AddrType(), AddrType::kIPv6);  // the stored form is IPv6
  EXPECT_FALSE(m.UDPAddr());                 // TCP
  m.NetWork = NetWork::kUDP;
  // UDPAddr needs both the UDP network and a destination address; the check after DstIP is cleared
  // covers the second condition.
  ASSERT_TRUE(m.UDPAddr());
  EXPECT_EQ(m.UDPAddr()->Port, 443);

  m.DstIP = ip("fe80::1%eth0");
  EXPECT_EQ(m.AddrPort().String(), "[fe80::1%eth0]:443");  // zone kept
  m.DstIP = ip("8.8.8.8");
  EXPECT_EQ(m.AddrType(), AddrType::kIPv4);
  m.Host = "dns.google";
  // A host name decides the type even though DstIP still holds an IPv4 address.
  EXPECT_EQ(m.AddrType(), AddrType::kDomainName);
  m.Host.clear();
  m.DstIP = IpAddr();
  // With neither host nor address the type is still the domain name, so this result does not prove
  // that a host is present.
  EXPECT_EQ(m.AddrType(), AddrType::kDomainName);
  EXPECT_FALSE(m.UDPAddr());
  EXPECT_FALSE(m.AddrPort().IsValid());

  m.Host = "a.example";
  EXPECT_EQ(m.RuleHost(), "a.example");
  m.SniffHost = "b.example";
  // The sniffed name takes precedence over Host when both are set.
  EXPECT_EQ(m.RuleHost(), "b.example");
}

TEST(Metadata, PureCopiesOnlyResolvedMappedRecords) {
  struct Case {
    DNSMode mode;
    bool dst;
    bool copied;
  };
  // A copy needs a mapping or hosts mode together with a destination address. Dropping the host of
  // an unresolved record would leave it without any destination.
  const Case cases[] = {
      {DNSMode::kMapping, true, true},   {DNSMode::kHosts, true, true},
      {DNSMode::kMapping, false, false}, {DNSMode::kFakeIP, true, false},
      {DNSMode::kNormal, true, false},
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<Metadata>();
    m->Host = "example.com";
    m->DNSMode = c.mode;
    if (c.dst) m->DstIP = ip("1.2.3.4");
    auto p = Metadata::Pure(m);
    // Compares the pointers: where no copy is due, the very same shared object comes back.
    EXPECT_EQ(p != m, c.copied) << Text(c.mode);
    if (c.copied) {
      EXPECT_EQ(p->Host, "");
      EXPECT_EQ(m->Host, "example.com");  // the original is untouched
      EXPECT_EQ(p->DstIP, m->DstIP);
    }
  }
  // A null record passes through as null.
  EXPECT_EQ(Metadata::Pure(nullptr), nullptr);
}

TEST(Metadata, CloneAndSwap) {
  auto m = std::make_shared<Metadata>();
  m->SrcIP = ip("10.0.0.1");
  m->DstIP = ip("1.1.1.1");
  m->SrcPort = 1234;
  m->DstPort = 53;
  m->SrcIPASN = "64500 Example";
  m->DstGeoIP = std::vector<std::string>{"AU"};
  m->Host = "one.one";
  auto c = m->Clone();
  ASSERT_NE(c, m);
  // Addresses, ports, ASN texts and country lists change sides together, and absence moves along:
  // the unset source list becomes an unset destination list. Host belongs to neither side and
  // stays.
  c->SwapSrcDst();
  EXPECT_EQ(c->SrcIP.String(), "1.1.1.1");
  EXPECT_EQ(c->DstIP.String(), "10.0.0.1");
  EXPECT_EQ(c->SrcPort, 53);
  EXPECT_EQ(c->DstPort, 1234);
  EXPECT_EQ(c->DstIPASN, "64500 Example");
  EXPECT_EQ(c->SrcIPASN, "");
  EXPECT_EQ(c->SrcGeoIP, (std::vector<std::string>{"AU"}));
  EXPECT_FALSE(c->DstGeoIP);
  EXPECT_EQ(c->Host, "one.one");
  // The original is unchanged.
  EXPECT_EQ(m->SrcIP.String(), "10.0.0.1");
  EXPECT_TRUE(m->DstGeoIP);
}

TEST(Metadata, SetRemoteAddress) {
  struct Case {
    const char* in;
    const char* host;
    const char* dst;  // "" = absent
    uint16_t port;
  };
  // Host and DstIP exclude each other after a successful call: a literal address fills DstIP and
  // empties Host, a name does the reverse.
  const Case cases[] = {
      {"example.com:443", "example.com", "", 443},
      {"1.2.3.4:80", "", "1.2.3.4", 80},
      {"[2001:db8::1]:8443", "", "2001:db8::1", 8443},
      {"[::ffff:1.2.3.4]:80", "", "1.2.3.4", 80},  // reduced
      {"[fe80::1%eth0]:53", "", "fe80::1%eth0", 53},
      {"example.com:99999", "example.com", "", 0},  // bad port: 0, no error
      {"example.com:http", "example.com", "", 0},
      {"example.com:", "example.com", "", 0},
  };
  for (const auto& c : cases) {
    Metadata m;
    // Stale values in all three fields make a setter that forgets to clear one of them fail the
    // row.
    m.Host = "old.example";
    m.DstIP = ip("9.9.9.9");
    m.DstPort = 1;
    ASSERT_TRUE(m.SetRemoteAddress(c.in)) << c.in;
    EXPECT_EQ(m.Host, c.host) << c.in;
    EXPECT_EQ(m.DstIP.IsValid() ? m.DstIP.String() : "", c.dst) << c.in;
    EXPECT_EQ(m.DstPort, c.port) << c.in;
  }

  // A split failure is returned and changes nothing.
  for (const char* bad : {"example.com", "::1:80", "[::1"}) {
    Metadata m;
    m.Host = "keep.example";
    m.DstIP = ip("9.9.9.9");
    m.DstPort = 7;
    auto r = m.SetRemoteAddress(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(m.Host, "keep.example");
    EXPECT_EQ(m.DstIP.String(), "9.9.9.9");
    EXPECT_EQ(m.DstPort, 7);
  }
  Metadata m;
  EXPECT_EQ(m.SetRemoteAddress("example.com").error().Text(),
            "address example.com: missing port in address");
}

// An address object with each optional capability switched on or off.
struct FakeAddr : NetAddr {
  std::string text;
  // Not owned; the tests keep the pointed-to object alive on their stack.
  const NetAddr* raw = nullptr;
  // The type needs its namespace because the member function AddrPort hides the plain name inside
  // this struct.
  std::optional<korvel::AddrPort> ap;
  std::optional<std::string> host;
  std::string String() const override { return text; }
  const NetAddr* RawAddr() const override { return raw; }
  std::optional<korvel::AddrPort> AddrPort() const override { return ap; }
  std::optional<std::string> AddrString() const override { return host; }
};

TEST(Metadata, SetRemoteAddrFromAddressObjects) {
  {
    Metadata m;
    // The cast selects the address-object form, since SetRemoteAddr also takes an AddrPort. A null
    // object counts as success and leaves the record empty.
    EXPECT_TRUE(m.SetRemoteAddr(static_cast<const NetAddr*>(nullptr)));
    EXPECT_FALSE(m.Valid());
  }
  {
    // The raw address wins when it sets successfully.
    FakeAddr raw;
    raw.text = "raw.example:1";
    FakeAddr outer;
    outer.raw = &raw;
    outer.text = "outer.example:2";
    Metadata m;
    ASSERT_TRUE(m.SetRemoteAddr(&outer));
    EXPECT_EQ(m.RemoteAddress(), "raw.example:1");
    // A raw address that cannot be set falls back to the outer object.
    raw.text = "no-port";
    // The record still holds raw.example:1 from the first call, so this also shows that the
    // fallback overwrites an earlier destination.
    ASSERT_TRUE(m.SetRemoteAddr(&outer));
    EXPECT_EQ(m.RemoteAddress(), "outer.example:2");
  }
  {
    // Raw addresses that wrap each other in a cycle end in the text form.
    FakeAddr x, y;
    // Following raw addresses without a limit would never end here. Which of the two texts wins is
    // left open.
    x.raw = &y;
    y.raw = &x;
    x.text = "x.example:1";
    y.text = "y.example:2";
    Metadata m;
    ASSERT_TRUE(m.SetRemoteAddr(&x));
    EXPECT_TRUE(m.Host == "x.example" || m.Host == "y.example") << m.Host;
  }
  {
    FakeAddr a;
    // A valid address with a non-zero port is used ahead of the text, and its mapped form is
    // reduced to IPv4.
    a.ap = korvel::AddrPort{ip("::ffff:5.6.7.8"), 99};
    a.text = "ignored:1";
    Metadata m;
    ASSERT_TRUE(m.SetRemoteAddr(&a));
    EXPECT_EQ(m.DstIP.String(), "5.6.7.8");
    EXPECT_EQ(m.DstPort, 99);
  }
  {
    // No address but a host string.
    FakeAddr a;
    // The port still comes from the AddrPort, although its address is absent; the host string
    // fills the gap.
    a.ap = korvel::AddrPort{IpAddr(), 443};
    a.host = "name.example";
    Metadata m;
    ASSERT_TRUE(m.SetRemoteAddr(&a));
    EXPECT_EQ(m.RemoteAddress(), "name.example:443");
  }
  {
    // Port 0 falls through to the text form.
    FakeAddr a;
    a.ap = korvel::AddrPort{ip("1.1.1.1"), 0};
    a.text = "text.example:8080";
    Metadata m;
    ASSERT_TRUE(m.SetRemoteAddr(&a));
    EXPECT_EQ(m.RemoteAddress(), "text.example:8080");
    // The port is still 0, so the text is the last source left and its failure is returned.
    a.text = "broken";
    EXPECT_FALSE(m.SetRemoteAddr(&a));
  }
  {
    Metadata m;
    ASSERT_TRUE(m.SetRemoteAddr(korvel::AddrPort{ip("2001:db8::2"), 853}));
    EXPECT_EQ(m.RemoteAddress(), "[2001:db8::2]:853");
    // A default AddrPort has no valid address, and unlike a null object it is an error.
    EXPECT_FALSE(m.SetRemoteAddr(korvel::AddrPort{}));
  }
}

}  // namespace
}  // namespace korvel::constant
