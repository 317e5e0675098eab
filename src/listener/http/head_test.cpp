/*
 * Pins down how the proxy's head-parsing helpers treat credentials, header tokens, hosts and
 * request targets, using fixed texts and no sockets. Encoded inputs are mostly built with
 * Base64Encode, so the login checks depend on the round-trip test holding too. Table-driven cases
 * stream the input into the failure message, which tells the rows apart.
 */
#include "listener/http/head.hpp"

#include <gtest/gtest.h>

namespace korvel::listener::http {
namespace {

TEST(HttpHead, BasicCredentials) {
  EXPECT_EQ(BasicCredential("Basic dXNlcjpwYXNz"), "dXNlcjpwYXNz");
  EXPECT_EQ(BasicCredential("bAsIc dXNlcjpwYXNz"), "dXNlcjpwYXNz");
  EXPECT_EQ(BasicCredential("Bearer abc"), "");
  EXPECT_EQ(BasicCredential("Basi"), "");

  auto ok = DecodeBasic(Base64Encode("user:pa:ss"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->User, "user");
  EXPECT_EQ(ok->Pass, "pa:ss");  // split at the first colon only
  auto emptyPass = DecodeBasic(Base64Encode("user:"));
  ASSERT_TRUE(emptyPass);
  EXPECT_EQ(emptyPass->Pass, "");

  // The first value decodes but holds no colon; the others are not valid base64: foreign
  // characters, a length that is not a multiple of four, padding in the middle, and padding alone.
  for (std::string bad : {Base64Encode("nocolon"), std::string("!!!!"), std::string("abc"),
                          std::string("dXNl=jpw"), std::string("====")}) {
    auto r = DecodeBasic(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Is(r.error(), kErrInvalidLogin));
  }
}

TEST(HttpHead, Base64RoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Since 7 leaves remainder 1 when divided by 3, the lengths 0, 7, 14 and so on cycle through
  // every remainder, covering both padding forms and none.
  for (size_t n = 0; n <= all.size(); n += 7) {
    auto s = all.substr(0, n);
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s) << n;
  }
}

TEST(HttpHead, Tokens) {
  EXPECT_TRUE(HasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(HasToken(" UPGRADE ", "upgrade"));
  EXPECT_FALSE(HasToken("upgraded", "upgrade"));
  EXPECT_FALSE(HasToken("", "upgrade"));
  EXPECT_TRUE(WantsKeepAlive(" Keep-Alive "));
  EXPECT_FALSE(WantsKeepAlive("close"));
  EXPECT_FALSE(WantsKeepAlive(""));
}

TEST(HttpHead, StripPort80) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"example.com:80", "example.com"}, {"example.com:8080", "example.com:8080"},
      {"example.com", "example.com"},    {"[::1]:80", "[::1]"},
      {"[::1]:443", "[::1]:443"},        {"1.2.3.4:80", "1.2.3.4"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripPort80(c.in), c.out) << c.in;
}

TEST(HttpHead, Targets) {
  struct Case {
    std::string in;
    // nullopt marks an input that must be rejected.
    std::optional<std::string> out;
  } cases[] = {
      {"example.com:443", "example.com:443"},
      {"example.com.:443", "example.com:443"},
      {"example.com", "example.com:80"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443"},
      {"1.2.3.4", "1.2.3.4:80"},
      {"example.com:", std::nullopt},
      {"example.com:99999", std::nullopt},
      {"example.com:0", std::nullopt},
      {"a:b:c", std::nullopt},
      {"[::1", std::nullopt},
      {":443", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.in);
    if (!c.out) {
      EXPECT_FALSE(t) << c.in;
      continue;
    }
    // ASSERT leaves the test here, so an empty result is not dereferenced below.
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->String(), *c.out) << c.in;
  }
}

TEST(HttpHead, AbsoluteURI) {
  // User info and fragment must be dropped, while the port and query stay.
  auto u = ParseAbsoluteURI("HTTP://user:pw@example.com:8080/a/b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "http");
  EXPECT_EQ(u->Authority, "example.com:8080");
  EXPECT_EQ(u->Path, "/a/b?x=1");
  auto bare = ParseAbsoluteURI("http://example.com");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Path, "/");
  auto query = ParseAbsoluteURI("http://example.com?q");
  ASSERT_TRUE(query);
  // A query directly after the host still needs a leading slash to be origin-form.
  EXPECT_EQ(query->Path, "/?q");
  EXPECT_FALSE(ParseAbsoluteURI("/index.html"));
  EXPECT_FALSE(ParseAbsoluteURI("http:///path"));
  EXPECT_FALSE(ParseAbsoluteURI("://x"));
}

}  // namespace
}  // namespace korvel::listener::http
