#pragma once
// A WebSocket client (or plain HTTP upgrade) over an open connection, as a stream layer:
// writes go out as masked binary frames, reads return the payload of the server's data
// frames. Pings are answered; the server's close frame is answered and ends the stream.
// CloseWrite sends a close frame (the stream reads on until the server's close); a plain
// upgrade passes CloseWrite to the connection below.

#include "common/error.hpp"
#include "constant/adapter.hpp"
#include "transport/websocket/handshake.hpp"

namespace korvel::transport::websocket {

namespace net = boost::asio;

// Sends the upgrade request over inner and reads the answer (bounded by the context's
// deadline), except with FastOpen, which returns at once. inner is closed when it fails.
net::awaitable<Result<constant::ConnPtr>> Dial(const constant::Context& ctx,
                                               constant::ConnPtr inner, ClientOptions opts);

}  // namespace korvel::transport::websocket
