#pragma once
// A wake-up for coroutines on one executor: a timer that never expires. Waiters wait on it;
// Notify() wakes every one of them (they look again at what they wait for). Waiting never
// re-arms the timer, so waiters do not cancel each other. Use from its executor only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace korvel::transport {

class Wake {
 public:
  explicit Wake(const boost::asio::any_io_executor& ex) : t_(ex) {
    t_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  boost::asio::awaitable<void> Wait() {
    co_await t_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void Notify() { t_.cancel(); }

 private:
  boost::asio::steady_timer t_;
};

}  // namespace korvel::transport
