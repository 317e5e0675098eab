#pragma once
// What inbound listeners hand their connections to. Listeners receive a Tunnel& (the
// process-wide one is korvel::tunnel::Default(), src/tunnel/tunnel.hpp) and never need more
// than this header.
//
// Thread affinity and lifetime:
// - HandleTCPConn is spawned (or awaited) by the listener, on any thread. The tunnel takes
//   ownership of the socket (a socket on a strand stays on it, any other moves onto a strand
//   over its own executor) and completes once the connection is refused or handed to the
//   relay, which then runs by itself until both directions are relayed and both sides are
//   closed (so a long-lived connection keeps no coroutine frame). The listener must not touch
//   the socket after the call. Never throws.
// - HandleUDPPacket never blocks and may be called from any thread. The tunnel owns the
//   packet from then on: it either forwards it or calls Drop(); WriteBack may be called on
//   it (from any thread) for as long as the session lives.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error.hpp"
#include "constant/adapter.hpp"
#include "constant/metadata.hpp"

namespace korvel::constant {

// One datagram a listener received from a client.
class UDPPacket {
 public:
  virtual ~UDPPacket() = default;
  // The payload. Valid until Drop().
  virtual std::span<const uint8_t> Data() const = 0;
  // Sends an answer to the client as if it came from `from`. Thread-safe; must not block
  // (a full socket buffer drops the datagram and reports the error). `data` is valid only
  // during the call (it is often a buffer the thread reuses at once).
  virtual Status WriteBack(std::span<const uint8_t> data,
                           const boost::asio::ip::udp::endpoint& from) = 0;
  // Releases the payload. Called exactly once by the tunnel.
  virtual void Drop() = 0;
  // Text form of the client-side address; the UDP session key.
  virtual std::string LocalAddr() const = 0;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;

  // A plain accepted TCP socket. `prefetched` holds client bytes the listener already read
  // past its own protocol (for example past an HTTP CONNECT request); they are sent first.
  virtual boost::asio::awaitable<void> HandleTCPConn(boost::asio::ip::tcp::socket socket,
                                                     std::shared_ptr<Metadata> metadata,
                                                     std::string prefetched = {}) = 0;
  // Any other client stream (TLS-wrapped, in-memory, a TUN stack flow).
  virtual boost::asio::awaitable<void> HandleTCPConn(ConnPtr conn,
                                                     std::shared_ptr<Metadata> metadata) = 0;

  // For a caller that speaks to the destination itself (the HTTP forwarder): matches and
  // dials as HandleTCPConn does and returns the connection to the destination, tracked like a
  // relayed one (listed, its bytes counted; the caller closes it), or nullptr when the
  // connection was refused or could not be dialled. To be awaited on a serialised executor;
  // the connection lives on it.
  virtual boost::asio::awaitable<ConnPtr> DialTCP(std::shared_ptr<Metadata> metadata) = 0;

  virtual void HandleUDPPacket(std::unique_ptr<UDPPacket> packet,
                               std::shared_ptr<Metadata> metadata) = 0;
  // Ends the UDP session of a client key (UDPPacket::LocalAddr), if there is one, for an
  // inbound whose clients' sessions end with something of its own (a SOCKS5 association ends
  // with its TCP connection). Any thread; never blocks.
  virtual void CloseUDPSession(const std::string& key) {}

  // The current outbound table (an immutable snapshot; never null).
  virtual std::shared_ptr<const ProxyTable> Proxies() const = 0;
};

}  // namespace korvel::constant
