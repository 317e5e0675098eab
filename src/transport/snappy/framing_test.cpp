/*
 * Checks the checksum against known values, the exact bytes of a small stream, round trips through
 * Encoder and Decoder, and the rejection of damaged streams. The damaged cases are made by
 * altering the output of a real Encoder, so their offsets rely on the 10-byte identifier coming
 * first.
 */
#include "transport/snappy/framing.hpp"

#include <gtest/gtest.h>

#include <random>

namespace korvel::transport::snappy {
namespace {

// The span does not own its bytes. Passing a temporary string works because it lives until the end
// of the full expression, and the calls here finish with the bytes by then.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Snappy, Crc32cKnownAnswers) {
  // RFC 3720 B.4: 32 bytes of zeros, and "123456789".
  EXPECT_EQ(Crc32c(bytes(std::string(32, '\0'))), 0x8a9136aau);
  EXPECT_EQ(Crc32c(bytes("123456789")), 0xe3069283u);
  std::string odd(1001, 'q');
  EXPECT_EQ(Crc32c(bytes(odd)), Crc32c(bytes(odd.substr(0, 1001))));
}

// The framing of the stream identifier and of a short uncompressible chunk, byte for byte.
TEST(Snappy, ChunkLayout) {
  Encoder e;
  std::string out;
  e.Append(out, bytes("abc"));
  // Identifier 10, chunk header 4, checksum 4, data 3. The length byte 7 below is checksum plus
  // data.
  ASSERT_EQ(out.size(), 10u + 4 + 4 + 3);
  EXPECT_EQ(out.substr(0, 10), std::string("\xff\x06\x00\x00sNaPpY", 10));
  EXPECT_EQ(out.substr(10, 4), std::string("\x01\x07\x00\x00", 4));
  uint32_t crc = MaskedCrc(bytes("abc"));
  EXPECT_EQ(out.substr(14, 4), std::string(reinterpret_cast<const char*>(&crc), 4));
  EXPECT_EQ(out.substr(18), "abc");
}

TEST(Snappy, RoundTripAtAnySplit) {
  std::mt19937 rng(7);
  std::string noise(100000, '\0');
  // Random bytes do not compress, so both chunk types occur in the stream.
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string text = std::string(200000, 'a') + noise + "tail";
  Encoder e;
  std::string stream;
  e.Append(stream, bytes(text.substr(0, 150000)));
  e.Append(stream, bytes(text.substr(150000)));
  EXPECT_LT(stream.size(), text.size());  // the repeated part compressed
  // The cuts include an empty first part, one inside the identifier, one right after it, one
  // inside the next header and an empty second part.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{10}, size_t{11}, size_t{5000}, stream.size()}) {
    Decoder d;
    std::string got;
    ASSERT_TRUE(d.Feed(bytes(stream.substr(0, cut)), got));
    ASSERT_TRUE(d.Feed(bytes(stream.substr(cut)), got));
    EXPECT_TRUE(got == text) << cut;
  }
}

TEST(Snappy, CorruptStreamsFail) {
  Encoder e;
  std::string good;
  e.Append(good, bytes(std::string(1000, 'z')));
  std::string badCrc = good;
  // Byte 14 is the first checksum byte, after the identifier (10) and the chunk header (4).
  badCrc[14] ^= 1;
  std::string badBody = good;
  badBody.back() ^= 0x55;
  const std::string cases[] = {
      good.substr(10),                                          // no identifier
      std::string("\xff\x06\x00\x00sNaPpX", 10),                // wrong identifier
      good.substr(0, 10) + std::string("\x05\x00\x00\x00", 4),  // reserved type
      good.substr(0, 10) + std::string("\x00\xff\xff\x01", 4),  // too long
      badCrc,
      badBody,
  };
  for (const auto& c : cases) {
    Decoder d;
    std::string got;
    EXPECT_FALSE(d.Feed(bytes(c), got)) << testing::PrintToString(c.substr(0, 16));
  }
  // Padding and skippable chunks after the identifier are passed over.
  Decoder d;
  std::string got;
  // Two skippable chunks: type 0xfe with 2 bytes of body and type 0x80 with 1, together 4 + 2 + 4
  // + 1 = 11 bytes.
  std::string withPad =
      good.substr(0, 10) + std::string("\xfe\x02\x00\x00..\x80\x01\x00\x00!", 11) + good.substr(10);
  ASSERT_TRUE(d.Feed(bytes(withPad), got));
  EXPECT_EQ(got, std::string(1000, 'z'));
}

}  // namespace
}  // namespace korvel::transport::snappy
