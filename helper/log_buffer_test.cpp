/*
 * Checks which lines the buffer keeps once it is full, and how the splitter treats chunk borders,
 * line ends and overlong lines.
 */
#include "log_buffer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::helper {
namespace {

TEST(LogBuffer, KeepsTheLastHundredLinesOldestFirst) {
  LogBuffer log;
  EXPECT_EQ(log.Text(), "");
  for (int i = 0; i < 150; ++i) log.Append("line " + std::to_string(i));
  std::string want;
  // 150 lines into 100 places push out 0 to 49.
  for (int i = 50; i < 150; ++i) want += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(log.Text(), want);
}

TEST(LineSplitter, SplitsAcrossChunksAndStripsLineEnds) {
  LineSplitter s;
  std::vector<std::string> lines;
  auto emit = [&](std::string_view l) { lines.emplace_back(l); };
  s.Feed("one\r\ntw", emit);
  s.Feed("o\n\nthree\r", emit);
  s.Feed("x\rtail", emit);
  s.Finish(emit);
  // The carriage returns inside the last line stay, as no line feed follows them directly.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three\rx\rtail"}));

  lines.clear();
  std::string huge(LineSplitter::kMaxLine + 10, 'a');
  s.Feed(huge + "\n", emit);
  ASSERT_EQ(lines.size(), 2u);
  // 65546 bytes come out as 65536 and 10.
  EXPECT_EQ(lines[0].size(), LineSplitter::kMaxLine);
  EXPECT_EQ(lines[1].size(), 10u);
}

}  // namespace
}  // namespace korvel::helper
