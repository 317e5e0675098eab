/*
 * Turns a parsed entry into a placeholder adapter that keeps its name, server address and UDP
 * flag.
 */
#include "adapter/outbound/snell/snell.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewSnell(const SnellOption& o) {
  return NewUnsupported(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::Snell, o.UDP),
      o.Basic, "snell");
}

}  // namespace korvel::outbound
