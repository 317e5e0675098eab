#include "component/cachefile/records.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "component/cachefile/reader_testing.hpp"

namespace korvel::cachefile {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

using testing::Hex;
using testing::Python;
using testing::Unhex;

// Every time form (32, 64 and 96-bit timestamps) comes back exactly, and the independent
// MessagePack reader sees the same seconds and nanoseconds.
TEST(CacheRecords, TimesRoundTripAndReadBackIndependently) {
  struct Case {
    int64_t sec;
    int64_t nsec;
    size_t extBytes;
  } cases[] = {
      {0, 0, 4},                   // the zero record's time
      {1700000000, 0, 4},          // whole seconds
      {1700000000, 123456789, 8},  // with nanoseconds
      {-86400, 500, 12},           // before 1970: only the 96-bit form holds it
  };
  for (const auto& c : cases) {
    EtagWithHash rec;
    for (size_t i = 0; i < rec.Hash.size(); ++i) rec.Hash[i] = static_cast<uint8_t>(i * 17);
    rec.ETag = "W/\"abc\"";
    rec.Time =
        TimePoint(duration_cast<system_clock::duration>(seconds(c.sec) + nanoseconds(c.nsec)));
    std::string enc = EncodeEtagWithHash(rec);
    auto dec = DecodeEtagWithHash(AsBytes(enc));
    ASSERT_TRUE(dec) << dec.error().Text();
    EXPECT_EQ(*dec, rec) << c.sec;
    std::string got = Python(
        "import msgpack; r = msgpack.unpackb(bytes.fromhex(\"" + Hex(enc) +
        "\")); t = r[\"Time\"]; print(r[\"Hash\"].hex(), r[\"ETag\"], t.seconds, t.nanoseconds)");
    EXPECT_EQ(got, Hex(std::string(rec.Hash.begin(), rec.Hash.end())) + " W/\"abc\" " +
                       std::to_string(c.sec) + " " + std::to_string(c.nsec));
    // the extension's payload length tells which form was written
    auto pos = enc.find("Time");
    ASSERT_NE(pos, std::string::npos);
    unsigned char tag = static_cast<unsigned char>(enc[pos + 4]);
    unsigned char want = c.extBytes == 4 ? 0xd6 : c.extBytes == 8 ? 0xd7 : 0xc7;
    EXPECT_EQ(tag, want) << c.sec;
  }
}

// Records written by another MessagePack implementation decode, unknown keys and all.
TEST(CacheRecords, DecodesWhatAnotherWriterMade) {
  std::string etag = Unhex(Python(
      "import msgpack; print(msgpack.packb({\"ETag\": \"e1\", \"Hash\": bytes(range(16)), "
      "\"Extra\": [1, {\"x\": None}], \"Time\": msgpack.Timestamp(1700000001, 42)}).hex())"));
  auto e = DecodeEtagWithHash(AsBytes(etag));
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->ETag, "e1");
  EXPECT_EQ(e->Hash[15], 15);
  EXPECT_EQ(duration_cast<nanoseconds>(e->Time.time_since_epoch()).count(), 1700000001'000000042LL);

  std::string storage =
      Unhex(Python("import msgpack; print(msgpack.packb({\"Data\": b\"\\x00{}\", "
                   "\"Time\": msgpack.Timestamp(1, 0)}).hex())"));
  auto s = DecodeStorageData(AsBytes(storage));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Data, std::string("\0{}", 3));

  StorageData mine{std::string("\x01\x02", 2), TimePoint(seconds(9))};
  auto back = DecodeStorageData(AsBytes(EncodeStorageData(mine)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, mine);
}

// Damaged or foreign values are refused with an error; none of them crashes or recurses
// without bound.
TEST(CacheRecords, MalformedValuesAreRefused) {
  std::string deep(100000, '\x91');  // arrays inside arrays, never closed
  std::string deepUnknown = "\x81\xa1x" + std::string(1000, '\x91') + "\xc0";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""s},
      {"not a map", "\x93\x01\x02\x03"s},
      {"string",
       "\xa3"s
       "abc"s},
      {"truncated map", "\x83\xa4Hash"s},
      {"hash as string", "\x81\xa4Hash\xa2xx"s},
      {"hash of 3 bytes", "\x81\xa4Hash\xc4\x03xyz"s},
      {"etag as binary",
       "\x81\xa4"s
       "ETag\xc4\x01x"s},
      {"time as integer", "\x81\xa4Time\x05"s},
      {"time of other ext type", "\x81\xa4Time\xd6\x01\x00\x00\x00\x00"s},
      {"time of 5 bytes", "\x81\xa4Time\xc7\x05\xff\x00\x00\x00\x00\x00"s},
      {"nanoseconds too large", "\x81\xa4Time\xc7\x0c\xff\xff\xff\xff\xff"s + std::string(8, '\0')},
      {"trailing bytes", "\x80\x00"s},
      {"deep nesting", deep},
      {"deep unknown field", deepUnknown},
      {"map as hash", "\x81\xa4Hash\x80"s},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeEtagWithHash(AsBytes(c.bytes))) << c.name;
  }
  EXPECT_FALSE(
      DecodeStorageData(AsBytes(std::string("\x81\xa4"
                                            "Data\xa1x"))));
  EXPECT_FALSE(DecodeStorageData(AsBytes(deep)));
  // an empty map is the zero record
  auto zero = DecodeEtagWithHash(AsBytes(std::string("\x80")));
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, EtagWithHash{});
}

}  // namespace
}  // namespace korvel::cachefile
