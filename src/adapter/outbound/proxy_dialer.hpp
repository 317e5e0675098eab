#pragma once
// How a protocol adapter reaches its server:
//   Dialer             the interface: a stream (or connected datagram) dial and an unconnected
//                      datagram socket, both as engine connections;
//   SystemDialer       real sockets through component/dialer with fixed options;
//   ProxyDialer        through another outbound (an "Inner" connection), optionally tracked
//                      by the statistics manager;
//   ByNameProxyDialer  looks a proxy up by name in the tunnel's current table at every dial
//                      ("dialer-proxy"), so a proxy added by a later configuration is found
//                      without rebuilding the adapter that names it.
// NewDialer picks one of them from a protocol adapter's basic options.
//
// Thread affinity: dials run on the calling coroutine's executor and the connections they
// return belong to it (see constant/adapter.hpp). The dialers themselves are immutable and
// safe for concurrent dials.

#include <memory>
#include <string>
#include <string_view>

#include "common/addr.hpp"
#include "common/error.hpp"
#include "component/dialer/dialer.hpp"
#include "constant/adapter.hpp"
#include "constant/tunnel.hpp"

namespace korvel::statistic {
class Manager;
}

namespace korvel::outbound {

namespace net = boost::asio;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // network: "tcp", "tcp4", "tcp6" for a stream; "udp", "udp4", "udp6" for a datagram
  // connection fixed to the address (each read and write is one datagram).
  virtual net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                                std::string network,
                                                                std::string address) = 0;
  // An unconnected datagram association meant for `remote`; network "udp", "udp4", "udp6".
  virtual net::awaitable<Result<constant::PacketConnPtr>> ListenPacket(
      const constant::Context& ctx, std::string network, std::string address,
      AddrPort remote) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

class SystemDialer final : public Dialer {
 public:
  explicit SystemDialer(dialer::Options opts) : opts_(std::move(opts)) {}
  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                        std::string network,
                                                        std::string address) override;
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacket(const constant::Context& ctx,
                                                               std::string network,
                                                               std::string address,
                                                               AddrPort remote) override;

 private:
  dialer::Options opts_;
};

class ProxyDialer final : public Dialer {
 public:
  // manager: where tracked connections are listed; null means the process-wide manager.
  ProxyDialer(constant::ProxyAdapterPtr proxy, bool statistic,
              statistic::Manager* manager = nullptr)
      : proxy_(std::move(proxy)), statistic_(statistic), manager_(manager) {}
  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                        std::string network,
                                                        std::string address) override;
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacket(const constant::Context& ctx,
                                                               std::string network,
                                                               std::string address,
                                                               AddrPort remote) override;

 private:
  constant::ProxyAdapterPtr proxy_;
  bool statistic_;
  statistic::Manager* manager_;
};

class ByNameProxyDialer final : public Dialer {
 public:
  // tunnel: the engine's tunnel; it must outlive the dialer. Null fails every dial.
  ByNameProxyDialer(std::string proxyName, constant::Tunnel* tunnel,
                    statistic::Manager* manager = nullptr)
      : name_(std::move(proxyName)), tunnel_(tunnel), manager_(manager) {}
  net::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                        std::string network,
                                                        std::string address) override;
  net::awaitable<Result<constant::PacketConnPtr>> ListenPacket(const constant::Context& ctx,
                                                               std::string network,
                                                               std::string address,
                                                               AddrPort remote) override;
  const std::string& ProxyName() const { return name_; }

 private:
  Result<ProxyDialer> find() const;

  std::string name_;
  constant::Tunnel* tunnel_;
  statistic::Manager* manager_;
};

// What decides the dialer of a protocol adapter: a dialer handed over by the caller wins,
// then "dialer-proxy", then real sockets with the adapter's own dial options.
struct DialerSelection {
  DialerPtr DialerForAPI;
  constant::Tunnel* TunnelForAPI = nullptr;
  std::string DialerProxy;
};
DialerPtr NewDialer(const DialerSelection& sel, dialer::Options dialOptions);

// A datagram association used as a connection to one destination: every write is one
// datagram to dst, every read one datagram received (from anyone the association hears).
// Closing it, or dropping the last reference, closes the association.
constant::ConnPtr NewBoundPacketConn(constant::PacketConnPtr pc, net::ip::udp::endpoint dst);

}  // namespace korvel::outbound
