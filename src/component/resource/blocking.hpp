#pragma once
// Threads for the fetchers' blocking work (file reads and writes, parsing), so that none of it
// runs on an I/O thread. co_await RunBlocking(f) runs f there and resumes the awaiting
// coroutine on its own executor with f's result.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace korvel::resource {

boost::asio::thread_pool& BlockingPool();

// No coroutine frame holds f (g++ 12 mishandles closures passed by value into coroutines):
// the work and the completion are plain handlers.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F f) {
  namespace net = boost::asio;
  using R = std::invoke_result_t<F&>;
  return net::async_initiate<decltype(net::use_awaitable), void(R)>(
      [](auto handler, F fn) {
        auto work = net::prefer(net::get_associated_executor(handler),
                                net::execution::outstanding_work.tracked);
        net::post(BlockingPool(),
                  [h = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
                    R r = fn();
                    net::post(work, [h = std::move(h), r = std::move(r)]() mutable {
                      std::move(h)(std::move(r));
                    });
                  });
      },
      net::use_awaitable, std::move(f));
}

}  // namespace korvel::resource
