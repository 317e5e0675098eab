#pragma once
// How the DNS resolver's upstream clients reach their name servers. One dialer per client,
// built from (name resolver, outbound object or none, outbound name):
//   - an outbound object given here is always used;
//   - otherwise the name "RULES" asks the tunnel's rule matching for the outbound (the host
//     is resolved first when the record has no address);
//   - a name in the tunnel's current proxy table dials that outbound (SpecialProxy);
//   - any other non-empty name is a network interface: a direct dial bound to it;
//   - no name: a direct dial.
// Connections through an outbound are "Inner" connections: logged like any tunnelled one and
// listed by the statistics manager, but their bytes stay out of the global totals. Host names
// are resolved with the dialer's resolver (the process-wide default when none is given).
//
// Thread affinity: a dial runs on the calling coroutine's executor and its connection belongs
// to it. The dialer is immutable and serves concurrent dials. The tunnel must outlive it (the
// process-wide tunnel always does).

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "component/resolver/resolver.hpp"
#include "constant/adapter.hpp"

namespace korvel::tunnel {

class TunnelImpl;

inline constexpr std::string_view kDNSDialerRules = "RULES";

class DNSDialer {
 public:
  DNSDialer(TunnelImpl& tunnel, resolver::ResolverPtr resolver,
            constant::ProxyAdapterPtr proxyAdapter, std::string proxyName);

  // network: "tcp", "tcp4", "tcp6" for a stream; anything without "tcp" ("udp", "udp4",
  // "udp6") for a datagram connection fixed to the address. address: "host:port".
  boost::asio::awaitable<Result<constant::ConnPtr>> DialContext(const constant::Context& ctx,
                                                                std::string network,
                                                                std::string address);
  // An unconnected datagram association meant for address (resolved first).
  boost::asio::awaitable<Result<constant::PacketConnPtr>> ListenPacket(
      const constant::Context& ctx, std::string network, std::string address);

  const std::string& ProxyName() const { return proxyName_; }

 private:
  struct Route;
  boost::asio::awaitable<Result<Route>> route(const constant::Context& ctx,
                                              constant::MetadataPtr md);
  // The tracked association through the route's outbound (which must support UDP).
  boost::asio::awaitable<Result<constant::PacketConnPtr>> listenThrough(
      const constant::Context& ctx, const Route& rt, constant::MetadataPtr md);
  boost::asio::awaitable<Status> resolveHost(const constant::Context& ctx, constant::Metadata& md,
                                             int prefer);

  TunnelImpl& tunnel_;
  resolver::ResolverPtr resolver_;
  constant::ProxyAdapterPtr adapter_;
  std::string proxyName_;
};

std::shared_ptr<DNSDialer> NewDNSDialer(TunnelImpl& tunnel, resolver::ResolverPtr resolver,
                                        constant::ProxyAdapterPtr proxyAdapter,
                                        std::string proxyName);

}  // namespace korvel::tunnel
