/*
 * Builds the TrustTunnel adapter from its record: the base options carry name, address and UDP
 * flag, and any error goes to the caller unchanged.
 */
#include "adapter/outbound/trusttunnel/trusttunnel.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewTrustTunnel(const TrustTunnelOption& o) {
  return NewUnsupported(ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port),
                                           AdapterType::TrustTunnel, o.UDP),
                        o.Basic, "trusttunnel");
}

}  // namespace korvel::outbound
