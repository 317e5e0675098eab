/*
 * Wraps one end of a connected local socket pair as a Conn whose reads and writes report errors as
 * values instead of throwing.
 */
#include "listener/pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace korvel::listener {

namespace net = boost::asio;

net::awaitable<constant::IoResult> PairConn::ReadSome(net::mutable_buffer buf) {
  auto [ec, n] = co_await s_.async_read_some(buf, net::as_tuple(net::use_awaitable));
  co_return constant::IoResult{ec, n};
}

net::awaitable<constant::IoResult> PairConn::Write(net::const_buffer buf) {
  // async_write goes on until the whole buffer is sent or an error occurs, so a short count comes
  // with ec set.
  auto [ec, n] = co_await net::async_write(s_, buf, net::as_tuple(net::use_awaitable));
  co_return constant::IoResult{ec, n};
}

constant::ErrorCode PairConn::CloseWrite() {
  constant::ErrorCode ec;
  // Shuts the sending direction alone: the peer reads end-of-stream while this end can still
  // receive.
  s_.shutdown(net::socket_base::shutdown_send, ec);
  return ec;
}

void PairConn::Close() {
  auto self = weak_from_this().lock();
  if (!self) {  // last owner going away: nothing else can be using the socket
    constant::ErrorCode ec;
    s_.close(ec);
    return;
  }
  // The captured self keeps the socket alive until the posted close has run.
  net::post(s_.get_executor(), [self] {
    constant::ErrorCode ec;
    self->s_.close(ec);
  });
}

Result<std::pair<LocalSocket, LocalSocket>> NewSocketPair(net::any_io_executor ex) {
  LocalSocket a(ex), b(ex);
  boost::system::error_code ec;
  net::local::connect_pair(a, b, ec);
  if (ec) return Fail(Error(std::error_code(ec.value(), std::system_category())));
  return std::make_pair(std::move(a), std::move(b));
}

}  // namespace korvel::listener
