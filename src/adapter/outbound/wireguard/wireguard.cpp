#include "adapter/outbound/wireguard/wireguard.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

namespace {
// The first peer: the record's own keys, else the first entry of "peers".
std::string wireGuardAddr(const WireGuardOption& o) {
  if (o.Peer.Server.empty() && !o.Peers.empty())
    return ServerAddr(o.Peers[0].Server, o.Peers[0].Port);
  return ServerAddr(o.Peer.Server, o.Peer.Port);
}
}  // namespace

Result<constant::ProxyAdapterPtr> NewWireGuard(const WireGuardOption& o) {
  return NewUnsupported(
      ProtocolBaseOption(o.Basic, o.Name, wireGuardAddr(o), AdapterType::WireGuard, o.UDP), o.Basic,
      "wireguard");
}

}  // namespace korvel::outbound
