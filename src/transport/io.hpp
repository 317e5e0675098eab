#pragma once
// Small stream helpers for protocol handshakes over a tunnel connection.

#include <boost/asio/error.hpp>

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

}  // namespace korvel::transport
