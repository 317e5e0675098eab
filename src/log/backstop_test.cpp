#include "log/backstop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>
#include <vector>

#include "log/log.hpp"

namespace korvel::log {
namespace {

namespace net = boost::asio;

std::vector<std::string> errors(Subscription& sub) {
  std::vector<std::string> out;
  while (auto ev = sub.TryReceive()) {
    if (ev->LogLevel == Level::kError) out.push_back(ev->Payload);
  }
  return out;
}

net::awaitable<void> throws() {
  co_await net::post(net::use_awaitable);
  throw std::runtime_error("field value too large");
}
net::awaitable<int> answers() { co_return 7; }

// Each place that starts work it does not await logs an exception that ends the work, naming
// it, and goes on: the run loop runs later handlers, a detached task's name is made only when
// it failed.
TEST(Backstop, EscapedExceptionsAreLoggedOnceAndTheWorkGoesOn) {
  auto sub = Subscribe().value();
  net::io_context io;
  bool later = false;
  net::post(io, [] { throw std::length_error("buffer overflow"); });
  net::post(io, [&] { later = true; });
  int named = 0;
  net::co_spawn(io, throws(), Detached([&] {
                  ++named;
                  return std::string("[TCP] 127.0.0.1:1 --> a:80");
                }));
  net::co_spawn(io, answers(), Detached([&] {
                  ++named;
                  return std::string("unused");
                }));
  RunContext(io, "[Engine] a connection task");
  EXPECT_TRUE(later) << "the context ran on after the exception";
  EXPECT_EQ(named, 1);
  EXPECT_FALSE(RunGuarded("[Control] a task", [] { throw 42; }));
  EXPECT_TRUE(RunGuarded([] { return std::string("never made"); }, [] {}));
  EXPECT_EQ(errors(*sub), (std::vector<std::string>{
                              "[Engine] a connection task ended by an exception: buffer overflow",
                              "[TCP] 127.0.0.1:1 --> a:80 ended by an exception: field value too "
                              "large",
                              "[Control] a task ended by an exception: unknown exception"}));
  UnSubscribe(sub);
}

}  // namespace
}  // namespace korvel::log
