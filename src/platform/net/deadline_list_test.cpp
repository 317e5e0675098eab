#include "platform/net/deadline_list.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "platform/net/shard_testing.hpp"

namespace korvel::platform {
namespace {
namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

net::io_context& shard() { return TestShard(); }

template <typename Fn>
void on(const net::any_io_executor& ex, Fn fn) {
  std::promise<void> done;
  net::post(ex, [&] {
    fn();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

// Handshake (30 s) and dial deadlines on a per-core context, with the clock moved by the
// test: each fires once, not before its time, and never once disarmed or re-armed later;
// one further away than a turn of the wheel waits for its own turn.
TEST(ListedWatchdog, FiresEachDeadlineOnceInItsTimeOnTheTestsClock) {
  auto ex = shard().get_executor();
  struct Entry {
    const char* name;
    std::chrono::seconds at;
    std::chrono::seconds rearmAt;  // 0: armed once
    bool disarm;
  };
  const Entry entries[] = {
      {"handshake", 30s, 0s, false},  {"dial", 10s, 0s, false},
      {"disarmed dial", 10s, 0s, true}, {"re-armed later", 5s, 50s, false},
      {"beyond a turn", 100s, 0s, false},
  };
  const size_t n = std::size(entries);
  std::vector<std::unique_ptr<ListedWatchdog>> dogs;
  auto fired = std::make_shared<std::vector<int>>(n, 0);
  on(ex, [&] {
    const auto now = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      dogs.push_back(std::make_unique<ListedWatchdog>(ex));
      dogs[i]->Arm(now + entries[i].at, [fired, i] { ++(*fired)[i]; });
      if (entries[i].rearmAt.count() != 0) {
        dogs[i]->Arm(now + entries[i].rearmAt, [fired, i] { ++(*fired)[i]; });
      }
      if (entries[i].disarm) dogs[i]->Disarm();
    }
  });
  // {moved ahead by, entries fired by then}
  const std::pair<std::chrono::milliseconds, std::vector<int>> steps[] = {
      {9'500ms, {0, 0, 0, 0, 0}},  {10'500ms, {0, 1, 0, 0, 0}}, {29'500ms, {0, 1, 0, 0, 0}},
      {30'500ms, {1, 1, 0, 0, 0}}, {40'000ms, {1, 1, 0, 0, 0}}, {50'500ms, {1, 1, 0, 1, 0}},
      {99'500ms, {1, 1, 0, 1, 0}}, {101'000ms, {1, 1, 0, 1, 1}}, {200'000ms, {1, 1, 0, 1, 1}},
  };
  for (const auto& [ahead, want] : steps) {
    FireListedDeadlinesForTesting(ahead);
    std::vector<int> got;
    on(ex, [&] { got = *fired; });
    EXPECT_EQ(got, want) << "at +" << ahead.count() << " ms";
  }
  on(ex, [&] {
    EXPECT_TRUE(dogs[0]->Fired());
    EXPECT_FALSE(dogs[2]->Fired());
    dogs.clear();
  });
}

// Without the test's help the list's own timer fires entries in order, never early, and is
// set again for the next entry after each; on a context several threads run the watchdog is
// a plain timer with the same behaviour.
TEST(ListedWatchdog, FiresOnTheRealClockOnAnyContext) {
  net::io_context pool{2};
  auto guard = net::make_work_guard(pool);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&pool] { pool.run(); });
  const net::any_io_executor executors[] = {shard().get_executor(),
                                            net::make_strand(pool.get_executor())};
  for (const auto& ex : executors) {
    std::vector<std::unique_ptr<ListedWatchdog>> dogs;
    std::vector<std::promise<Clock::time_point>> when(3);
    std::vector<Clock::time_point> due(3);
    on(ex, [&] {
      const auto now = Clock::now();
      for (size_t i = 0; i < 3; ++i) {
        dogs.push_back(std::make_unique<ListedWatchdog>(ex));
        due[i] = now + std::chrono::milliseconds(30 * (3 - i));  // the last one first
        dogs[i]->Arm(due[i], [&when, i] { when[i].set_value(Clock::now()); });
      }
    });
    for (size_t i = 0; i < 3; ++i) {
      auto f = when[i].get_future();
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << i;
      EXPECT_GE(f.get(), due[i]) << "fired early";
    }
    on(ex, [&] { dogs.clear(); });
  }
  guard.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace korvel::platform
