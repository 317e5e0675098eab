#pragma once
// The client side of an smux session (versions 1 and 2) over one connection: streams are
// opened by us (odd ids), each a Conn of its own. Version 2 adds per-stream flow control
// (window updates); in both versions a session stops reading its connection while its
// streams hold more unread bytes than MaxReceiveBuffer. NOP frames go out every keep-alive
// interval, and a session that hears nothing for the keep-alive timeout ends.
//
// Thread affinity: the session runs on its connection's executor. OpenStream, and every
// operation of a stream, may be started from any executor (a stream belongs to the executor
// of the coroutine that opened it, and hops onto the session's for its work); Close of the
// session or of a stream from any thread. A stream keeps its session alive.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::transport::smux {

namespace net = boost::asio;

struct Config {
  int Version = 1;
  std::chrono::milliseconds KeepAliveInterval{10000};
  std::chrono::milliseconds KeepAliveTimeout{30000};
  size_t MaxFrameSize = 32768;
  size_t MaxReceiveBuffer = 4194304;
  size_t MaxStreamBuffer = 65536;  // version 2: the window we offer each stream
  // The session ends when its last stream has been closed (a session opened for one stream).
  bool CloseWithLastStream = false;
};

inline const Error kErrSessionClosed{"smux: session closed"};

class Session {
 public:
  virtual ~Session() = default;
  // Starts a session over conn. Version is 1 or 2 (anything else is read as 1); MaxFrameSize
  // is held to 1..65535.
  static std::shared_ptr<Session> Client(constant::ConnPtr conn, Config cfg);

  // Sends SYN for a new stream. Fails with kErrSessionClosed once the session has ended.
  virtual net::awaitable<Result<constant::ConnPtr>> OpenStream() = 0;
  virtual bool IsClosed() const = 0;
  // Streams open (not yet closed by us).
  virtual size_t NumStreams() const = 0;
  virtual void Close() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

}  // namespace korvel::transport::smux
