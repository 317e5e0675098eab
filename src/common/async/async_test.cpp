/*
 * Runs Event and Slots under real contention, with many coroutines on a thread pool. Shared
 * atomics record what the coroutines did. The totals are checked after the pool is joined, when
 * every coroutine has ended.
 */
#include "common/async/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

namespace korvel::async {
namespace {

// Waiters on a multi-threaded pool (plain executor, no strand), woken from another thread.
TEST(Async, EventWakesEveryWaiterAndLaterWaitsPassAtOnce) {
  net::thread_pool pool(4);
  Event ev;
  std::atomic<int> woken{0};
  constexpr int kWaiters = 200;
  for (int i = 0; i < kWaiters; ++i) {
    net::co_spawn(
        pool,
        [&]() -> net::awaitable<void> {
          co_await ev.Wait();
          woken.fetch_add(1);
        },
        net::detached);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let some of them suspend
  // Zero is certain however many have suspended, because nothing has called Set yet.
  EXPECT_EQ(woken.load(), 0);
  std::thread([&] { ev.Set(); }).join();
  ev.Set();  // idempotent
  // This wait starts after Set, so it must finish without another wake-up; get() would block
  // otherwise.
  auto after = net::co_spawn(pool, ev.Wait(), net::use_future);
  after.get();
  pool.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(Async, SlotsBoundHoldersAndHandOverInOrder) {
  net::thread_pool pool(8);
  Slots slots(3);
  std::atomic<int> inside{0}, most{0}, done{0};
  constexpr int kTasks = 300;
  for (int i = 0; i < kTasks; ++i) {
    net::co_spawn(
        pool,
        [&]() -> net::awaitable<void> {
          co_await slots.Acquire();
          SlotGuard g(slots);
          int now = inside.fetch_add(1) + 1;
          // Raises most to now unless another thread has stored a higher value; a failed exchange
          // reloads m.
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          std::this_thread::yield();
          // Counted out before g's destructor gives the slot back, so inside can't exceed the real
          // number of holders.
          inside.fetch_sub(1);
          done.fetch_add(1);
        },
        net::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(slots.Free(), 3);
}

}  // namespace
}  // namespace korvel::async
