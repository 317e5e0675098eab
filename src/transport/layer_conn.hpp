#pragma once
// The base of a stream layer over another connection (a disguise, a websocket, one stream of
// a multiplexed session): everything that is not the layer's own framing goes to the inner
// connection. Thread affinity and lifetime as in constant/adapter.hpp; the layer owns inner.

#include <optional>
#include <string>
#include <utility>

#include "constant/adapter.hpp"

namespace korvel::transport {

namespace net = boost::asio;
using constant::ErrorCode;
using constant::IoResult;

class LayerConn : public constant::Conn {
 public:
  explicit LayerConn(constant::ConnPtr inner) : inner_(std::move(inner)) {}

  net::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }
  ErrorCode CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  std::optional<net::ip::tcp::endpoint> LocalEndpoint() const override {
    return inner_->LocalEndpoint();
  }
  std::optional<net::ip::tcp::endpoint> RemoteEndpoint() const override {
    return inner_->RemoteEndpoint();
  }
  std::string RemoteDestination() const override { return inner_->RemoteDestination(); }

  const constant::ConnPtr& Inner() const { return inner_; }

 protected:
  constant::ConnPtr inner_;
};

// What a layer reports when the peer breaks its framing.
inline ErrorCode ProtocolError() {
  return ErrorCode(boost::system::errc::protocol_error, boost::system::generic_category());
}

}  // namespace korvel::transport
