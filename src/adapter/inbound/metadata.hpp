#pragma once
// Builders of the Metadata record for connections and datagrams accepted by the HTTP, SOCKS
// and mixed listeners. Each fills the protocol fields, then applies the listener's additions
// in order (so an addition can override anything).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>

#include "adapter/inbound/addition.hpp"
#include "constant/metadata.hpp"
#include "transport/socks/codec.hpp"

namespace korvel::inbound {

struct ConnEnds {
  std::optional<boost::asio::ip::tcp::endpoint> Remote;  // the client
  std::optional<boost::asio::ip::tcp::endpoint> Local;   // our listening address
};

// HTTP CONNECT: destination from the request's host and port (trailing dots trimmed).
constant::MetadataPtr NewHTTPS(std::string_view host, uint16_t port, const ConnEnds& ends,
                               const Additions& additions);
// Plain HTTP forwarding and upgrades: destination from the dial target.
constant::MetadataPtr NewHTTP(const listener::socks::Addr& target, const ConnEnds& ends,
                              const Additions& additions);
// SOCKS4/5 CONNECT.
constant::MetadataPtr NewSocket(const listener::socks::Addr& target, const ConnEnds& ends,
                                constant::Type type, const Additions& additions);
// One SOCKS5 UDP datagram.
constant::MetadataPtr NewPacket(const listener::socks::Addr& target,
                                const boost::asio::ip::udp::endpoint& client,
                                const boost::asio::ip::udp::endpoint& local,
                                const Additions& additions);

// Destination fields from a SOCKS address: DstIP (unmapped) or Host (trailing dots trimmed).
void SetDestination(constant::Metadata& m, const listener::socks::Addr& target);

}  // namespace korvel::inbound
