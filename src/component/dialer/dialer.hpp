#pragma once
// The one place that opens real outbound sockets: resolves the destination, binds to an
// interface (SO_BINDTODEVICE), applies the routing mark (SO_MARK), TCP fast open, multipath
// TCP and keep-alive, and races IPv4 against IPv6 (300 ms fallback) or dials every address at
// once when "tcp-concurrent" is on.
//
// Thread affinity: the returned sockets belong to the executor of the calling coroutine.
// Concurrent dials are independent; the process-wide settings are read once per dial.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "component/resolver/resolver.hpp"
#include "constant/adapter.hpp"

namespace korvel::dialer {

inline const Error kErrInvalidNetwork{"invalided network stack"};
inline const Error kErrNoIPAddress{"no ip address"};

struct Options {
  std::string InterfaceName;  // empty: the process-wide default
  bool FallbackBind = false;  // bind to a local address of the interface, not the option
  bool AddrReuse = false;     // SO_REUSEADDR on datagram sockets
  int RoutingMark = 0;        // 0: the process-wide default
  int Network = 0;            // 4 or 6 restricts to one family
  int Prefer = 0;             // 4 or 6: the preferred family of the dual-stack race
  bool TFO = false;
  bool MPTCP = false;
  resolver::ResolverPtr Resolver;  // null: the proxy-server resolver
  // Where a dial to a single address reports the endpoint it connected to (left alone by
  // the races over several addresses). Must outlive the dial.
  boost::asio::ip::tcp::endpoint* Connected = nullptr;
};

// Process-wide settings, replaced when a configuration is applied.
struct Settings {
  std::string DefaultInterface;
  int DefaultRoutingMark = 0;
  bool TCPConcurrent = false;
  bool DisableKeepAlive = false;
  std::chrono::seconds KeepAliveIdle{15};
  std::chrono::seconds KeepAliveInterval{15};
  // Names the interface for a destination (installed by the TUN inbound); may be empty.
  std::function<Result<std::string>(const IpAddr&)> InterfaceFinder;
};
void SetSettings(Settings s);
std::shared_ptr<const Settings> CurrentSettings();

// The "experimental" switches of the QUIC layer's UDP sockets (segmentation offload and ECN
// off). Process-wide flags, not the QUIC_GO_DISABLE_* environment variables: changing the
// environment while other threads run races every getenv (getaddrinfo reads it). Like the
// variables, once set they stay set for the life of the process.
void SetQUICDisableGSO();
void SetQUICDisableECN();
bool QUICDisableGSO();
bool QUICDisableECN();

// A stream dial. network: "tcp", "tcp4", "tcp6" (anything else: kErrInvalidNetwork).
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialContext(
    const constant::Context& ctx, std::string_view network, std::string_view address,
    const Options& opts);

// A stream dial to known addresses (skips resolution); the strategy follows network.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialAddrs(
    const constant::Context& ctx, std::string_view network, std::vector<IpAddr> ips,
    uint16_t port, const Options& opts);

// An unconnected datagram socket meant for `remote`. network "udp", "udp4", "udp6";
// local is "" or "ip:port" to bind.
Result<boost::asio::ip::udp::socket> ListenPacket(const boost::asio::any_io_executor& ex,
                                                  std::string_view network,
                                                  std::string_view local, const Options& opts,
                                                  const AddrPort& remote);

// Conversions between the engine's address types and Asio's.
boost::asio::ip::address ToAsio(const IpAddr& ip);
IpAddr FromAsio(const boost::asio::ip::address& a);

}  // namespace korvel::dialer
