#include "tunnel/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

namespace korvel::tunnel {
namespace {

namespace net = boost::asio;

// A connection without a kernel socket whose reads either throw (as a failing library would)
// or wait until it is closed.
class standIn final : public constant::Conn {
 public:
  standIn(net::io_context& io, bool throws) : ex_(io.get_executor()), wake_(io), throws_(throws) {}
  net::any_io_executor GetExecutor() override { return ex_; }
  net::awaitable<constant::IoResult> ReadSome(net::mutable_buffer) override {
    if (throws_) throw std::runtime_error("stand-in failure");
    wake_.expires_at(net::steady_timer::time_point::max());
    while (!closed) co_await wake_.async_wait(net::as_tuple(net::use_awaitable));
    co_return constant::IoResult{net::error::operation_aborted, 0};
  }
  net::awaitable<constant::IoResult> Write(net::const_buffer b) override {
    co_return constant::IoResult{{}, b.size()};
  }
  constant::ErrorCode CloseWrite() override { return {}; }
  void Close() override {
    closed = true;
    wake_.cancel();
  }
  bool closed = false;

 private:
  net::any_io_executor ex_;
  net::steady_timer wake_;
  bool throws_;
};

// A direction that ends by an exception ends the relay like a failed one: both ends are
// closed and `done` runs (before, the other direction waited for ever and `done`, which
// takes the connection off the list, never ran).
TEST(Relay, ADirectionEndedByAnExceptionEndsTheRelay) {
  for (bool clientThrows : {true, false}) {
    SCOPED_TRACE(clientThrows ? "client side" : "remote side");
    net::io_context io;
    auto client = std::make_shared<standIn>(io, clientThrows);
    auto remote = std::make_shared<standIn>(io, !clientThrows);
    bool done = false;
    StartRelay(client, remote, [&] { done = true; });
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(done);
    EXPECT_TRUE(client->closed);
    EXPECT_TRUE(remote->closed);
  }
}

}  // namespace
}  // namespace korvel::tunnel
