#include "platform/net/deadline.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace korvel::platform {
namespace {
namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A task that ignores cancellation, like getaddrinfo: a timer on a private timer object.
net::awaitable<int> slowTask(std::chrono::milliseconds d, std::shared_ptr<std::atomic<bool>> ran) {
  net::steady_timer t(co_await net::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(net::as_tuple(net::use_awaitable));
  ran->store(true);
  co_return 7;
}

net::awaitable<int> failingTask() {
  net::steady_timer t(co_await net::this_coro::executor);
  t.expires_after(1ms);
  co_await t.async_wait(net::as_tuple(net::use_awaitable));
  throw std::runtime_error("resolver failure");
}

struct Pool {
  net::io_context io{4};
  net::executor_work_guard<net::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  Pool() {
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    guard.reset();
    for (auto& t : threads) t.join();
  }
};

TEST(Deadline, AwaitUntilStopsWaitingAtTheDeadlineOnAnyExecutor) {
  Pool p;
  // Both a plain multi-threaded executor (AwaitUntil makes its own strand) and a strand.
  for (bool onStrand : {false, true}) {
    net::any_io_executor ex = p.io.get_executor();
    if (onStrand) ex = net::make_strand(p.io);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto start = Clock::now();
    auto r = net::co_spawn(ex, AwaitUntil(slowTask(300ms, ran), Clock::now() + 30ms),
                           net::use_future)
                 .get();
    EXPECT_FALSE(r) << "strand " << onStrand;
    EXPECT_LT(Clock::now() - start, 250ms) << "the timeout waited for the task";
    EXPECT_FALSE(ran->load());
    // The abandoned task still runs to its end.
    auto until = Clock::now() + 5s;
    while (!ran->load() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ran->load());

    auto fast = std::make_shared<std::atomic<bool>>(false);
    auto v = net::co_spawn(ex, AwaitUntil(slowTask(1ms, fast), Clock::now() + 5s),
                           net::use_future)
                 .get();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 7);

    // A task that ends by an exception hands it to the caller at once (it used to leave the
    // caller waiting until the deadline, with the exception lost).
    start = Clock::now();
    auto failing = net::co_spawn(ex, AwaitUntil(failingTask(), Clock::now() + 5s),
                                 net::use_future);
    EXPECT_THROW(failing.get(), std::runtime_error) << "strand " << onStrand;
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

net::awaitable<std::pair<int, bool>> watchedWait(std::chrono::milliseconds deadline,
                                                 std::chrono::milliseconds work) {
  auto ex = co_await net::this_coro::executor;
  net::steady_timer op(ex);  // stands for a socket operation the watchdog cancels
  op.expires_after(work);
  int fired = 0;
  Watchdog dog(ex);
  dog.Arm(Clock::now() + deadline, [&] {
    ++fired;
    op.cancel();
  });
  co_await op.async_wait(net::as_tuple(net::use_awaitable));
  dog.Disarm();
  // Give a stale expiry a chance to run: it must not call back after Disarm.
  net::steady_timer pause(ex);
  pause.expires_after(deadline + 20ms);
  co_await pause.async_wait(net::as_tuple(net::use_awaitable));
  co_return std::make_pair(fired, dog.Fired());
}

TEST(Deadline, WatchdogFiresOnceWhenLateAndNeverAfterDisarm) {
  Pool p;
  struct Case {
    std::chrono::milliseconds deadline, work;
    int fired;
  };
  for (Case c : {Case{20ms, 2s, 1}, Case{200ms, 1ms, 0}}) {
    auto start = Clock::now();
    auto [fired, flag] =
        net::co_spawn(net::make_strand(p.io), watchedWait(c.deadline, c.work), net::use_future)
            .get();
    EXPECT_EQ(fired, c.fired) << "deadline " << c.deadline.count();
    EXPECT_EQ(flag, c.fired == 1);
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
}

}  // namespace
}  // namespace korvel::platform
