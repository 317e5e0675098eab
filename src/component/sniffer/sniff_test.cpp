/*
 * Exercises the TLS and HTTP readers and the domain name check, mostly through tables that pair an
 * input with the expected name or error. TLS input is either a recorded client hello of 517 bytes
 * or a record built from HelloParts with one field spoiled. HTTP input is literal request text.
 * Where the exact error matters the tests use SameAs; where it may be wrapped in a longer message
 * they use Is.
 */
#include "component/sniffer/sniff.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "common/addr.hpp"
#include "component/sniffer/testdata.hpp"
#include "component/sniffer/hello_builder_testing.hpp"

namespace korvel::sniffer {
namespace {

Bytes curlHello() { return Bytes(testdata::kCurlClientHello); }

TEST(SniffTLS, ReadsTheServerNameOfARealClientHello) {
  auto host = SniffTLS(curlHello());
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_EQ(*host, "www.example.com");
}

TEST(SniffTLS, AsksForTheWholeRecordWhenItIsCut) {
  // From five bytes on the record length can be read, so the cuts run from the bare header to one
  // byte short of the whole.
  for (size_t cut : {5u, 6u, 100u, 516u}) {
    size_t need = 0;
    auto r = SniffTLS(curlHello().first(cut), &need);
    ASSERT_FALSE(r) << cut;
    EXPECT_TRUE(Is(r.error(), kErrNoClue)) << cut;
    EXPECT_EQ(need, 517u) << cut;
    EXPECT_EQ(r.error().Text(),
              "not enough information for making a decision, need at least length: 517");
  }
  size_t need = 0;
  // Four bytes do not reach the end of the length field, so need keeps its 0 and the error is the
  // plain kErrNoClue.
  auto r = SniffTLS(curlHello().first(4), &need);
  EXPECT_TRUE(!r && r.error().SameAs(kErrNoClue));
  EXPECT_EQ(need, 0u);
}

TEST(SniffTLS, TellsMalformedHellosApart) {
  struct Case {
    const char* name;
    testing::HelloParts parts;
    const Error& want;
  };
  // Starts from default parts and lets the case change what it needs, so each failure has a single
  // cause.
  auto with = [](auto fn) {
    testing::HelloParts p;
    fn(p);
    return p;
  };
  // The expected errors follow the order of checks in ReadClientHello. A 33-byte session id and a
  // body cut to 41 bytes, one below the minimum of 42, both give kErrNoClue; a missing server name
  // gives kErrNotTLS because the hello itself is well formed.
  const Case cases[] = {
      {"no server name", with([](auto& p) { p.Sni.reset(); }), kErrNotTLS},
      {"trailing dot", with([](auto& p) { p.Sni = "example.com."; }), kErrNotClientHello},
      {"empty name", with([](auto& p) { p.Sni = ""; }), kErrNotClientHello},
      {"odd cipher list", with([](auto& p) { p.Suites = {0x13, 0x01, 0x13}; }),
       kErrNotClientHello},
      {"extensions length off", with([](auto& p) { p.ExtensionsLengthDelta = 1; }),
       kErrNotClientHello},
      {"name list length off", with([](auto& p) { p.NameListDelta = -1; }), kErrNotClientHello},
      {"session id too long", with([](auto& p) { p.SessionIDLength = 33; }), kErrNoClue},
      {"server hello", with([](auto& p) { p.HandshakeType = 2; }), kErrNotClientHello},
      {"short body", with([](auto& p) { p.TruncateBody = 41; }), kErrNoClue},
  };
  for (const auto& c : cases) {
    auto rec = testing::BuildHelloRecord(c.parts);
    auto r = SniffTLS(Bytes(rec));
    ASSERT_FALSE(r) << c.name << ": " << *r;
    EXPECT_TRUE(r.error().SameAs(c.want)) << c.name << ": " << r.error().Text();
  }
  // The name comes from the first host_name entry, after other extensions and name types.
  auto p = with([](auto& p) {
    p.Sni = "Second.Example";
    p.ExtraNameFirst = true;
    p.ExtensionsBefore = 3;
  });
  auto rec = testing::BuildHelloRecord(p);
  auto r = SniffTLS(Bytes(rec));
  ASSERT_TRUE(r) << r.error().Text();
  // The TLS reader keeps the letter case of the name, whereas SniffHTTP lower-cases the host.
  EXPECT_EQ(*r, "Second.Example");
}

TEST(SniffTLS, RefusesOtherRecords) {
  using namespace std::literals;
  // The sv suffix keeps the zero bytes inside the literals. Converted from a plain C string, the
  // second input would end after three bytes and give kErrNoClue. It fails on its record type
  // 0x17, the third on major version 2.
  for (std::string_view s : {"GET / HTTP/1.1\r\n"sv, "\x17\x03\x03\x00\x10"sv, "\x16\x02\x00\x00\x10"sv}) {
    auto r = SniffTLS(AsBytes(s));
    EXPECT_TRUE(!r && r.error().SameAs(kErrNotTLS)) << s;
  }
}

TEST(SniffHTTP, ReadsTheHostHeader) {
  struct Case {
    std::string_view req;
    std::optional<std::string> host;  // nullopt: an error
    // Read only when host is nullopt; rows that expect a name leave it null.
    const Error* err;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: WWW.Example.COM:8080\r\nAccept: */*\r\n\r\n", "www.example.com",
       nullptr},
      {"post /x HTTP/1.1\r\nUser-Agent: a:b\r\nhost:api.example.org\r\n\r\n", "api.example.org",
       nullptr},
      {"CONNECT a.b:443 HTTP/1.1\r\nHOST:   a.b:443  \r\n\r\n", "a.b", nullptr},
      {"GET / HTTP/1.1\nHost: bare.example\n\n", "bare.example", nullptr},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1:80\r\n\r\n", std::nullopt, &kErrHostIsIP},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]\r\n\r\n", std::nullopt, &kErrHostIsIP},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", std::nullopt, &kErrHostIsIP},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt, &kErrNoClue},
      // A Host line in the body is not a header.
      {"POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nHost: body.example\r\n", std::nullopt,
       &kErrNoClue},
      {"GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n", std::nullopt, &kErrTooManyColons},
      {"BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt, &kErrNotHTTPMethod},
      {std::string_view(reinterpret_cast<const char*>(testdata::kCurlClientHello), 517),
       std::nullopt, &kErrNotHTTPMethod},
      // Shorter than "delete" and none of the methods before it.
      {"\x16\x03\x01\x02", std::nullopt, &kErrNoClue},
      // Too short to tell the first method apart.
      {"GE", std::nullopt, &kErrNoClue},
  };
  for (const auto& c : cases) {
    auto r = SniffHTTP(AsBytes(c.req));
    if (c.host) {
      ASSERT_TRUE(r) << c.req << ": " << r.error().Text();
      EXPECT_EQ(*r, *c.host) << c.req;
    } else {
      ASSERT_FALSE(r) << c.req << ": " << *r;
      // Is also accepts an error that wraps the expected one, which suits errors handed on from
      // the address splitter.
      EXPECT_TRUE(Is(r.error(), *c.err)) << c.req << ": " << r.error().Text();
    }
  }
}

TEST(IsDomainName, AcceptsHostNamesOnly) {
  // Accepted are a single label, a leading underscore, a label starting with a digit and one
  // trailing dot.
  for (auto s : {"example.com", "a", "xn--bcher-kva.example", "_dmarc.example.com", "a-b.c",
                 "1a.example", "example.com."}) {
    EXPECT_TRUE(IsDomainName(s)) << s;
  }
  // The last two probe the limits: a label of 64 bytes is one over the maximum, and 254 bytes
  // exceed the total of 253 before any label is examined. "." is empty once its dot is removed.
  for (const std::string& s : std::vector<std::string>{"", ".", "1.2.3.4", "a..b", "-a.com", "a-.com", "a b.com", "a/b",
                        "::1", std::string(64, 'a') + ".com", std::string(254, 'a')}) {
    EXPECT_FALSE(IsDomainName(s)) << s;
  }
}

}  // namespace
}  // namespace korvel::sniffer
