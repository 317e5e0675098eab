/*
 * Turns an OpenVPNOption into an adapter without a client. The UDP flag follows the udp key,
 * independently of proto.
 */
#include "adapter/outbound/openvpn/openvpn.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewOpenVPN(const OpenVPNOption& o) {
  return NewUnsupported(ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port),
                                           AdapterType::OpenVPN, o.UDP),
                        o.Basic, "openvpn");
}

}  // namespace korvel::outbound
