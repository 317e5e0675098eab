/*
 * Checks the handshake's two directions against fixed strings: the derived accept value and the
 * request head byte for byte, then a table of good and bad answers run through AnswerReader.
 */
#include "transport/websocket/handshake.hpp"

#include <gtest/gtest.h>

namespace korvel::transport::websocket {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(WebsocketHandshake, AcceptValueOfTheRfcExample) {
  EXPECT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The key is random, so only its length can be pinned: 16 bytes encode to 24 characters.
  EXPECT_EQ(NewKey().size(), 24u);
}

TEST(WebsocketHandshake, RequestHead) {
  ClientOptions o;
  o.Host = "a.example";
  o.Path = "/ws?x=1";
  // The lower-case "host" must replace o.Host regardless of case and must not appear a second time
  // among the copied headers.
  o.Headers = {{"User-Agent", "k"}, {"host", "b.example"}};
  std::string ws = RequestHead(o, "KEY");
  EXPECT_EQ(ws,
            "GET /ws?x=1 HTTP/1.1\r\nHost: b.example\r\nConnection: Upgrade\r\n"
            "Upgrade: websocket\r\nSec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n"
            "User-Agent: k\r\n\r\n");
  o.Headers.clear();
  o.Path.clear();
  EXPECT_EQ(
      RequestHead(o, ""),
      "GET / HTTP/1.1\r\nHost: a.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
}

TEST(WebsocketHandshake, AnswerChecks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // Mixed case in "WebSocket" and a Connection list with two tokens are both acceptable.
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, "
      "Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  struct Case {
    std::string key, answer;
    bool ok;
  } cases[] = {
      {key, good, true},
      {"", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n",
       true},
      {key, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false},
      {key,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: wrong=\r\n\r\n",
       false},
      {"", "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n\r\n", false},
      {"", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false},
      {"", "garbage\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    AnswerReader r(c.key);
    // The added "frames" plays the first stream bytes arriving together with the head; the count
    // returned must leave them out.
    auto n = r.Feed(bytes(c.answer + "frames"));
    EXPECT_EQ(bool(n), c.ok) << c.answer << (n ? "" : n.error().Text());
    if (n && c.ok) {
      EXPECT_EQ(*n, c.answer.size());
      EXPECT_TRUE(r.Done());
    }
  }
  // Byte by byte, the head ends exactly where it ends.
  AnswerReader r(key);
  std::string all = good + "x";
  size_t used = 0;
  // Done becomes true on the head's last newline, so the loop stops before the "x" is fed and used
  // equals the head's length.
  for (size_t i = 0; i < all.size() && !r.Done(); ++i) {
    auto n = r.Feed(bytes(all.substr(i, 1)));
    ASSERT_TRUE(n);
    used += *n;
  }
  EXPECT_EQ(used, good.size());
}

}  // namespace
}  // namespace korvel::transport::websocket
