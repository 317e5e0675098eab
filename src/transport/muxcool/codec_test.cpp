/*
 * Checks the Mux.Cool codec against bytes written out by hand and against its own writers. The
 * reader tests build a server's stream as a string and feed it to a FrameReader, which rewrites
 * the buffer in place.
 */
#include "transport/muxcool/codec.hpp"

#include <gtest/gtest.h>

namespace korvel::transport::muxcool {
namespace {

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(MuxCool, NewFrameNamesTheTarget) {
  struct Case {
    Target t;
    std::string meta;  // after the id, status and option
  } cases[] = {
      {{false, "10.0.0.1", 443}, std::string("\x01\x01\xbb\x01\x0a\x00\x00\x01", 8)},
      {{true, "::1", 53}, std::string("\x02\x00\x35\x03", 4) + std::string(15, '\0') + "\x01"},
      {{false, "a.example", 80}, std::string("\x01\x00\x50\x02\x09", 5) + "a.example"},
  };
  // The IPv4 case has 4 + 8 = 12 bytes of metadata, so its frame starts with 00 0c. Literals
  // holding zero bytes need an explicit length, or the string would stop at the first one.
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendNew(out, 7, c.t, bytes("hi")));
    std::string meta = std::string("\x00\x07\x01\x01", 4) + c.meta;
    std::string want = std::string{char(meta.size() >> 8), char(meta.size())} + meta +
                       std::string("\x00\x02hi", 4);
    EXPECT_EQ(out, want) << c.t.Host;
  }
  std::string out;
  // 256 characters are one more than the length byte can express.
  EXPECT_FALSE(AppendNew(out, 1, {false, std::string(256, 'a'), 1}, {}));
}

TEST(MuxCool, ReaderTakesOurSessionsPayloadAtAnySplit) {
  std::string stream;
  AppendKeep(stream, 1, bytes("abc"));
  // Another session's payload, a keep-alive with padding, and a UDP keep carrying an address.
  AppendKeep(stream, 9, bytes("not ours"));
  stream += std::string("\x00\x04\x00\x00\x04\x01\x00\x03pad", 11);
  stream += std::string("\x00\x0c\x00\x01\x02\x01\x02\x00\x35\x01\x7f\x00\x00\x01\x00\x03xyz", 19);
  // Larger than one frame, so the payload must be joined across two Keep headers.
  std::string big(70000, 'b');
  AppendKeep(stream, 1, bytes(big));
  AppendEnd(stream, 1, false);
  AppendKeep(stream, 1, bytes("after the end"));
  // Cuts at every offset up to 64, where the small frames' headers lie, then in strides of 997 to
  // keep the run short.
  for (size_t cut = 0; cut <= stream.size(); cut += (cut < 64 ? 1 : 997)) {
    FrameReader r(1);
    std::string got;
    for (std::string part : {stream.substr(0, cut), stream.substr(cut)}) {
      auto n = r.Feed({reinterpret_cast<uint8_t*>(part.data()), part.size()});
      ASSERT_TRUE(n) << n.error().Text();
      got.append(part.data(), *n);
    }
    EXPECT_TRUE(r.Ended());
    EXPECT_FALSE(r.Failed());
    EXPECT_TRUE(got == "abcxyz" + big) << "cut at " << cut;
  }
}

TEST(MuxCool, EndWithErrorAndBadMetadata) {
  std::string end;
  AppendEnd(end, 1, true);
  FrameReader r(1);
  ASSERT_TRUE(r.Feed({reinterpret_cast<uint8_t*>(end.data()), end.size()}));
  EXPECT_TRUE(r.Failed());
  // In turn: a metadata length of 2, below the minimum of 4; a length of 0x0201 = 513, one above
  // the maximum; and status 9, which does not exist.
  for (std::string bad : {std::string("\x00\x02\x00\x01", 4), std::string("\x02\x01", 2),
                          std::string("\x00\x04\x00\x01\x09\x00", 6)}) {
    FrameReader b(1);
    EXPECT_FALSE(b.Feed({reinterpret_cast<uint8_t*>(bad.data()), bad.size()}));
  }
}

}  // namespace
}  // namespace korvel::transport::muxcool
