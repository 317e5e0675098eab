#include "core/tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>

#include "log/backstop.hpp"

namespace net = boost::asio;

namespace korvel::core {

namespace {

// An io_context with its own threads, kept for the whole process.
struct pool {
  pool(int threads, const char* name) : io(threads), guard(net::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) {
      std::thread([this, name] { log::RunContext(io, name); }).detach();
    }
  }
  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> guard;
};

}  // namespace

net::any_io_executor Control() {
  static auto* p = new pool(1, "[Control] an action");
  return p->io.get_executor();
}

net::any_io_executor StateQueue() {
  static auto* p = new pool(1, "[Control] an action of the state queue");
  return p->io.get_executor();
}

net::any_io_executor Blocking() {
  static auto* p = new pool(4, "[Control] a blocking task");
  return p->io.get_executor();
}

void Go(std::function<void()> task) {
  net::post(Blocking(), [task = std::move(task)] { task(); });
}

struct AsyncSlots::waiter {
  explicit waiter(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;
  bool granted = false;  // on the waiter's executor
};

net::awaitable<void> AsyncSlots::Acquire() {
  auto ex = co_await net::this_coro::executor;
  auto w = std::make_shared<waiter>(ex);
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      co_return;
    }
    w->timer.expires_at(net::steady_timer::time_point::max());
    waiters_.push_back(w);
  }
  while (!w->granted) co_await w->timer.async_wait(net::as_tuple(net::use_awaitable));
}

void AsyncSlots::Release() {
  std::shared_ptr<waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The slot passes straight to the next waiter, woken on its own executor.
  net::post(next->timer.get_executor(), [next] {
    next->granted = true;
    next->timer.cancel();
  });
}

}  // namespace korvel::core
