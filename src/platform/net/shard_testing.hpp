#pragma once
// Tests: a context one thread runs, registered as the engine registers its per-core contexts.
// It lives as long as the process (a registration outlives the context it names).

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/net/deadline.hpp"

namespace korvel::platform {

inline boost::asio::io_context& TestShard() {
  static boost::asio::io_context* io = [] {
    auto* c = new boost::asio::io_context(1);
    RegisterSingleThreaded(*c);
    std::thread([c] {
      auto guard = boost::asio::make_work_guard(*c);
      c->run();
    }).detach();
    return c;
  }();
  return *io;
}

}  // namespace korvel::platform
