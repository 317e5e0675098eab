/*
 * Pins the exact output of Sprintf and Duration with tables of calls and expected texts. The rows
 * cover each argument kind as well as the markers for missing, mismatched and extra arguments.
 * Code that compares or parses these texts depends on them staying the same.
 */
#include "common/format.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace korvel {
namespace {

// Has a String member and no other conversion, so it reaches that branch of MakeArg.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, VerbsRenderLikeTheMessagesExpect) {
  struct Case {
    std::string got, want;
  };
  // The value 1.005 is stored as a double slightly below it, which is why two decimals give 1.00.
  const Case cases[] = {
      {Sprintf("unknown method: %s", "nope"), "unknown method: nope"},
      {Sprintf("%v|%v|%v|%v", 12, -3, true, "x"), "12|-3|true|x"},
      {Sprintf("%d items", uint16_t(65535)), "65535 items"},
      {Sprintf("%q", "a\"b\\c\n\x01\xff é"), "\"a\\\"b\\\\c\\n\\x01\\xff é\""},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%s(%s, uid=%d)", "1.2.3.4:5", "curl", 1000u), "1.2.3.4:5(curl, uid=1000)"},
      {Sprintf("%05d|%-4s|%4s|%x|%X|%#x", 42, "ab", "ab", 255, 255, 255),
       "00042|ab  |  ab|ff|FF|0xff"},
      {Sprintf("%.2f %t", 1.005, false), "1.00 false"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", Named{}), "named"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", "str"), "%!d(string=str)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("%s", Error("boom")), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, DurationsRenderCompactly) {
  struct Case {
    // Each chrono value converts implicitly to nanoseconds here.
    Duration d;
    std::string want;
  };
  // For 3723.5 seconds, 3723 / 3600 is 1 hour, 62 % 60 is 2 minutes and 3.5 seconds remain.
  const Case cases[] = {
      {0s, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1234567ns, "1.234567ms"},
      {250ms, "250ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3723s + 500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want);
  // Raw chrono values must also work as arguments, through MakeArg's conversion to Duration.
  EXPECT_EQ(Sprintf("took %s", 30s), "took 30s");
  EXPECT_EQ(Sprintf("%v", std::chrono::minutes(5)), "5m0s");
}

}  // namespace
}  // namespace korvel
