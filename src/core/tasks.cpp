/*
 * Creates the three pools behind the executors on first call and never deletes them, so their
 * detached threads can use the io_context until the process exits. Go posts to the blocking pool
 * and returns without waiting for the task.
 */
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
  // Declared before guard because members are initialised in this order and the guard needs a live
  // io_context; the guard keeps the threads from returning while the queue is empty.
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

}  // namespace korvel::core
