/*
 * Checks the frame writer and reader against each other: streams built with AppendFrame go through
 * a FrameReader in two pieces, and the payload, ping and close state that come out are compared.
 * Mask is also compared with a plain bytewise XOR, and some error cases patch or spell out header
 * bytes by hand.
 */
#include "transport/websocket/frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::transport::websocket {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string frame(uint8_t op, std::string_view payload, std::optional<uint32_t> key = {},
                  bool fin = true) {
  std::string out;
  AppendFrame(out, op, bytes(payload), key);
  // AppendFrame sets the final bit on every frame, so a fragment is made by clearing it
  // afterwards.
  if (!fin) out[0] = static_cast<char>(out[0] & 0x7f);
  return out;
}

// Feeds the stream in two pieces; returns the payload, or "error".
std::string feed(FrameReader& r, const std::string& stream, size_t cut) {
  std::string got;
  // Each piece is a copy, because Feed overwrites its input; only the reader carries state across
  // the cut.
  for (std::string part : {stream.substr(0, cut), stream.substr(cut)}) {
    auto n = r.Feed({reinterpret_cast<uint8_t*>(part.data()), part.size()});
    if (!n) return "error";
    got.append(part.data(), *n);
  }
  return got;
}

TEST(WebsocketFrame, MaskMatchesBytewiseAtEveryOffset) {
  std::string data(100, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const uint32_t key = 0x11223344;
  const uint8_t k[4] = {0x11, 0x22, 0x33, 0x44};
  for (size_t off = 0; off < 4; ++off) {
    // At offset 1, length 9 takes three single bytes to reach key phase and has six left, too few
    // for a word; 31 takes three bytes, three words and four bytes.
    for (size_t len : {0, 3, 8, 9, 31, 100}) {
      std::string a = data.substr(0, len);
      Mask(reinterpret_cast<uint8_t*>(a.data()), a.size(), key, off);
      for (size_t i = 0; i < len; ++i) {
        ASSERT_EQ(uint8_t(a[i]), uint8_t(data[i]) ^ k[(off + i) & 3]) << off << " " << len;
      }
    }
  }
}

TEST(WebsocketFrame, DataOfEverySizeClassDecodesAtAnySplit) {
  // 7-bit, 16-bit and 64-bit lengths, masked and not, fragmented with a ping in the middle.
  const std::string small(5, 'a'), mid(300, 'b'), big(70000, 'c');
  const std::string stream = frame(kBinary, small) + frame(kText, mid, 0xa1b2c3d4) +
                             frame(kBinary, big.substr(0, 1000), {}, false) + frame(kPing, "hi") +
                             frame(kContinuation, big.substr(1000), 0x01020304);
  const std::string want = small + mid + big;
  // The frames start at 0, 7, 315, 1319 and 1323, so 7 falls on a boundary, 318 and 1320 inside a
  // header, and 1330 halfway through the last frame's 14-byte header.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{9}, size_t{318},
                     size_t{1320}, size_t{1330}, stream.size() - 1, stream.size()}) {
    FrameReader r;
    EXPECT_EQ(feed(r, stream, cut), want) << "cut at " << cut;
    auto ping = r.TakePing();
    ASSERT_TRUE(ping);
    EXPECT_EQ(*ping, "hi");
    EXPECT_FALSE(r.TakePing());
    EXPECT_FALSE(r.Closed());
  }
}

TEST(WebsocketFrame, CloseEndsTheStream) {
  // The bytes 03 e9 are 1001, high byte first. The cut at 3 falls after one payload byte of the
  // first frame.
  const std::string stream = frame(kBinary, "last") + frame(kClose, std::string("\x03\xe9", 2)) +
                             frame(kBinary, "ignored");
  FrameReader r;
  EXPECT_EQ(feed(r, stream, 3), "last");
  EXPECT_TRUE(r.Closed());
  EXPECT_EQ(r.CloseCode(), 1001);
}

TEST(WebsocketFrame, ProtocolViolationsFail) {
  std::string rsv = frame(kBinary, "x");
  rsv[0] = static_cast<char>(rsv[0] | 0x40);
  // 0x7f announces an eight-byte length, here 2^63. The size is passed because the literal holds
  // zero bytes, the first of which would otherwise end the string.
  std::string huge("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10);
  const std::string cases[] = {
      rsv,
      frame(0x3, "x"),                                       // reserved opcode
      frame(kContinuation, "x"),                             // continuation without a message
      frame(kBinary, "x", {}, false) + frame(kBinary, "y"),  // new message inside one
      frame(kPing, "x", {}, false),                          // fragmented control frame
      frame(kPing, std::string(126, 'p')),                   // long control frame
      huge,                                                  // length beyond 2^63
  };
  for (const auto& c : cases) {
    FrameReader r;
    EXPECT_EQ(feed(r, c, c.size()), "error") << testing::PrintToString(c.substr(0, 12));
  }
}

}  // namespace
}  // namespace korvel::transport::websocket
