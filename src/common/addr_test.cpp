/*
 * Checks the address types, host:port splitting and joining, and their printed forms through fixed
 * tables of input and expected output. Table rows with a null expectation mark input that must be
 * refused, and the loops handle those rows first, before a result is dereferenced. The tests share
 * no state, so they can run in any order. Two tests aim at the reference-counted IPv6 zone instead
 * of text: one runs copies, moves and self-assignment on a single thread, the other copies one
 * address from several threads at once.
 */
#include "common/addr.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <unordered_set>

namespace korvel {
namespace {

// One row of the IpAddr and AddrPort parse tables. out is the canonical text, so it may differ
// from in: "2001:DB8::1" is expected back as "2001:db8::1".
struct RoundTrip {
  const char* in;
  const char* out;  // nullptr: refused
};

TEST(IpAddr, ParseAndPrint) {
  const RoundTrip cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // Longest zero run wins; the first of equal runs; a single zero group is not compressed.
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6:0:8"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%25", "fe80::1%25"},
      {"", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.256", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"1..3.4", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {"1.2.3.-4", nullptr},
      {"fe80::1%", nullptr},
      {"%eth0", nullptr},
      {":", nullptr},
      {":::", nullptr},
      {"1:::2", nullptr},
      {"1::2::3", nullptr},
      {":1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4::5:6:7:8", nullptr},  // "::" standing for no group
      {"12345::", nullptr},
      {"g::1", nullptr},
      {"1:2:3:4:5:6:1.2.3.4:5", nullptr},
      {"1:2:3:4:5:1.2.3.4", nullptr},
      {"::ffff:1.2.3", nullptr},
      {"[::1]", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IpAddr::Parse(c.in);
    if (!c.out) {
      // The streamed message runs only when the check fails, which is when ip holds a value, so
      // the dereference is valid there.
      EXPECT_FALSE(ip) << c.in << " parsed as " << ip->String();
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference ip and must not run on an
    // empty optional.
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->String(), c.out) << c.in;
    // The printed form parses back to the same address.
    EXPECT_EQ(IpAddr::Parse(ip->String()), ip) << c.in;
  }
  EXPECT_EQ(IpAddr().String(), "invalid IP");
}

TEST(IpAddr, KindsUnmapAndBytes) {
  auto v4 = *IpAddr::Parse("10.1.2.3");
  auto mapped = *IpAddr::Parse("::ffff:10.1.2.3");
  auto zoned = *IpAddr::Parse("fe80::1%eth0");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  // Both hold the same 16 bytes, as the As16() check below shows; only the kind tells them apart,
  // so equality has to compare it.
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(zoned.Unmap(), zoned);
  EXPECT_EQ(zoned.Unmap().Zone(), "eth0");
  EXPECT_EQ(IpAddr().Unmap(), IpAddr());

  EXPECT_EQ(v4.BitLen(), 32);
  EXPECT_EQ(mapped.BitLen(), 128);
  EXPECT_EQ(IpAddr().BitLen(), 0);
  EXPECT_EQ(v4.Bytes().size(), 4u);
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  EXPECT_TRUE(IpAddr().Bytes().empty());
  EXPECT_EQ(v4.As4(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_EQ(v4.As16(), mapped.As16());
  EXPECT_EQ(v4.V4Uint(), 0x0a010203u);
  EXPECT_EQ(IpAddr::FromV4Uint(0x0a010203u), v4);

  const uint8_t four[] = {192, 168, 0, 1};
  EXPECT_EQ(IpAddr::FromBytes(four).String(), "192.168.0.1");
  auto sixteen = mapped.As16();
  EXPECT_TRUE(IpAddr::FromBytes(sixteen).Is4In6());
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(IpAddr::FromBytes(five).IsValid());

  // Zones are part of identity.
  EXPECT_NE(zoned, *IpAddr::Parse("fe80::1"));
  EXPECT_EQ(zoned, *IpAddr::Parse("fe80::1%eth0"));
  EXPECT_EQ(zoned.WithZone("").String(), "fe80::1");
  EXPECT_EQ(zoned.WithZone("eth1").String(), "fe80::1%eth1");
  EXPECT_EQ(zoned.String(), "fe80::1%eth0");  // the original keeps its zone
  // An IPv4 address takes no zone. Since equality includes the zone, this would fail if WithZone()
  // had attached one.
  EXPECT_EQ(v4.WithZone("eth0"), v4);
}

// The inner block destroys its four addresses, so afterwards the vector holds the only references
// to the zone text. One release too many would leave the copies reading freed memory.
TEST(IpAddr, ZonedCopiesShareAndOutliveTheOriginal) {
  std::vector<IpAddr> copies;
  {
    IpAddr a = *IpAddr::Parse("fe80::1%wlan0");
    IpAddr b = a;  // copy
    IpAddr c;
    c = b;  // copy-assign
    // The move nulls the zone pointer in c but leaves its bytes and kind, so c is a zoneless
    // fe80::1 until the next line assigns to it.
    IpAddr d = std::move(c);
    c = d;  // assign into a moved-from object
    // The references make source and target the same object without writing a = a, which compilers
    // may warn about.
    IpAddr& aliasA = a;
    IpAddr& aliasB = b;
    // Copy assignment retains the source's zone before releasing the old one. With the two being
    // the same zone, the count goes up and back down and does not reach zero in between.
    a = aliasA;  // self-assign
    // Move assignment returns early on itself. Without that check it would null its own zone
    // pointer and then release the text, losing the zone.
    b = std::move(aliasB);
    copies = {a, b, c, d};
  }
  for (const auto& ip : copies) {
    EXPECT_EQ(ip.String(), "fe80::1%wlan0");
    EXPECT_EQ(ip, copies[0]);
    EXPECT_EQ(std::hash<IpAddr>{}(ip), std::hash<IpAddr>{}(copies[0]));
  }
  // Separately parsed equal zones compare and hash equal.
  auto other = *IpAddr::Parse("fe80::1%wlan0");
  // This zone was allocated by another parse, so the pointers differ and equality is decided by
  // comparing the text.
  EXPECT_EQ(other, copies[0]);
  EXPECT_EQ(other <=> copies[0], std::strong_ordering::equal);
  // Equal addresses must hash equally for unordered containers to work, so the hash may depend on
  // the zone's text but not on its pointer.
  EXPECT_EQ(std::hash<IpAddr>{}(other), std::hash<IpAddr>{}(copies[0]));
  // Overwriting a zoned address with a plain one drops the zone.
  copies[0] = *IpAddr::Parse("::1");
  EXPECT_EQ(copies[0].Zone(), "");
  EXPECT_EQ(copies[1].Zone(), "wlan0");
  // Unmapping yields an IPv4 address, and the zone is dropped with the IPv6 form.
  EXPECT_EQ(IpAddr::Parse("::ffff:1.2.3.4%eth0")->Unmap().String(), "1.2.3.4");
}

TEST(IpAddr, Classification) {
  // Rows are filled by position, so the flag order here must match the table.
  struct Case {
    const char* ip;
    bool loopback, unspecified, priv, linkLocal, multicast, global;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false, false},
      {"::1", true, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false},
      {"0.0.0.0", false, true, false, false, false, false},
      {"::", false, true, false, false, false, false},
      {"10.0.0.1", false, false, true, false, false, true},
      {"172.16.0.1", false, false, true, false, false, true},
      {"172.32.0.1", false, false, false, false, false, true},
      {"192.168.1.1", false, false, true, false, false, true},
      {"fd00::1", false, false, true, false, false, true},
      {"169.254.1.1", false, false, false, true, false, false},
      {"fe80::1%eth0", false, false, false, true, false, false},
      {"224.0.0.1", false, false, false, false, true, false},
      {"ff02::1", false, false, false, false, true, false},
      {"8.8.8.8", false, false, false, false, false, true},
      {"255.255.255.255", false, false, false, false, false, false},
      {"2001:db8::1", false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    auto ip = *IpAddr::Parse(c.ip);
    EXPECT_EQ(ip.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip.IsUnspecified(), c.unspecified) << c.ip;
    EXPECT_EQ(ip.IsPrivate(), c.priv) << c.ip;
    EXPECT_EQ(ip.IsLinkLocalUnicast(), c.linkLocal) << c.ip;
    EXPECT_EQ(ip.IsMulticast(), c.multicast) << c.ip;
    EXPECT_EQ(ip.IsGlobalUnicast(), c.global) << c.ip;
  }
  IpAddr none;
  EXPECT_FALSE(none.IsLoopback() || none.IsUnspecified() || none.IsPrivate() ||
               none.IsMulticast() || none.IsGlobalUnicast());
}

// Eight threads copy and drop the same zoned address, so its one reference count is raised and
// lowered concurrently.
TEST(IpAddr, ZonedCopiesAcrossThreads) {
  const IpAddr shared = *IpAddr::Parse("fe80::1%eth0");
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<size_t> bad(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::vector<IpAddr> held;
      for (int i = 0; i < 5000; ++i) {
        held.push_back(shared);
        // Keeps the last 16 copies. Erasing the front move-assigns the rest down one place, which
        // releases one zone reference per round once the vector is full.
        if (held.size() > 16) held.erase(held.begin());
        if (held.back().Zone() != "eth0") ++bad[t];
      }
    });
  for (auto& th : threads) th.join();
  for (size_t b : bad) EXPECT_EQ(b, 0u);
  EXPECT_EQ(shared.String(), "fe80::1%eth0");
}

TEST(IpAddr, NextPrevAndOrdering) {
  EXPECT_EQ(IpAddr::Parse("1.2.3.255")->Next().String(), "1.2.4.0");
  EXPECT_EQ(IpAddr::Parse("1.2.4.0")->Prev().String(), "1.2.3.255");
  // IPv4 is stored as ::ffff:a.b.c.d, so a plain 16-byte increment would carry into the ffff part.
  // The result must be absent instead of wrapping or changing family.
  EXPECT_FALSE(IpAddr::Parse("255.255.255.255")->Next().IsValid());
  EXPECT_FALSE(IpAddr::Parse("0.0.0.0")->Prev().IsValid());
  // The carry has to cross a group boundary: the last group goes from ffff to 0 and the one before
  // it becomes 1.
  EXPECT_EQ(IpAddr::Parse("::ffff")->Next().String(), "::1:0");
  EXPECT_FALSE(IpAddr::Parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")->Next().IsValid());

  // Absent < IPv4 < IPv6, then numerically, then by zone.
  std::vector<IpAddr> sorted = {IpAddr(),
                                *IpAddr::Parse("1.2.3.4"),
                                *IpAddr::Parse("10.0.0.1"),
                                *IpAddr::Parse("::1"),
                                *IpAddr::Parse("::ffff:1.2.3.4"),
                                *IpAddr::Parse("fe80::1"),
                                *IpAddr::Parse("fe80::1%a"),
                                *IpAddr::Parse("fe80::1%b")};
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << sorted[i].String() << " " << sorted[i + 1].String();
    EXPECT_FALSE(sorted[i + 1] < sorted[i]);
  }
  // Inserted in reverse, so the ascending result can only come from the comparison operator.
  std::set<IpAddr> ordered(sorted.rbegin(), sorted.rend());
  EXPECT_EQ(std::vector<IpAddr>(ordered.begin(), ordered.end()), sorted);
  std::unordered_set<IpAddr> hashed(sorted.begin(), sorted.end());
  hashed.insert(*IpAddr::Parse("1.2.3.4"));
  EXPECT_EQ(hashed.size(), sorted.size());
}

// Stricter than SplitHostPort: an empty port, an empty host and a host name are refused here, and
// the port must fit 16 bits, so 65535 passes and 65536 does not.
TEST(AddrPort, ParseAndPrint) {
  const RoundTrip cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"[::1]:443", "[::1]:443"},
      {"[fe80::1%eth0]:53", "[fe80::1%eth0]:53"},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:+1", nullptr},
      {"1.2.3.4", nullptr},
      {":80", nullptr},
      {"::1:80", nullptr},        // IPv6 needs brackets
      {"[1.2.3.4]:80", nullptr},  // brackets only for IPv6
      {"[::1:80", nullptr},
      {"example.com:80", nullptr},
  };
  for (const auto& c : cases) {
    auto ap = AddrPort::Parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(ap) << c.in;
      continue;
    }
    ASSERT_TRUE(ap) << c.in;
    EXPECT_EQ(ap->String(), c.out);
  }
  EXPECT_EQ(AddrPort{}.String(), "invalid AddrPort");
}

TEST(Prefix, ParseContainsMask) {
  auto p = *Prefix::Parse("10.1.2.3/8");
  EXPECT_EQ(p.String(), "10.1.2.3/8");
  EXPECT_EQ(p.Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p.Contains(*IpAddr::Parse("10.255.0.1")));
  EXPECT_FALSE(p.Contains(*IpAddr::Parse("11.0.0.1")));
  // The mapped form is another family; callers unmap first.
  EXPECT_FALSE(p.Contains(*IpAddr::Parse("::ffff:10.0.0.1")));
  EXPECT_TRUE(p.Contains(IpAddr::Parse("::ffff:10.0.0.1")->Unmap()));

  // Bit 33 is the top bit of the third group. 7fff has it clear, like the prefix, and is inside;
  // 8000 has it set and is outside. Masking ffff to that one bit leaves 8000.
  auto v6 = *Prefix::Parse("2001:db8::/33");
  EXPECT_TRUE(v6.Contains(*IpAddr::Parse("2001:db8:7fff::1")));
  EXPECT_FALSE(v6.Contains(*IpAddr::Parse("2001:db8:8000::1")));
  EXPECT_FALSE(v6.Contains(*IpAddr::Parse("2001:db8::1%eth0")));
  EXPECT_FALSE(v6.Contains(IpAddr()));
  EXPECT_EQ(Prefix::Parse("2001:db8:ffff::1/33")->Masked().String(), "2001:db8:8000::/33");

  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(*IpAddr::Parse("1.2.3.4")));
  EXPECT_TRUE(Prefix::Parse("1.2.3.4/32")->IsSingleIP());
  // With zero bits kept, the whole address is cleared but the family stays IPv4.
  EXPECT_EQ(Prefix::Parse("1.2.3.4/0")->Masked().String(), "0.0.0.0/0");
  EXPECT_TRUE(Prefix::Parse("::/128")->Contains(*IpAddr::Parse("::")));

  for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/08", "10.0.0.0/-1",
                          "10.0.0.0/+8", "::/129", "fe80::%eth0/64", "/8", "x/8"}) {
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
  }
  EXPECT_EQ(Prefix{}.String(), "invalid Prefix");
  // A default Prefix has Bits -1 and an absent address, so it is invalid and contains nothing.
  EXPECT_FALSE(Prefix{}.Contains(*IpAddr::Parse("1.2.3.4")));
}

TEST(HostPort, SplitMatchesUsualErrorTexts) {
  // Success rows fill host and port and leave err null; failure rows do the opposite and name in
  // cause the constant the error must wrap.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
    const Error* cause;
  };
  // Splitting does not validate the parts, so port 99999 passes. After a bracketed host the ']'
  // must be followed directly by ':', which is why "[a]b]:80" reports a missing port and not a
  // stray bracket.
  const Case cases[] = {
      {"example.com:80", "example.com", "80", nullptr, nullptr},
      {"1.2.3.4:80", "1.2.3.4", "80", nullptr, nullptr},
      {"[::1]:443", "::1", "443", nullptr, nullptr},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", nullptr, nullptr},
      {"host:", "host", "", nullptr, nullptr},
      {":80", "", "80", nullptr, nullptr},
      {"[]:80", "", "80", nullptr, nullptr},
      {"host:99999", "host", "99999", nullptr, nullptr},
      {"example.com", nullptr, nullptr, "address example.com: missing port in address",
       &kErrMissingPort},
      {"", nullptr, nullptr, "missing port in address", &kErrMissingPort},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address",
       &kErrTooManyColons},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address", &kErrMissingPort},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address",
       &kErrMissingPort},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address",
       &kErrTooManyColons},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address", &kErrMissingBracket},
      {"a[b]:80", nullptr, nullptr, "address a[b]:80: unexpected '[' in address",
       &kErrUnexpectedOpenBracket},
      {"[a]b]:80", nullptr, nullptr, "address [a]b]:80: missing port in address", &kErrMissingPort},
      {"ab]:80", nullptr, nullptr, "address ab]:80: unexpected ']' in address",
       &kErrUnexpectedCloseBracket},
      {"[a[b]:80", nullptr, nullptr, "address [a[b]:80: unexpected '[' in address",
       &kErrUnexpectedOpenBracket},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
      // The text check alone would pass for an unrelated error with the same wording; Is()
      // confirms that callers can test for the cause.
      EXPECT_TRUE(Is(r.error(), *c.cause)) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
}

// A colon in the host is what triggers brackets, so an empty host gives plain ":0". The uint16_t
// arguments select the overload that writes the port in decimal.
TEST(HostPort, JoinBracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", uint16_t{53}), "[fe80::1%eth0]:53");
  EXPECT_EQ(JoinHostPort("", uint16_t{0}), ":0");
  // Joining and splitting are inverse.
  auto r = SplitHostPort(JoinHostPort("2001:db8::1", "443"));
  ASSERT_TRUE(r);
  // The brackets added by joining must be gone again after splitting.
  EXPECT_EQ(r->first, "2001:db8::1");
}

}  // namespace
}  // namespace korvel
