#pragma once
// A port forwarder (the `tunnels` list and "tunnel" listener entries): every connection or
// datagram it receives goes to one fixed target through the tunnel, as inbound type Tunnel.
// Internal to the listener sources.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "adapter/inbound/addition.hpp"
#include "common/error.hpp"
#include "listener/server.hpp"
#include "listener/socket_util.hpp"
#include "transport/socks/codec.hpp"

namespace korvel::listener {

class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  // target: "host:port"; additions: applied to every connection's record.
  Forwarder(const Env& env, bool isTCP, std::string target, inbound::Additions additions);
  // Listens on addr; fails with "invalid target address %s" for a target that is not
  // host:port.
  Status Open(const std::string& addr, const ListenConfig& lc = {});
  const std::string& Address() const { return address_; }
  void Close();

 private:
  struct udpState;
  class rawPacket;
  void accepted(boost::asio::ip::tcp::socket sock, const boost::asio::ip::tcp::endpoint& peer,
                const std::optional<boost::asio::ip::tcp::endpoint>& local);
  static boost::asio::awaitable<void> readLoop(std::shared_ptr<Forwarder> self);

  Env env_;
  boost::asio::any_io_executor strand_;
  bool tcp_;
  std::unique_ptr<AcceptorGroup> acceptors_;  // TCP only
  std::shared_ptr<udpState> s_;
  boost::asio::ip::udp::endpoint local_;
  std::string target_;
  inbound::Additions additions_;
  socks::Addr dst_;
  std::string address_;
  std::atomic<bool> closed_{false};
};

}  // namespace korvel::listener
