#pragma once
// What the HTTP and SOCKS handlers need of a client connection besides reading and writing
// it, for each kind of client stream they serve: a plain accepted socket or a TLS stream.
// Internal to the listeners.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "constant/tunnel.hpp"
#include "adapter/inbound/metadata.hpp"
#include "listener/tls/stream.hpp"

namespace korvel::listener {

// The connection's ends: what the accept reported, the rest asked of the connection.
inbound::ConnEnds EndsOf(const boost::asio::ip::tcp::socket& sock, const inbound::ConnEnds& known);
inbound::ConnEnds EndsOf(const tls::Stream& s, const inbound::ConnEnds& known);

// The tunnel takes the connection (and the bytes read past the handler's protocol).
void HandOff(constant::Tunnel& tunnel, tls::Stream s, constant::MetadataPtr md,
             std::string prefetched);

// Ends a connection the handler is done with (TLS: close_notify first).
boost::asio::awaitable<void> CloseClient(boost::asio::ip::tcp::socket& sock);
boost::asio::awaitable<void> CloseClient(tls::Stream& s);

// The kernel socket to watch for the client going away while it waits for an answer, or
// null when it cannot be watched that way (bytes already waiting above the socket).
boost::asio::ip::tcp::socket* WatchSocket(boost::asio::ip::tcp::socket& sock);
boost::asio::ip::tcp::socket* WatchSocket(tls::Stream& s);

}  // namespace korvel::listener
