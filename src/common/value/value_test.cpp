#include "common/value/value.hpp"

#include <gtest/gtest.h>

namespace korvel::value {
namespace {

TEST(ValueSmoke, Parses) {
  auto d = Document::ParseYAML("a: 1\n");
  ASSERT_TRUE(d) << d.error().Text();
}

}  // namespace
}  // namespace korvel::value
