#pragma once
// The process-wide inbound settings every local proxy consults: LAN access, bind address,
// admission lists and the socket switches. Replaced as one value by ApplyConfig; accept
// loops read a snapshot (a shared pointer), so a replacement never tears.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/addr.hpp"
#include "common/error.hpp"

namespace korvel::listener {

struct InboundSettings {
  bool AllowLan = false;
  std::string BindAddress = "*";
  std::vector<korvel::Prefix> LanAllowedIPs;
  std::vector<korvel::Prefix> LanDisAllowedIPs;
  std::vector<korvel::Prefix> SkipAuthPrefixes;
};

std::shared_ptr<const InboundSettings> Settings();
void SetSettings(InboundSettings s);

// Socket switches, read each time a listening socket is opened.
void SetInboundTfo(bool on);
void SetInboundMPTCP(bool on);
bool InboundTfo();
bool InboundMPTCP();

// True when the client is admitted: inside some allowed prefix and no disallowed one (an
// empty allowed list admits nobody). IPv4-mapped addresses are unmapped first.
bool IsRemoteAddrDisAllowed(const boost::asio::ip::address& remote);
// True when the client may skip authentication.
bool SkipAuthRemoteAddr(const boost::asio::ip::address& remote);

// The address text of a fixed-port listener: allow-lan with "*" gives ":port", with another
// bind address "bind:port"; without allow-lan always "127.0.0.1:port".
std::string GenAddr(std::string_view bind, int port, bool allowLan);
// True when the address has no usable port ("", no port part, or port "0").
bool PortIsZero(std::string_view addr);

inline const Error kErrInvalidNetworkAddress{"invalid network address"};

// Resolves a listen address text: "localhost" becomes 127.0.0.1 (::1 for the "6" networks),
// an empty host stays empty (all addresses), any other host must be an IP literal, else
// "invalid network address: <addr>".
Result<boost::asio::ip::tcp::endpoint> ResolveListenAddr(std::string_view addr,
                                                         bool v6Network = false);

// Options for opening listening sockets; RouteMark non-zero sets SO_MARK (a failure fails the
// listen). Transparent sets IP_TRANSPARENT before the bind (TPROXY listeners: the socket takes
// connections and datagrams for any address the rules send it).
struct ListenConfig {
  int RouteMark = 0;
  bool Transparent = false;
};

}  // namespace korvel::listener
