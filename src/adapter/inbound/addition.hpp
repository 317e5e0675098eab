#pragma once
// Additions: small edits applied to a freshly built Metadata that stamp the identity of the
// listener (and of the user) into every connection it accepts. A listener carries an ordered
// list; they run after the protocol-specific fields are filled. Plain values, copied freely.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <string>
#include <vector>

#include "common/addr.hpp"
#include "constant/metadata.hpp"

namespace korvel::inbound {

using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string rules);
Addition WithSpecialProxy(std::string proxy);
// SrcIP/SrcPort (InIP/InPort) from a socket address; IPv4-mapped IPv6 is unmapped.
Addition WithSrcAddr(const korvel::AddrPort& addr);
Addition WithInAddr(const korvel::AddrPort& addr);
// Occupies a slot that the HTTP handler overwrites with WithInUser for each request.
Addition Placeholder();

void ApplyAdditions(constant::Metadata& m, const Additions& additions);

// The defaults of a fixed-port listener created without additions: WithInName(name) and an
// empty WithSpecialRules.
Additions DefaultAdditions(std::string name);

// Socket endpoints in the engine's address type (IPv4-mapped IPv6 unmapped).
korvel::AddrPort ToAddrPort(const boost::asio::ip::tcp::endpoint& ep);
korvel::AddrPort ToAddrPort(const boost::asio::ip::udp::endpoint& ep);
korvel::IpAddr ToIpAddr(const boost::asio::ip::address& ip);

}  // namespace korvel::inbound
