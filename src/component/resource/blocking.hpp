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
#include <optional>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "log/backstop.hpp"

namespace korvel::resource {

boost::asio::thread_pool& BlockingPool();

// The work and the completion are plain handlers (no coroutine frame of ours in between).
// Callers name f before they await (g++ 12 corrupts closures with members such as strings
// when they are built inside the co_await expression). f returns a Result; an exception that
// leaves it becomes that Result's error, so the awaiting coroutine is always resumed.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F f) {
  namespace net = boost::asio;
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_constructible_v<R, tl::unexpected<Error>>, "f must return a Result");
  return net::async_initiate<decltype(net::use_awaitable), void(R)>(
      [](auto handler, F fn) {
        auto work = net::prefer(net::get_associated_executor(handler),
                                net::execution::outstanding_work.tracked);
        net::post(BlockingPool(),
                  [h = std::move(handler), fn = std::move(fn), work = std::move(work)]() mutable {
                    std::optional<R> r;
                    try {
                      r.emplace(fn());
                    } catch (...) {
                      r.emplace(Fail(Error(log::ExceptionText(std::current_exception()))));
                    }
                    net::post(work, [h = std::move(h), r = std::move(*r)]() mutable {
                      std::move(h)(std::move(r));
                    });
                  });
      },
      net::use_awaitable, std::move(f));
}

}  // namespace korvel::resource
