/*
 * Tests the log through its public calls: level filtering, subscriber queues, level parsing and
 * the line format. The level, the output and the subscriber list are global to the process, so
 * tests that log hold a Captured, which diverts printing to a temporary file and resets output and
 * level at the end, and they remove their own subscriptions.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>

namespace korvel::log {
namespace {

// Captures printed lines for the duration of a test.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) { SetOutput(file_); }
  // Output goes back to the default before the file is closed, so that a later log call cannot
  // write to a closed stream.
  ~Captured() {
    SetOutput(nullptr);
    std::fclose(file_);
    SetLevel(Level::kInfo);
  }
  // Rewinds and reads from the start, so each call returns everything printed so far.
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(Log, LevelFiltersPrintingButEveryEventReachesSubscribers) {
  Captured out;
  SetLevel(Level::kWarning);
  auto sub = Subscribe().value();
  Infoln("quiet %d", 1);
  Warnln("loud %s", "two");
  EXPECT_EQ(out.Text().find("quiet"), std::string::npos);
  EXPECT_NE(out.Text().find("level=warning msg=\"loud two\""), std::string::npos);
  auto first = sub->TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->LogLevel, Level::kInfo);
  EXPECT_EQ(first->Payload, "quiet 1");
  EXPECT_EQ(sub->TryReceive()->Payload, "loud two");
  UnSubscribe(sub);
  EXPECT_TRUE(sub->Closed());
  UnSubscribe(sub);  // a second removal is ignored
}

// A subscriber that keeps only what the level in force lets through is not sent the rest,
// and while it is the only subscriber, messages below the level are not even formatted.
TEST(Log, LevelInForceSubscriberFollowsLevelChanges) {
  Captured out;
  SetLevel(Level::kWarning);
  auto sub = Subscribe(Filter::kLevelInForce).value();
  EXPECT_FALSE(Wanted(Level::kInfo));
  EXPECT_TRUE(Wanted(Level::kWarning));
  Infoln("dropped");
  Errorln("kept");
  // The filter is applied when an event is logged, so lowering the level lets later messages in
  // but does not bring back "dropped".
  SetLevel(Level::kDebug);
  Debugln("now kept");
  EXPECT_EQ(sub->TryReceive()->Payload, "kept");
  EXPECT_EQ(sub->TryReceive()->Payload, "now kept");
  EXPECT_FALSE(sub->TryReceive());

  SetLevel(Level::kWarning);
  auto all = Subscribe().value();  // one that wants everything makes every level wanted again
  EXPECT_TRUE(Wanted(Level::kDebug));
  Infoln("for one");
  EXPECT_FALSE(sub->TryReceive());
  EXPECT_EQ(all->TryReceive()->Payload, "for one");
  UnSubscribe(all);
  EXPECT_FALSE(Wanted(Level::kInfo));
  UnSubscribe(sub);
}

TEST(Log, StalledSubscriberLosesEventsButNeverBlocksLogging) {
  Captured out;
  auto stalled = Subscribe().value();
  auto reader = Subscribe().value();
  std::thread drain([&] {
    // Counts loosely on purpose of the check below: this reader may also lose events if it falls
    // behind, so only a count above zero is certain.
    size_t got = 0;
    while (auto ev = reader->Receive()) ++got;
    EXPECT_GT(got, 0u);
  });
  for (int i = 0; i < 1000; ++i) Debugln("event %d", i);  // would deadlock if delivery blocked
  // Nothing reads this queue during the loop, so 200 events fit and the other 800 are counted as
  // dropped.
  EXPECT_EQ(stalled->Dropped(), 1000 - kSubscriberQueue);
  size_t queued = 0;
  while (stalled->TryReceive()) ++queued;
  EXPECT_EQ(queued, kSubscriberQueue);
  UnSubscribe(stalled);
  // Must come before the join: closing the subscription is what makes Receive return nullopt and
  // lets the thread finish.
  UnSubscribe(reader);
  drain.join();
}

TEST(Log, ParseLevelIsCaseInsensitive) {
  EXPECT_EQ(ParseLevel("Debug").value(), Level::kDebug);
  EXPECT_EQ(ParseLevel("DEBUG").value(), Level::kDebug);
  EXPECT_EQ(ParseLevel("silent").value(), Level::kSilent);
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid log-level");
  EXPECT_EQ(LevelText(static_cast<Level>(9)), "unknown");
}

TEST(Log, LineIsKeyValueWithRfc3339NanosecondTime) {
  // This instant is 2023-11-14T22:13:20 in UTC. The local zone may shift the day, hour and minute,
  // so the pattern leaves those open and fixes only the seconds and the fraction.
  auto when = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789));
  std::string line = FormatLine(Event{Level::kError, "[DNS] failed: x=1"}, when);
  std::regex shape(
      R"re(time="2023-11-1\dT\d\d:\d\d:20\.123456789(Z|[+-]\d\d:\d\d)" level=error msg="\[DNS\] failed: x=1")re");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_NE(FormatLine(Event{Level::kInfo, "plain"}, when).find(" msg=plain"), std::string::npos);
}

}  // namespace
}  // namespace korvel::log
