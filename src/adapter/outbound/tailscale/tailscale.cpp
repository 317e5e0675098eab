/*
 * Turns a TailscaleOption into an adapter through NewUnsupported, with no ServerAddr call because
 * the record has no server or port to join.
 */
#include "adapter/outbound/tailscale/tailscale.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewTailscale(const TailscaleOption& o) {
  return NewUnsupported(ProtocolBaseOption(o.Basic, o.Name, "", AdapterType::Tailscale, o.UDP),
                        o.Basic, "tailscale");
}

}  // namespace korvel::outbound
