#pragma once
// Deadlines for asynchronous operations, in two forms that never race:
//
//   Watchdog    a timer that runs a function once when a deadline passes unless it was
//               disarmed first; the function typically cancels or closes a socket. It is
//               serialised with the coroutine that armed it because both run on one strand:
//               arm it only from a coroutine whose executor is serialised (IsSerialised),
//               otherwise hop onto a strand first. Destroying it disarms it; the pending
//               wait owns the shared state, so nothing dangles.
//   AwaitUntil  for work that cannot be cancelled (getaddrinfo): the work runs as a task of
//               its own and hands its result over; the caller stops waiting at the deadline
//               and the task finishes in the background. The task must own everything it
//               touches (a coroutine function taking its arguments by value).
//
// Both replace `op || timer` groups: a parallel group waits for every member to finish, so
// a member that ignores cancellation defeats the timeout, and on an unserialised executor
// its members complete on different threads.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <array>
#include <atomic>
#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvel::platform {

namespace asio = boost::asio;

// Contexts that exactly one thread runs (the engine's per-core contexts), registered before
// that thread starts. Their plain executors serialise handlers as a strand would, without
// a strand's lock and queue on every handler.
namespace detail {
inline constexpr size_t kMaxSingleThreaded = 1024;
inline std::array<std::atomic<const asio::io_context*>, kMaxSingleThreaded> gSingleThreaded{};
inline std::atomic<size_t> gSingleThreadedCount{0};
}  // namespace detail
inline void RegisterSingleThreaded(const asio::io_context& ctx) {
  size_t i = detail::gSingleThreadedCount.fetch_add(1);
  if (i < detail::kMaxSingleThreaded) detail::gSingleThreaded[i].store(&ctx);
}
inline bool IsSingleThreaded(const asio::io_context& ctx) {
  size_t n = std::min(detail::gSingleThreadedCount.load(), detail::kMaxSingleThreaded);
  for (size_t i = 0; i < n; ++i) {
    if (detail::gSingleThreaded[i].load(std::memory_order_relaxed) == &ctx) return true;
  }
  return false;
}

// True when handlers on ex never run concurrently with each other: a strand, or the executor
// of a context that one thread runs.
inline bool IsSerialised(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    return true;
  }
  if (auto* e = ex.target<asio::io_context::executor_type>()) return IsSingleThreaded(e->context());
  return false;
}

class Watchdog {
 public:
  explicit Watchdog(const asio::any_io_executor& ex) : ex_(ex) {}
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Runs fn() on the executor at `when` unless Disarm (or another Arm) comes first. A
  // deadline of time_point::max() arms nothing. fn may refer to objects that outlive the
  // Watchdog's owner scope only; with the strand rule it never runs after Disarm returns.
  template <typename Fn>
  void Arm(std::chrono::steady_clock::time_point when, Fn fn) {
    if (when == std::chrono::steady_clock::time_point::max()) {
      Disarm();
      return;
    }
    if (!state_) state_ = std::make_shared<State>(ex_);
    uint64_t gen = ++state_->Gen;
    state_->Timer.expires_at(when);
    state_->Timer.async_wait(
        [st = state_, gen, fn = std::move(fn)](const boost::system::error_code& ec) mutable {
          if (ec || st->Gen != gen) return;
          st->Fired = true;
          fn();
        });
  }
  void Disarm() {
    if (!state_) return;
    ++state_->Gen;
    state_->Timer.cancel();
  }
  bool Fired() const { return state_ && state_->Fired; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& ex) : Timer(ex) {}
    asio::steady_timer Timer;
    uint64_t Gen = 0;
    bool Fired = false;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

namespace detail {

template <typename T>
struct Handoff {
  explicit Handoff(const asio::any_io_executor& ex) : Wake(ex) {}
  asio::steady_timer Wake;
  std::optional<T> Value;
  std::exception_ptr Escaped;  // the task ended by an exception: the waiter rethrows it
};

template <typename T>
asio::awaitable<void> deliver(asio::awaitable<T> task, std::shared_ptr<Handoff<T>> h) {
  try {
    T v = co_await std::move(task);
    h->Value.emplace(std::move(v));
  } catch (...) {
    h->Escaped = std::current_exception();
  }
  h->Wake.cancel();
}

template <typename T>
asio::awaitable<std::optional<T>> awaitOnStrand(asio::awaitable<T> task,
                                                std::chrono::steady_clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  auto h = std::make_shared<Handoff<T>>(ex);
  // deliver() catches what the task throws, so nothing reaches this completion.
  asio::co_spawn(ex, deliver(std::move(task), h), asio::detached);
  // Both this coroutine and the task run on this strand, so the check and the wait cannot
  // miss a delivery between them.
  while (!h->Value && !h->Escaped && std::chrono::steady_clock::now() < until) {
    h->Wake.expires_at(until);
    co_await h->Wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (h->Escaped) std::rethrow_exception(h->Escaped);
  co_return std::move(h->Value);
}

}  // namespace detail

// The task's result, or nullopt when the deadline came first (the task keeps running and
// its result is dropped). An exception that ends the task in time is rethrown to the caller.
template <typename T>
asio::awaitable<std::optional<T>> AwaitUntil(asio::awaitable<T> task,
                                             std::chrono::steady_clock::time_point until) {
  auto ex = co_await asio::this_coro::executor;
  if (IsSerialised(ex)) co_return co_await detail::awaitOnStrand(std::move(task), until);
  co_return co_await asio::co_spawn(asio::make_strand(ex),
                                    detail::awaitOnStrand(std::move(task), until),
                                    asio::use_awaitable);
}

}  // namespace korvel::platform
