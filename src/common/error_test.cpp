/*
 * Checks that wrapping an error keeps its causes and system codes findable, and that Result holds
 * either a value or an error. Errors are built through Errorf, so the tests also cover how %w
 * hands causes to Wrap.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include "common/format.hpp"

namespace korvel {
namespace {

const Error kErrSentinel{"sentinel"};

TEST(Error, IsFindsCausesThroughWrappingAndJoin) {
  Error wrapped = Errorf("dial %s: %w", "host", kErrSentinel);
  // Two levels deep: twice holds wrapped, which holds the sentinel, so Is has to recurse to find
  // it.
  Error twice = Errorf("outer: %w", wrapped);
  EXPECT_EQ(twice.Text(), "outer: dial host: sentinel");
  EXPECT_TRUE(Is(twice, kErrSentinel));
  EXPECT_TRUE(Is(twice, wrapped));
  // Same text is not the same error: identity decides.
  EXPECT_FALSE(Is(Error("sentinel"), kErrSentinel));
  // %v renders the text but does not wrap.
  EXPECT_FALSE(Is(Errorf("outer: %v", kErrSentinel), kErrSentinel));

  Error joined = Error::Join({Error("a"), wrapped});
  EXPECT_EQ(joined.Text(), "a\ndial host: sentinel");
  EXPECT_TRUE(Is(joined, kErrSentinel));
}

TEST(Error, SystemCodesSurviveWrapping) {
  // The code sits on the inner error only; wrapped has none of its own.
  Error sys(std::make_error_code(std::errc::connection_refused));
  Error wrapped = Errorf("connect: %w", sys);
  EXPECT_TRUE(Is(wrapped, std::make_error_code(std::errc::connection_refused)));
  EXPECT_FALSE(Is(wrapped, std::make_error_code(std::errc::timed_out)));
  // An assertion, because the next line dereferences the optional.
  ASSERT_TRUE(FindCode(wrapped));
  EXPECT_EQ(*FindCode(wrapped), std::errc::connection_refused);
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    // 3 % 2 is 1, so 3 takes this path, while 4 returns 2.
    if (v % 2) return Fail(Errorf("odd value %d", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Text(), "odd value 3");
}

}  // namespace
}  // namespace korvel
