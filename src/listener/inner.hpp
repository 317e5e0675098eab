#pragma once
// The engine-internal inbound: when an engine component needs a connection through the rules
// and outbounds (a download that names a proxy, for example), it asks here and gets a
// stream whose far end the tunnel relays like any client connection.

#include <boost/asio/any_io_executor.hpp>
#include <string_view>

#include "common/error.hpp"
#include "constant/tunnel.hpp"

namespace korvel::listener {

inline const Error kErrTunnelUninitialized{"tunnel uninitialized"};

// Destination "host:port"; proxy: the outbound to force ("" = by the rules). The metadata is
// TCP, type Inner, DNS mode normal, process "korvel".
Result<constant::ConnPtr> HandleTcp(constant::Tunnel* tunnel, boost::asio::any_io_executor ex,
                                    std::string_view hostport, std::string_view proxy);

}  // namespace korvel::listener
