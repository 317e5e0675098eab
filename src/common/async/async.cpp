/*
 * Coroutines wait here without blocking a thread. A wait that can't finish at once leaves a
 * callback in a list under the mutex; Set takes the whole list and Release the front entry, and
 * each calls what it took after unlocking. Both waits check the state twice, since it can change
 * before they queue.
 */
#include "common/async/async.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::async {

namespace {

// A waiter's resumption: posted to the waiter's own executor, never run inside the caller of
// Set or Release.
template <typename Handler>
std::function<void()> resumer(Handler&& h) {
  // The executor has to be read before h is moved from on the next line.
  auto ex = net::get_associated_executor(h);
  // std::function needs a copyable target and the coroutine's handler is move-only, so it is
  // shared.
  auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(h));
  return [ex, held] { net::post(ex, [held] { std::move (*held)(); }); };
}

}  // namespace

void Event::Set() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    waiters.swap(waiters_);
  }
  for (auto& resume : waiters) resume();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

net::awaitable<void> Event::Wait() {
  {
    std::lock_guard lock(mu_);
    if (set_) co_return;
  }
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [this](auto h) {
        auto resume = resumer(std::move(h));
        std::unique_lock lock(mu_);
        // Set may have run since the first check; queuing now would miss the only wake-up.
        if (set_) {
          lock.unlock();
          resume();
          return;
        }
        waiters_.push_back(std::move(resume));
      },
      net::use_awaitable);
}

net::awaitable<void> Slots::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      co_return;
    }
  }
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [this](auto h) {
        auto resume = resumer(std::move(h));
        std::unique_lock lock(mu_);
        if (free_ > 0) {
          --free_;
          lock.unlock();
          resume();
          return;
        }
        waiters_.push_back(std::move(resume));
      },
      net::use_awaitable);
}

void Slots::Release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    // free_ grows only when nobody is queued, so a newcomer can't take a slot ahead of a waiter.
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The slot passes straight to the waiter.
  next();
}

int Slots::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

}  // namespace korvel::async
