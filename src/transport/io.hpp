#pragma once
// Small stream helpers for protocol handshakes over a tunnel connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "constant/adapter.hpp"

namespace korvel::transport {

// Reads exactly buf.size() bytes; eof when the stream ends first.
inline boost::asio::awaitable<constant::ErrorCode> ReadFull(constant::Conn& c,
                                                            boost::asio::mutable_buffer buf) {
  auto* p = static_cast<char*>(buf.data());
  size_t left = buf.size();
  while (left > 0) {
    auto r = co_await c.ReadSome(boost::asio::buffer(p, left));
    p += r.N;
    left -= r.N;
    if (left > 0 && r.Ec) co_return r.Ec;
    if (left > 0 && r.N == 0) co_return boost::asio::error::eof;
  }
  co_return constant::ErrorCode{};
}

// Waits until a read of c would find bytes (or its end), without a buffer: a one-byte peek on
// a plain socket, else the connection's own WaitReadable (operation_not_supported when it
// has none).
inline boost::asio::awaitable<constant::ErrorCode> WaitReadable(constant::Conn& c) {
  if (auto* s = c.NativeSocket()) {
    char peek = 0;
    auto [ec, n] = co_await s->async_receive(boost::asio::buffer(&peek, 1),
                                             boost::asio::socket_base::message_peek,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
    if (n == 0) co_return boost::asio::error::eof;
    co_return constant::ErrorCode{};
  }
  co_return co_await c.WaitReadable();
}

}  // namespace korvel::transport
