/*
 * Runs a table of byte strings through ToValidUTF8 and ValidUTF8Prefix and checks that the two
 * agree: a text comes back unchanged exactly when its valid prefix spans all of it.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(UTF8, OnlyWellFormedSequencesPassAndTheRestBecomesReplacementCharacters) {
  // U+FFFD takes three bytes in UTF-8 and replaces one bad byte, so the two bytes ff fe become two
  // of them.
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain ascii text, longer than eight", "plain ascii text, longer than eight"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xff\xfe", r + r},
      {"a\xc0\xaf" "b", "a" + r + r + "b"},         // overlong '/'
      {"\xed\xa0\x80", r + r + r},                  // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},          // above U+10FFFF
      {"\xe2\x82", r + r},                          // cut short at the end
      {"\xe2\x82x", r + r + "x"},                   // cut short inside
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in), c.out) << c.in;
    EXPECT_EQ(ValidUTF8Prefix(c.in) == c.in.size(), c.in == c.out) << c.in;
    EXPECT_EQ(ValidUTF8Prefix(ToValidUTF8(c.in)), c.out.size());
  }
}

}  // namespace
}  // namespace korvel
