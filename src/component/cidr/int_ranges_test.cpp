/*
 * Checks how integer range lists are parsed, printed, looked up and merged. The table test
 * compares each text with either the normalised list or the error text, and the other two tests
 * cover the limit on the number of ranges and the effect of merging.
 */
#include "component/cidr/int_ranges.hpp"

#include <gtest/gtest.h>

namespace korvel::cidr {
namespace {

TEST(IntRanges, ParseTable) {
  struct Case {
    const char* text;
    const char* want;  // String() of the parsed list, or the error text
    bool ok;
  } cases[] = {
      {"80,443", "80/443", true},
      {"80/443", "80/443", true},
      {" 1000-900 ", "900-1000", true},
      {"[1000 - 2000]", "1000-2000", true},
      {"", "*", true},
      {"*", "*", true},
      {"80//443", "80/443", true},
      {"65535", "65535", true},
      {"65536", "invalid range: 65536", false},
      {"70000-70010", "invalid range: 70000-70010", false},
      {"1-2-3", "invalid range: 1-2-3", false},
      {"-5", "invalid range: -5", false},
      {"abc", "invalid range: abc", false},
      {"+80", "invalid range: +80", false},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    EXPECT_EQ(r ? r->String() : r.error().Text(), c.want) << c.text;
  }
}

TEST(IntRanges, TooManyRangesWrapsSentinel) {
  std::string text;
  // Builds "1,2,...,29", one range above the limit; cutting at the last comma further down leaves
  // 28, which must parse.
  for (int i = 1; i <= 29; ++i) text += (i > 1 ? "," : "") + std::to_string(i);
  auto r = NewUnsignedRanges<uint16_t>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "intRanges error, too many ranges to use, maximum support 28 ranges");
  EXPECT_TRUE(Is(r.error(), kErrIntRanges));
  text = text.substr(0, text.rfind(','));
  EXPECT_TRUE(NewUnsignedRanges<uint16_t>(text));
}

TEST(IntRanges, CheckAndMerge) {
  auto r = *NewUnsignedRanges<uint16_t>("6-9/1-5/20/21/30-40/35-36");
  // Both ends are inclusive, and Check must work on the unsorted list before Merge.
  EXPECT_TRUE(r.Check(1));
  EXPECT_TRUE(r.Check(9));
  EXPECT_FALSE(r.Check(10));
  r.Merge();
  // Neighbouring integers join: 1-5 and 6-9 give 1-9, 20 and 21 give 20-21, and 35-36 vanishes
  // inside 30-40.
  EXPECT_EQ(r.String(), "1-9/20-21/30-40");
  EXPECT_TRUE(IntRanges<uint16_t>().Check(12345));
  // 255 + 1 wraps to 0 in uint8_t; the top range must still stay apart from 0-4.
  auto top = *NewUnsignedRanges<uint8_t>("250-255/0-3/4");
  top.Merge();
  EXPECT_EQ(top.String(), "0-4/250-255");
  auto wide = *NewUnsignedRanges<uint64_t>("18446744073709551615");
  EXPECT_TRUE(wide.Check(UINT64_MAX));
}

}  // namespace
}  // namespace korvel::cidr
