#pragma once
// An in-process stream pair for handing a connection to the tunnel when the bytes come from
// the engine itself (the HTTP forwarder's upstream requests, engine-internal fetches): one
// end stays with the caller as a plain local socket or a Conn, the other end is a Conn the
// tunnel relays. Backed by a socketpair, so both ends are ordinary descriptors.

#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <utility>

#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::listener {

using LocalSocket = boost::asio::local::stream_protocol::socket;

class PairConn final : public constant::Conn, public std::enable_shared_from_this<PairConn> {
 public:
  explicit PairConn(LocalSocket s) : s_(std::move(s)) {}
  boost::asio::any_io_executor GetExecutor() override { return s_.get_executor(); }
  boost::asio::awaitable<constant::IoResult> ReadSome(boost::asio::mutable_buffer buf) override;
  boost::asio::awaitable<constant::IoResult> Write(boost::asio::const_buffer buf) override;
  constant::ErrorCode CloseWrite() override;
  // Any thread; hops onto the socket's executor.
  void Close() override;

 private:
  LocalSocket s_;
};

// Two connected ends on the executor.
Result<std::pair<LocalSocket, LocalSocket>> NewSocketPair(boost::asio::any_io_executor ex);

}  // namespace korvel::listener
